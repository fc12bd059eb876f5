# Test helper: builds ARMv4 programs for the sound CPU with Debian's cross
# tools and runs them under qemu-arm.
add_library(velt_test_arm STATIC ${CMAKE_CURRENT_LIST_DIR}/arm_toolchain.cpp)
target_include_directories(velt_test_arm PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velt_test_arm PUBLIC velt_test_sh4 velt_test_common)
