# The sound chip's mixer, envelopes, filter, LFO and effects DSP.
velt_add_test(mixer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mixer_levels_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mixer_dsp_test.cpp
  LIBS velt_mixer velt_test_sh4)

# ADPCM channels against ffmpeg's Yamaha ADPCM codec.
velt_add_test(adpcm_ffmpeg_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/adpcm_ffmpeg_test.cpp
  LIBS velt_mixer velt_test_sh4)

# The host audio sink and the SDL audio stream under SDL's dummy and disk
# drivers.
velt_add_test(audio_sink_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sink_test.cpp
  LIBS velt_audio_sink velt_test_common)
