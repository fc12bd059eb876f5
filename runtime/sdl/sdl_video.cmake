# The video and events half of the SDL layer (window, surface, events, names,
# game controllers). `velt_sdl` is the whole layer: this half and the audio half.
if(NOT TARGET PkgConfig::SDL2)
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
endif()
find_package(Vulkan REQUIRED)
add_library(velt_sdl_video STATIC ${CMAKE_CURRENT_LIST_DIR}/sdl_video.cpp)
target_include_directories(velt_sdl_video PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_sdl_video PUBLIC PkgConfig::SDL2 Vulkan::Vulkan)
add_library(velt_sdl INTERFACE)
target_link_libraries(velt_sdl INTERFACE velt_sdl_video velt_sdl_audio)
