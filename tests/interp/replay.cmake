velt_add_test(replay_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_checker_test.cpp
  LIBS velt_system velt_replay velt_system_fixtures velt_test_sh4)
