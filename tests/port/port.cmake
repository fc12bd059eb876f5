# The port layer: the desktop language it reads from the platform layer.
velt_add_test(port_platform_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_language_test.cpp
  LIBS velt_platform)
