# The PowerVR core: its registers, the tile-accelerator input and the sync
# pulse generator that times the video frame.
add_library(velt_pvr STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spg.cpp
)
target_include_directories(velt_pvr PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_pvr PUBLIC velt_render velt_devices velt_mem)
