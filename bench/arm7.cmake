# Sound CPU speed in ARM instructions per host second on a compiled workload.
# The workload needs the ARM cross compiler helper of the tests.
if(TARGET velt_test_arm)
  velt_add_bench(arm7_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/arm7_bench.cpp
    LIBS velt_arm7 velt_test_arm)
  target_include_directories(arm7_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
endif()
