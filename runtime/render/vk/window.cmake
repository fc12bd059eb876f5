# The host window (events, input state, swap chain and frame cycle), the DXGI
# presenter's stand-in, and the presenter with its two shaders (GLSL compiled by
# glslc when the program is built).
find_program(VELT_GLSLC glslc REQUIRED)
set(velt_present_shader_out ${CMAKE_BINARY_DIR}/generated/present_shaders)
set(velt_present_shader_incs)
foreach(shader present.vert present.frag)
  add_custom_command(
    OUTPUT ${velt_present_shader_out}/${shader}.inc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${velt_present_shader_out}
    COMMAND ${VELT_GLSLC} --target-env=vulkan1.1 -mfmt=num -o ${velt_present_shader_out}/${shader}.inc
            ${CMAKE_CURRENT_LIST_DIR}/shaders/${shader}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/${shader}
    COMMENT "glslc ${shader}")
  list(APPEND velt_present_shader_incs ${velt_present_shader_out}/${shader}.inc)
endforeach()
add_library(velt_present STATIC
  ${CMAKE_CURRENT_LIST_DIR}/present.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shaders/present_shaders.cpp
  ${velt_present_shader_incs})
target_include_directories(velt_present PUBLIC ${CMAKE_SOURCE_DIR} PRIVATE ${velt_present_shader_out})
target_link_libraries(velt_present PUBLIC velt_vk velt_present_options)

add_library(velt_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_swapchain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dxgi_present.cpp)
target_include_directories(velt_window PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_window PUBLIC velt_vk velt_sdl velt_input)
