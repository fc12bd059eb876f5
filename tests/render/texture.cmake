velt_add_test(render_tex_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/png_test.cpp
  LIBS velt_render_tex velt_test_common)
