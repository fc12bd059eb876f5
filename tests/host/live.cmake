# The live window's arithmetic and files.
velt_add_test(live_rules_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_rules_test.cpp
  LIBS velt_live_rules velt_texture_cache velt_test_common)

# Windowed runs of the real program under xvfb-run, driven from outside; one X
# server at a time (label "window", lock "xvfb", as the window's own tests).
add_executable(e2e_live_tests ${CMAKE_CURRENT_LIST_DIR}/e2e_live_test.cpp)
target_include_directories(e2e_live_tests PRIVATE ${CMAKE_SOURCE_DIR} ${VELT_TEST_DIR})
target_link_libraries(e2e_live_tests PRIVATE velt_test_e2e velt_test_vk velt_test_display_list velt_test_common velt_input
                      GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(e2e_live_tests PRIVATE
  QUORREL2_BIN="$<TARGET_FILE:quorrel2>"
  LIVE_DEMO_BOOT="$<TARGET_FILE:live_demo_boot>"
  LIVE_DRIVER="${CMAKE_CURRENT_LIST_DIR}/live_window_driver.py"
  LSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/live_lsan.supp"
  KEEP_VK_LIBRARIES="$<TARGET_FILE:keep_vk_libraries>")
add_dependencies(e2e_live_tests quorrel2 live_demo_boot keep_vk_libraries)

# Preloaded into the program in the sanitizer tree (see keep_vk_libraries.c).
add_library(keep_vk_libraries MODULE ${CMAKE_CURRENT_LIST_DIR}/keep_vk_libraries.c)
target_link_libraries(keep_vk_libraries PRIVATE ${CMAKE_DL_LIBS})
target_compile_options(keep_vk_libraries PRIVATE -fno-sanitize=all)
target_link_options(keep_vk_libraries PRIVATE -fno-sanitize=all)
gtest_discover_tests(e2e_live_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                     PROPERTIES LABELS "window" RESOURCE_LOCK "xvfb" TIMEOUT 300)
