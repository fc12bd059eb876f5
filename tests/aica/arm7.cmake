# Sound CPU: core tables, instruction tables, and the differential against
# qemu-arm (compiled workloads and seeded random instructions).
velt_add_test(arm7_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/arm7_qemu_test.cpp
  LIBS velt_arm7 velt_test_arm)
