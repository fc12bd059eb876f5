velt_add_bench(render_core_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_core_bench.cpp
  LIBS velt_pvr velt_render)
