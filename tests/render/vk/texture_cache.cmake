# The texture cache on lavapipe; textures are read back by a small compute shader.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/test_shaders/texture_fetch.comp.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/test_shaders
  COMMAND ${VELT_GLSLC} --target-env=vulkan1.1 -mfmt=num
          -o ${CMAKE_BINARY_DIR}/generated/test_shaders/texture_fetch.comp.inc
          ${CMAKE_CURRENT_LIST_DIR}/texture_fetch.comp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/texture_fetch.comp
  COMMENT "glslc texture_fetch.comp")
velt_add_test(texture_cache_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_cache_test.cpp
          ${CMAKE_BINARY_DIR}/generated/test_shaders/texture_fetch.comp.inc
  LIBS velt_texture_cache velt_test_vk velt_test_common)
target_include_directories(texture_cache_tests PRIVATE ${CMAKE_BINARY_DIR}/generated/test_shaders)
# The cache behind the renderer, drawing from a real memory map.
velt_add_test(texture_cache_render_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_cache_render_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/render_reference.cpp
          ${CMAKE_CURRENT_LIST_DIR}/render_support.cpp
  LIBS velt_render_vk velt_texture_cache velt_test_vk velt_test_common velt_mem)
