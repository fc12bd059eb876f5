# The high-level BIOS and its GD-ROM command model on the machine object.
velt_add_test(bios_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bios_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gdrom_test.cpp
  LIBS velt_hle velt_system velt_replay velt_test_disc)

# Assembled guest programs call the BIOS through the interpreter (drives the
# SH-4 cross assembler).
velt_add_test(bios_guest_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bios_guest_test.cpp
  LIBS velt_hle velt_system velt_interp velt_test_sh4
  LABELS no_asan)
