velt_add_test(gdrom_install_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparse_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mod_test.cpp
  LIBS velt_test_disc velt_gdrom_install velt_gdrom)
velt_add_test(gdrom_install_tool_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_roundtrip_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mod_isoinfo_test.cpp
  LIBS velt_test_disc velt_gdrom_install velt_gdrom
  LABELS no_asan)
