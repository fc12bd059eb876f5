# Bindings and the bindings file; default names resolved through SDL2's own
# tables (SDL is linked by this test only).
pkg_check_modules(VELT_TEST_SDL2 REQUIRED IMPORTED_TARGET sdl2)
velt_add_test(input_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  LIBS velt_input PkgConfig::VELT_TEST_SDL2)
