# Guest machine core: event scheduler, fault log and the console memory map.
add_library(velt_mem STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dc_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_save.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_read.cpp
)
target_link_libraries(velt_mem PUBLIC velt_abi)
target_include_directories(velt_mem PUBLIC ${CMAKE_SOURCE_DIR})
