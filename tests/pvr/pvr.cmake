velt_add_test(pvr_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/holly_spg_test.cpp
  LIBS velt_test_display_list velt_pvr velt_render velt_system)

velt_add_test(render_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pvr_e2e_test.cpp
  LIBS velt_test_e2e velt_test_display_list velt_pvr velt_render)
target_compile_definitions(render_e2e_tests PRIVATE QUORREL2_BIN="$<TARGET_FILE:quorrel2>"
                           E2E_BOOT_MAKER="$<TARGET_FILE:e2e_fixture_boot>")
add_dependencies(render_e2e_tests quorrel2 e2e_fixture_boot)
