# Texture decoding, texture hashing, packs and dumps, and the PNG and zlib codec:
# CPU only, no Vulkan or windows.
add_library(velt_render_tex STATIC
  ${CMAKE_CURRENT_LIST_DIR}/texture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/png.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_pack.cpp
)
target_include_directories(velt_render_tex PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_render_tex PUBLIC velt_mem)

# Blended in-between frames, over the frames of the display-list parser.
add_library(velt_render_interp STATIC ${CMAKE_CURRENT_LIST_DIR}/interpolate.cpp)
target_include_directories(velt_render_interp PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_render_interp PUBLIC velt_render)
