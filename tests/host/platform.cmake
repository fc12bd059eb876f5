# Frame pacing sleeps, crash handler and host profiler.
add_executable(velt_crash_child ${CMAKE_CURRENT_LIST_DIR}/crash_child.cpp)
target_link_libraries(velt_crash_child PRIVATE velt_host_services Threads::Threads)
target_compile_options(velt_crash_child PRIVATE -fno-omit-frame-pointer)

velt_add_test(pacing_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp
  LIBS velt_host_services velt_test_common)

velt_add_test(crash_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
  LIBS velt_host_services velt_test_common)
target_compile_definitions(crash_tests PRIVATE VELT_CRASH_CHILD="$<TARGET_FILE:velt_crash_child>")
add_dependencies(crash_tests velt_crash_child)

velt_add_test(profiler_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiler_test.cpp
  LIBS velt_host_services velt_test_common)
target_compile_options(profiler_tests PRIVATE -fno-omit-frame-pointer)
