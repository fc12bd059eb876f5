# Keyboard and gamepad state from pushed SDL events and SDL virtual gamepads (no
# window needed).
velt_add_test(host_input_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  LIBS velt_window)

# Placement, the DXGI queue depth on a fake clock, format choice and read-back
# conversion (no device).
velt_add_test(host_present_logic_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_logic_test.cpp
  LIBS velt_window velt_present)

# The presenter on lavapipe under validation, drawing into offscreen targets;
# shrunk pictures are checked against numpy.
velt_add_test(host_presenter_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/presenter_test.cpp
  LIBS velt_present velt_test_vk velt_test_common)
