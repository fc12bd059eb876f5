# The host audio sink on the SDL audio stream.
add_library(velt_audio_sink STATIC ${CMAKE_CURRENT_LIST_DIR}/sdl_sink.cpp)
target_include_directories(velt_audio_sink PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_audio_sink PUBLIC velt_sdl_audio)
