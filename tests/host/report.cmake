# Run captures and traces, the end-of-run report and the configuration
# suggestions.
velt_add_test(captures_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/captures_test.cpp
  LIBS velt_report velt_test_common)

velt_add_test(report_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_test.cpp
  LIBS velt_report velt_test_common)

velt_add_test(suggest_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/suggest_test.cpp
  LIBS velt_report velt_test_common)
