# The sound CPU: ARM7 interpreter over the sound chip's bus interface.
add_library(velt_arm7 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/arm7.cpp
)
target_include_directories(velt_arm7 PUBLIC ${CMAKE_SOURCE_DIR})
