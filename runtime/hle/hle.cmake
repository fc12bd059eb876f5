# High-level BIOS (system calls, GD-ROM command model) and the console flash.
add_library(velt_hle STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bios.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gdrom_hle.cpp
)
target_include_directories(velt_hle PUBLIC ${CMAKE_SOURCE_DIR})
# The BIOS is built on the machine object (velt::System) and reads discs.
target_link_libraries(velt_hle PUBLIC velt_system velt_gdrom velt_devices velt_mem velt_abi)
