velt_add_bench(mixer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_bench.cpp
  LIBS velt_mixer)
