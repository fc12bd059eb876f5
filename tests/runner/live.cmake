# The live window's arithmetic and files.
velt_add_test(live_rules_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_rules_test.cpp
  LIBS velt_live_rules velt_texture_cache velt_test_common)

# Windowed runs of the real program under xvfb-run, driven from outside; one X
# server at a time (label "window", lock "xvfb", as the window's own tests).
add_executable(e2e_live_tests ${CMAKE_CURRENT_LIST_DIR}/e2e_live_test.cpp)
target_include_directories(e2e_live_tests PRIVATE ${CMAKE_SOURCE_DIR} ${VELT_TEST_DIR})
target_link_libraries(e2e_live_tests PRIVATE velt_test_e2e velt_test_vk velt_test_display_list velt_test_common
                      GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(e2e_live_tests PRIVATE
  QUORREL2_BIN="$<TARGET_FILE:quorrel2>"
  LIVE_DEMO_BOOT="$<TARGET_FILE:live_demo_boot>"
  LIVE_DRIVER="${CMAKE_CURRENT_LIST_DIR}/live_window_driver.py"
  LSAN_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/tests/host/lsan_sdl.supp")
add_dependencies(e2e_live_tests quorrel2 live_demo_boot)
gtest_discover_tests(e2e_live_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                     PROPERTIES LABELS "window" RESOURCE_LOCK "xvfb" TIMEOUT 300)
