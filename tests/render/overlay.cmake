# On-screen text, the Chinese glyph table (and its generator, where the font
# is installed), the UI language and the in-window menu drawn into pictures.
velt_add_test(overlay_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/input_menu_test.cpp
  LIBS velt_overlay velt_menu_rows velt_test_common)
