# Keyboard and gamepad state from pushed SDL events and SDL virtual gamepads (no
# window needed).
velt_add_test(host_input_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  LIBS velt_window velt_test_common)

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

# The window on a real X server: each test runs under xvfb-run (label "window");
# one X server at a time, since xvfb-run -a picks its display number racily.
add_executable(host_window_tests ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp)
target_include_directories(host_window_tests PRIVATE ${CMAKE_SOURCE_DIR} ${VELT_TEST_DIR})
target_link_libraries(host_window_tests PRIVATE velt_window velt_present velt_test_vk velt_test_common
                      GTest::gtest GTest::gtest_main Threads::Threads)
set_target_properties(host_window_tests PROPERTIES
                      CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/xvfb_test.sh)
gtest_discover_tests(host_window_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                     PROPERTIES LABELS "window" RESOURCE_LOCK "xvfb")
