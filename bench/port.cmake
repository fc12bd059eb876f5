velt_add_bench(port_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_bench.cpp
  LIBS tandril_port)
