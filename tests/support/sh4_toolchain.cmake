# Test helper: builds SH-4 guest programs with Debian's cross tools and runs
# freestanding ones under qemu-sh4.
add_library(velt_test_sh4 STATIC ${CMAKE_CURRENT_LIST_DIR}/sh4_toolchain.cpp)
target_include_directories(velt_test_sh4 PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velt_test_sh4 PUBLIC velt_test_common)
