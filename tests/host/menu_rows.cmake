# The settings rows of the in-window menu through the host controls.
velt_add_test(menu_rows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_rows_test.cpp
  LIBS velt_menu_rows)
