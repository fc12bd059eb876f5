# The settings rows of the in-window menu, reading and writing the port
# layer's settings through the host controls.
add_library(velt_menu_rows STATIC ${CMAKE_CURRENT_LIST_DIR}/menu_rows.cpp)
target_include_directories(velt_menu_rows PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_menu_rows PUBLIC velt_overlay velt_runner)
