velt_add_test(runner_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/game_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/extension_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/install_progress_test.cpp
  LIBS velt_runner)
