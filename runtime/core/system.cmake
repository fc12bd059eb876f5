# The machine object: owns the memory map, scheduler, interrupt controllers,
# timers and sync pulse generator, and serves the guest ABI runtime's hooks.
add_library(velt_system STATIC ${CMAKE_CURRENT_LIST_DIR}/system.cpp)
target_include_directories(velt_system PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_system PUBLIC velt_devices velt_pvr velt_replay velt_interp velt_mem velt_abi)
