# End-to-end fixtures for the program's tests: the SH-4 boot program (made by
# its own small program, as the SH-4 and disc helpers cannot share one
# binary), its translation by hand, discs and game descriptions around it.
add_executable(e2e_fixture_boot ${CMAKE_CURRENT_LIST_DIR}/e2e_fixture_boot.cpp)
target_link_libraries(e2e_fixture_boot PRIVATE velt_test_sh4 velt_test_display_list)

add_library(velt_test_e2e_entry OBJECT ${CMAKE_CURRENT_LIST_DIR}/e2e_fixture_entry.cpp)
target_include_directories(velt_test_e2e_entry PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_test_e2e_entry PUBLIC velt_abi)

add_library(velt_test_e2e STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e_fixture.cpp)
target_include_directories(velt_test_e2e PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velt_test_e2e PUBLIC velt_test_disc)

# The windowed demo program (tests/support/live_demo.h), C through the SH-4 cross gcc.
add_executable(live_demo_boot ${CMAKE_CURRENT_LIST_DIR}/live_demo_boot.cpp)
target_link_libraries(live_demo_boot PRIVATE velt_test_sh4 velt_test_display_list)
