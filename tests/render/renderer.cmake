# The Vulkan side of graphics: shader modules checked by outside tools.
velt_add_test(vk_shader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shaders_test.cpp
  LIBS velt_shaders velt_test_common)
