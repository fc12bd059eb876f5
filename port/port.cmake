# The port layer (namespace tandril): settings store, configuration folder,
# launch arguments and the extension the runner drives. An OBJECT library, so
# that the extension's static registration is linked into every program.
add_library(tandril_port OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sharp2d.cpp
)
target_include_directories(tandril_port PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tandril_port PUBLIC velt_runner velt_platform velt_mem velt_pvr velt_render velt_present_options)
