# Pad controls, bindings and the bindings file text (no SDL: names only).
add_library(velt_input STATIC ${CMAKE_CURRENT_LIST_DIR}/input.cpp)
target_include_directories(velt_input PUBLIC ${CMAKE_SOURCE_DIR})
