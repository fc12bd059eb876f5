# The sound chip's mixer, envelopes, filter, LFO and effects DSP.
velt_add_test(mixer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mixer_levels_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mixer_dsp_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mixer_golden_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mixer_differential_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mixer_reference.cpp
  LIBS velt_mixer velt_test_sh4)

# ADPCM channels against ffmpeg's Yamaha ADPCM codec.
velt_add_test(adpcm_ffmpeg_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/adpcm_ffmpeg_test.cpp
  LIBS velt_mixer velt_test_sh4)

# The sound chip's registers, timers, interrupts and tick on the machine core.
velt_add_test(aica_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aica_test.cpp
  LIBS velt_aica velt_system)

# The real program on an SH-4 boot program that plays a tone and an ADPCM
# clip: WAV recording (ffprobe), host audio through SDL's disk driver, the
# report's sound line, an unwritable WAV, the probe.
velt_add_test(sound_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_e2e_test.cpp
  LIBS velt_test_sh4)
target_compile_definitions(sound_e2e_tests PRIVATE QUORREL2_BIN="$<TARGET_FILE:quorrel2>")
add_dependencies(sound_e2e_tests quorrel2)
