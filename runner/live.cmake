# The live window's arithmetic and files (sizes, rebuild rule, host-control
# values, composite, pacing, hot-plug, screenshots, captures, bindings file).
add_library(velt_live_rules STATIC ${CMAKE_CURRENT_LIST_DIR}/live_rules.cpp)
target_include_directories(velt_live_rules PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_live_rules PUBLIC velt_render velt_input velt_mem velt_platform)
