# The CHD reader: hand-made CHD files (runs in both trees, with a short fuzz
# run), and files written by chdman compared with their CUE/GDI originals.
velt_add_test(gdrom_chd_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chd_format_test.cpp
  LIBS velt_test_disc velt_gdrom)
velt_add_test(gdrom_chd_tool_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chd_tools_test.cpp
  LIBS velt_test_disc velt_gdrom
  LABELS no_asan)
