# The Vulkan side of graphics: shader modules checked by outside tools.
velt_add_test(vk_shader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shaders_test.cpp
  LIBS velt_shaders velt_test_common)

# Renderer, offscreen target and pipeline-cache file on lavapipe under validation,
# with a CPU reference of the shading.
velt_add_test(vk_render_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_reference.cpp
          ${CMAKE_CURRENT_LIST_DIR}/render_support.cpp
          ${CMAKE_CURRENT_LIST_DIR}/renderer_pixels_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/renderer_choices_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/offscreen_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pipeline_cache_test.cpp
  LIBS velt_render_vk velt_test_vk velt_test_common velt_test_display_list)

# Textured frames through the texture cache; a display list the real program dumped.
velt_add_test(vk_render_textured_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_reference.cpp
          ${CMAKE_CURRENT_LIST_DIR}/render_support.cpp
          ${CMAKE_CURRENT_LIST_DIR}/texel_source.cpp
          ${CMAKE_CURRENT_LIST_DIR}/renderer_textured_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/renderer_e2e_test.cpp
  LIBS velt_render_vk velt_texture_cache velt_test_vk velt_test_common velt_test_e2e velt_test_display_list)
target_compile_definitions(vk_render_textured_tests PRIVATE QUORREL2_BIN="$<TARGET_FILE:quorrel2>"
                           E2E_BOOT_MAKER="$<TARGET_FILE:e2e_fixture_boot>")
add_dependencies(vk_render_textured_tests quorrel2 e2e_fixture_boot)
