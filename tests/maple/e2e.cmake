# The program end to end on the boot maker's Maple programs (interpreter;
# drives the SH-4 cross compiler and util-linux's prlimit).
velt_add_test(e2e_maple_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_maple_test.cpp
  LIBS velt_test_e2e)
target_compile_definitions(e2e_maple_tests PRIVATE
  QUORREL2_BIN="$<TARGET_FILE:quorrel2>"
  E2E_BOOT_MAKER="$<TARGET_FILE:e2e_fixture_boot>")
add_dependencies(e2e_maple_tests quorrel2 e2e_fixture_boot)
