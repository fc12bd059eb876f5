# The CPU side of graphics: display lists, fog, the PowerVR core, the
# background plane and guest framebuffers.
velt_add_test(render_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/display_list_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fog_test.cpp
  LIBS velt_test_display_list velt_render)
