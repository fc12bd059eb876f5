# The texture cache: Vulkan textures for the renderer, from video memory or a pack.
add_library(velt_texture_cache STATIC ${CMAKE_CURRENT_LIST_DIR}/texture_cache.cpp)
target_include_directories(velt_texture_cache PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_texture_cache PUBLIC velt_render_tex velt_vk velt_mem)
