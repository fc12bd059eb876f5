# The Vulkan side of graphics: the polygon and modifier-volume shaders (GLSL
# compiled by glslc when the program is built and linked in as SPIR-V words),
# the renderer with its pipeline-cache file, and the offscreen render target.
find_program(VELT_GLSLC glslc REQUIRED)
set(velt_shader_out ${CMAKE_BINARY_DIR}/generated/shaders)
set(velt_shader_incs)
foreach(shader geometry.vert geometry.frag modvol.vert modvol.frag)
  add_custom_command(
    OUTPUT ${velt_shader_out}/${shader}.inc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${velt_shader_out}
    COMMAND ${VELT_GLSLC} --target-env=vulkan1.1 -mfmt=num -o ${velt_shader_out}/${shader}.inc
            ${CMAKE_CURRENT_LIST_DIR}/shaders/${shader}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/${shader}
    COMMENT "glslc ${shader}")
  list(APPEND velt_shader_incs ${velt_shader_out}/${shader}.inc)
endforeach()
# The polygon fragment shader once more, taking its depth from the vertices.
add_custom_command(
  OUTPUT ${velt_shader_out}/geometry_flat.frag.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${velt_shader_out}
  COMMAND ${VELT_GLSLC} --target-env=vulkan1.1 -mfmt=num -DVERTEX_DEPTH
          -o ${velt_shader_out}/geometry_flat.frag.inc ${CMAKE_CURRENT_LIST_DIR}/shaders/geometry.frag
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/geometry.frag
  COMMENT "glslc geometry.frag (VERTEX_DEPTH)")
list(APPEND velt_shader_incs ${velt_shader_out}/geometry_flat.frag.inc)
add_library(velt_shaders STATIC ${CMAKE_CURRENT_LIST_DIR}/shaders/shaders.cpp ${velt_shader_incs})
target_include_directories(velt_shaders PUBLIC ${CMAKE_SOURCE_DIR} PRIVATE ${velt_shader_out})

add_library(velt_render_vk STATIC
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_cache_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offscreen.cpp
)
target_include_directories(velt_render_vk PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_render_vk PUBLIC velt_vk velt_shaders velt_render velt_texture_cache velt_mem)
