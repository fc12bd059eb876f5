# Keyboard and gamepad state from pushed SDL events and SDL virtual gamepads (no
# window needed).
velt_add_test(host_input_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  LIBS velt_window)
