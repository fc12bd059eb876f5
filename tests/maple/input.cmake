# The Maple devices and the bus on the machine's memory map and scheduler.
velt_add_test(maple_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bus_test.cpp
  LIBS velt_maple velt_system velt_test_common)

# Assembled guest programs drive the bus through the interpreter (SH-4 cross
# assembler), with the devices attached as the runner attaches them.
velt_add_test(maple_guest_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/maple_guest_test.cpp
  LIBS velt_maple_setup velt_maple velt_system velt_interp velt_test_sh4)
