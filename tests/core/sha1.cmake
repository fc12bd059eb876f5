velt_add_test(sha1_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sha1_test.cpp
  LIBS velt_sha1)
