# The sound chip: the mixer with its envelopes, filter, LFO and effects DSP
# (velt_mixer, which needs nothing else), the chip's register block, timers
# and interrupts over the sound CPU (velt_aica).
add_library(velt_mixer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mixer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_lanes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_lanes_sse2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_dsp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_dsp_code.cpp)
target_include_directories(velt_mixer PUBLIC ${CMAKE_SOURCE_DIR})

add_library(velt_aica STATIC ${CMAKE_CURRENT_LIST_DIR}/aica.cpp)
target_include_directories(velt_aica PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_aica PUBLIC velt_mixer velt_arm7 velt_devices velt_mem)
