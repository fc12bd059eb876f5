# Display-list builder for tests: TA parameter words and the frame they make.
add_library(velt_test_display_list STATIC ${CMAKE_CURRENT_LIST_DIR}/display_list_builder.cpp)
target_include_directories(velt_test_display_list PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velt_test_display_list PUBLIC velt_pvr velt_render)
