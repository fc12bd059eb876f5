# The program for this title: the runtime, the port layer and the title's
# translated units.

# Run control: the run body, the runner's scheduler events and hooks.
add_library(velt_run STATIC ${CMAKE_CURRENT_LIST_DIR}/run.cpp)
target_include_directories(velt_run PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_run PUBLIC velt_report velt_runner velt_host_services velt_system velt_interp velt_abi)

# The entry without any translated code, so that a test build can link it
# with translated units of its own.
add_library(quorrel2_entry OBJECT ${CMAKE_CURRENT_LIST_DIR}/boot_main.cpp)
target_include_directories(quorrel2_entry PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(quorrel2_entry PUBLIC velt_live velt_rtc velt_run velt_report velt_pvr velt_render velt_aica velt_audio_sink velt_maple_setup velt_hle velt_gdrom_install velt_gdrom velt_system velt_replay
                      velt_interp velt_devices velt_mem velt_runner velt_host_services velt_abi velt_window)

add_executable(quorrel2)
target_link_libraries(quorrel2 PRIVATE quorrel2_entry quorrel2_translated tandril_port quorrel2_port)

# The game description beside the program, where a start without arguments
# looks for it first (a build tree then starts like a player's folder).
set(quorrel2_description ${CMAKE_SOURCE_DIR}/games/quorrel2/quorrel2.toml)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/quorrel2.toml
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${quorrel2_description} ${CMAKE_CURRENT_BINARY_DIR}/quorrel2.toml
  DEPENDS ${quorrel2_description}
  COMMENT "Copying the game description beside the program")
add_custom_target(quorrel2_description DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/quorrel2.toml)
add_dependencies(quorrel2 quorrel2_description)
