# High-level BIOS and the console flash.
add_library(velt_hle STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flash.cpp
)
target_include_directories(velt_hle PUBLIC ${CMAKE_SOURCE_DIR})
