# The Maple bus with its controller, vibration pack and memory-card devices.
add_library(velt_maple STATIC ${CMAKE_CURRENT_LIST_DIR}/maple.cpp)
target_include_directories(velt_maple PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_maple PUBLIC velt_devices velt_mem)
