# The host audio sink and the SDL audio stream under SDL's dummy and disk
# drivers.
velt_add_test(audio_sink_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sink_test.cpp
  LIBS velt_audio_sink velt_test_common)
