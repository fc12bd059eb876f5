# The live window's arithmetic and files.
velt_add_test(live_rules_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_rules_test.cpp
  LIBS velt_live_rules velt_texture_cache velt_test_common)
