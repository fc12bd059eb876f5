# Interpreter speed in guest instructions per host second. The compiled
# workload needs the SH-4 cross compiler helper of the tests.
if(TARGET velt_interp_guest)
  velt_add_bench(interp_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/interp_bench.cpp
    LIBS velt_interp_guest)
  target_compile_definitions(interp_bench PRIVATE VELT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
