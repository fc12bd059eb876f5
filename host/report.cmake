# End-of-run output of the runner: run captures and traces, the report text
# and the configuration suggestions.
add_library(velt_report STATIC
  ${CMAKE_CURRENT_LIST_DIR}/captures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/suggest.cpp
)
target_include_directories(velt_report PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_report PUBLIC velt_aica velt_audio_sink velt_maple velt_runner velt_pvr velt_render velt_hle velt_system velt_replay velt_devices velt_mem)
