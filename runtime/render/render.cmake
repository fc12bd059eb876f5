# The CPU side of graphics: the PowerVR register core and tile-accelerator
# input, display lists parsed into frames, fog, the background plane and the
# guest framebuffers. No Vulkan or SDL here.
add_library(velt_render STATIC
  ${CMAKE_CURRENT_LIST_DIR}/display_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/background.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framebuffer.cpp
)
target_include_directories(velt_render PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_render PUBLIC velt_devices velt_mem)
if(VELT_SANITIZE OR VELT_FUZZ)
  # Guest floats reach integer conversions here: check them in the sanitizer tree.
  target_compile_options(velt_render PRIVATE -fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow)
endif()
