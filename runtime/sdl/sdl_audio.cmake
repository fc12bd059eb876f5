# The audio half of the SDL layer: an audio stream in SDL2's queue mode with
# our own resampling by the playback ratio.
if(NOT TARGET PkgConfig::SDL2)
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
endif()
add_library(velt_sdl_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/sdl_audio.cpp)
target_include_directories(velt_sdl_audio PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_sdl_audio PUBLIC PkgConfig::SDL2)
