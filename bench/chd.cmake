# CHD sequential read throughput beside the same disc as CUE/BIN.
velt_add_bench(chd_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chd_bench.cpp
  LIBS velt_gdrom)
