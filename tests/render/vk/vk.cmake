# Vulkan context and resource helpers on lavapipe under validation.
velt_add_test(vk_host_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
  LIBS velt_vk velt_test_vk)
