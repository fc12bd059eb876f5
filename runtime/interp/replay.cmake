# The replay checker: re-runs checked translated calls in the interpreter and
# compares registers and stores.
add_library(velt_replay STATIC ${CMAKE_CURRENT_LIST_DIR}/replay.cpp)
target_include_directories(velt_replay PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_replay PUBLIC velt_interp velt_mem velt_abi)
