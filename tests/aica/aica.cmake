# The sound chip's mixer, envelopes, filter, LFO and effects DSP.
velt_add_test(mixer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mixer_levels_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mixer_dsp_test.cpp
  LIBS velt_mixer velt_test_sh4)
