# The program for this title: the runtime, the port layer and the title's
# translated units.
add_executable(quorrel2 ${CMAKE_CURRENT_LIST_DIR}/boot_main.cpp)
target_link_libraries(quorrel2 PRIVATE velt_runner quorrel2_translated velt_abi)
