# Host runner pieces that the program's entry builds on: the command line and
# its usage text, the extension registry and host controls, the game
# description reader.
add_library(velt_runner STATIC
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extension.cpp
  ${CMAKE_CURRENT_LIST_DIR}/game_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_progress.cpp
)
target_include_directories(velt_runner PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_runner PUBLIC velt_sha1 velt_mem)
