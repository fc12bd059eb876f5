# Test helper shared by every fixture builder: per-test temporary folders.
add_library(velt_test_common STATIC ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cpp)
target_include_directories(velt_test_common PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
