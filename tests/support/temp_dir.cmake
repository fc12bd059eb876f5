# Test helpers shared by every fixture builder: per-test temporary folders,
# addr2line look-ups.
add_library(velt_test_common STATIC ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cpp ${CMAKE_CURRENT_LIST_DIR}/addr2line.cpp)
target_include_directories(velt_test_common PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
