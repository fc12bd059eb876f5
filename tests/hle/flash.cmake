velt_add_test(flash_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flash_test.cpp
  LIBS velt_hle)
