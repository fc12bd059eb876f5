# Validated Vulkan contexts on lavapipe for every Vulkan test.
add_library(velt_test_vk STATIC ${CMAKE_CURRENT_LIST_DIR}/vk_fixture.cpp)
target_include_directories(velt_test_vk PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velt_test_vk PUBLIC velt_vk GTest::gtest)
