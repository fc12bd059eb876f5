velt_add_test(abi_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp
  LIBS velt_abi)
