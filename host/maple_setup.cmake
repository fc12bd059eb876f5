# Start-up of the Maple bus: controllers, vibration packs and memory cards.
add_library(velt_maple_setup STATIC ${CMAKE_CURRENT_LIST_DIR}/maple_setup.cpp)
target_include_directories(velt_maple_setup PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_maple_setup PUBLIC velt_maple)
