velt_add_test(gdrom_disc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/disc_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gdi_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/iso9660_test.cpp
  LIBS velt_test_disc velt_gdrom)
velt_add_test(gdrom_disc_tool_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/disc_image_tools_test.cpp
  LIBS velt_test_disc velt_gdrom
  LABELS no_asan)
