# The program end to end: the real binary on a tiny SH-4 boot program, run by
# the interpreter (quorrel2) and as translated code (quorrel2_e2e, the program
# linked with the boot program translated by hand).
add_executable(quorrel2_e2e)
target_link_libraries(quorrel2_e2e PRIVATE quorrel2_entry velt_test_e2e_entry tandril_port quorrel2_port)

# The same with a test extension, to try the extension wiring of the entry.
add_executable(quorrel2_ext_e2e ${CMAKE_CURRENT_LIST_DIR}/e2e_extension.cpp)
target_include_directories(quorrel2_ext_e2e PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(quorrel2_ext_e2e PRIVATE quorrel2_entry velt_test_e2e_entry)

set(velt_e2e_programs
  QUORREL2_BIN="$<TARGET_FILE:quorrel2>"
  QUORREL2_E2E_BIN="$<TARGET_FILE:quorrel2_e2e>"
  QUORREL2_EXT_BIN="$<TARGET_FILE:quorrel2_ext_e2e>"
  E2E_BOOT_MAKER="$<TARGET_FILE:e2e_fixture_boot>")

velt_add_test(e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_startup_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/e2e_run_test.cpp
  LIBS velt_test_e2e velt_runner)
target_compile_definitions(e2e_tests PRIVATE ${velt_e2e_programs})
add_dependencies(e2e_tests quorrel2 quorrel2_e2e quorrel2_ext_e2e e2e_fixture_boot)

# Disc images made with genisoimage/xorriso and chdman.
velt_add_test(e2e_disc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_disc_test.cpp
  LIBS velt_test_e2e velt_runner
  LABELS no_asan)
target_compile_definitions(e2e_disc_tests PRIVATE ${velt_e2e_programs})
add_dependencies(e2e_disc_tests quorrel2 quorrel2_e2e e2e_fixture_boot)

# Run control in-process: the watchdog, the presses, the clock's start value.
velt_add_test(run_control_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_run_control_test.cpp
  LIBS velt_run)
