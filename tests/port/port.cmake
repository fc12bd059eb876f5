# The port layer: the desktop language it reads from the platform layer.
velt_add_test(port_platform_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_language_test.cpp
  LIBS velt_platform)

# Settings store, configuration folder, the extension and the launch arguments.
add_library(tandril_test_env OBJECT ${CMAKE_CURRENT_LIST_DIR}/port_test_env.cpp)
target_include_directories(tandril_test_env PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)

velt_add_test(port_settings_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LIBS tandril_port tandril_test_env velt_test_common)

velt_add_test(port_config_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS tandril_port tandril_test_env)

velt_add_test(port_core_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
  LIBS tandril_port tandril_test_env velt_system velt_test_common)

velt_add_test(port_launch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_args_test.cpp
  LIBS tandril_port tandril_test_env velt_test_common)
