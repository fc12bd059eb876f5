velt_add_test(mem_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduler_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fault_log_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dc_memory_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/file_save_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/file_read_test.cpp
  LIBS velt_mem velt_test_common)
