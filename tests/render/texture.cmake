velt_add_test(render_tex_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/png_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/texture_pack_test.cpp
  LIBS velt_render_tex velt_test_common)
velt_add_test(render_interp_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interpolate_test.cpp
  LIBS velt_render_interp velt_test_display_list)
velt_add_test(render_tex_yuv_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_yuv_test.cpp
  LIBS velt_render_tex velt_pvr velt_render velt_system)
