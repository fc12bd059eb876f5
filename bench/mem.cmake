velt_add_bench(mem_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mem_bench.cpp
  LIBS velt_mem)
