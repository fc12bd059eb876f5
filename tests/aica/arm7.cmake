# Sound CPU: core tables, instruction tables, and the differential against
# qemu-arm (compiled workloads and seeded random instructions).
velt_add_test(arm7_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/arm7_qemu_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/arm7_instructions_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/arm7_core_test.cpp
  LIBS velt_arm7 velt_test_arm)

# The real-time clock block with the runner's tick.
velt_add_test(rtc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_test.cpp
  LIBS velt_rtc velt_run)

# The real program with the clock: a seeded clock read back with --dump.
velt_add_test(rtc_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_e2e_test.cpp
  LIBS velt_test_e2e)
target_compile_definitions(rtc_e2e_tests PRIVATE
  QUORREL2_E2E_BIN="$<TARGET_FILE:quorrel2_e2e>" E2E_BOOT_MAKER="$<TARGET_FILE:e2e_fixture_boot>")
add_dependencies(rtc_e2e_tests quorrel2_e2e e2e_fixture_boot)

# The sound CPU on the sound chip: FIQs from timer A and a keyed channel.
velt_add_test(arm7_aica_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/arm7_aica_test.cpp
  LIBS velt_aica velt_system velt_test_arm)

# The real program with the sound program copied in by an SH-4 boot file.
velt_add_test(arm7_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/arm7_e2e_test.cpp
  LIBS velt_test_arm velt_test_e2e)
target_compile_definitions(arm7_e2e_tests PRIVATE QUORREL2_BIN="$<TARGET_FILE:quorrel2>")
add_dependencies(arm7_e2e_tests quorrel2)
