# The game port: the title's description record for the port layer, its
# widescreen and menu-text work and the hooks its translated functions call.
# An OBJECT library, so that its static registration is linked into the program.
add_library(quorrel2_port OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version.cpp
)
target_include_directories(quorrel2_port PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(quorrel2_port PUBLIC tandril_port velt_pvr velt_render velt_system velt_abi)
