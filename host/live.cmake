# The live window's arithmetic and files (sizes, rebuild rule, host-control
# values, composite, pacing, hot-plug, screenshots, captures, bindings file).
add_library(velt_live_rules STATIC ${CMAKE_CURRENT_LIST_DIR}/live_rules.cpp)
target_include_directories(velt_live_rules PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_live_rules PUBLIC velt_pvr velt_render velt_input velt_mem velt_host_services velt_runner)

# The live window itself: window, renderer, targets, presenters, menu, hooks.
add_library(velt_live STATIC ${CMAKE_CURRENT_LIST_DIR}/live.cpp)
target_include_directories(velt_live PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_live PUBLIC velt_live_rules velt_window velt_present velt_render_vk velt_texture_cache
                      velt_render_interp velt_overlay velt_menu_rows velt_maple_setup velt_system velt_runner velt_host_services)
