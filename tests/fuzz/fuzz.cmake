# libFuzzer targets, one a reader of outside input, in the clang tree that
# scripts/fuzz configures (VELT_FUZZ). The seed corpus is written at build
# time by fuzz_seeds into fuzz/seeds/<target>; dictionaries live beside.
if(NOT VELT_FUZZ)
  return()
endif()

set(VELT_FUZZ_TARGETS)
function(velt_add_fuzz name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(VELT_FUZZ_TARGETS ${VELT_FUZZ_TARGETS} ${name} PARENT_SCOPE)
endfunction()

velt_add_fuzz(fuzz_chd LIBS velt_gdrom)
velt_add_fuzz(fuzz_gdi LIBS velt_gdrom)
velt_add_fuzz(fuzz_cue LIBS velt_gdrom)
velt_add_fuzz(fuzz_iso9660 LIBS velt_test_disc velt_gdrom)
velt_add_fuzz(fuzz_manifest LIBS velt_gdrom_install velt_gdrom)
velt_add_fuzz(fuzz_game_config LIBS velt_runner)
velt_add_fuzz(fuzz_settings LIBS tandril_port)
velt_add_fuzz(fuzz_hud_overrides LIBS tandril_port)
velt_add_fuzz(fuzz_bindings LIBS velt_input)
velt_add_fuzz(fuzz_png LIBS velt_render_tex)
velt_add_fuzz(fuzz_pipeline_cache LIBS velt_render_vk)
velt_add_fuzz(fuzz_ta LIBS velt_pvr velt_render velt_system)
velt_add_fuzz(fuzz_maple LIBS velt_maple velt_system)
velt_add_fuzz(fuzz_gdrom_hle LIBS velt_hle velt_system velt_test_disc)
velt_add_fuzz(fuzz_arm7 LIBS velt_arm7)

# Guest floats reach integer conversions in the display-list parser.
target_compile_options(fuzz_ta PRIVATE -fsanitize=float-cast-overflow)
target_link_options(fuzz_ta PRIVATE -fsanitize=float-cast-overflow)

add_executable(fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/seeds.cpp)
target_include_directories(fuzz_seeds PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(fuzz_seeds PRIVATE velt_test_disc velt_test_display_list velt_test_arm velt_gdrom_install
                      velt_gdrom tandril_port velt_input velt_render_tex velt_render_vk)
set(velt_fuzz_seed_stamp ${CMAKE_BINARY_DIR}/fuzz/seeds.stamp)
add_custom_command(
  OUTPUT ${velt_fuzz_seed_stamp}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:fuzz_seeds> ${CMAKE_BINARY_DIR}/fuzz/seeds ${CMAKE_SOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${velt_fuzz_seed_stamp}
  DEPENDS fuzz_seeds ${CMAKE_SOURCE_DIR}/games/quorrel2/quorrel2.toml
  COMMENT "fuzz seed corpus")
add_custom_target(fuzz_corpus DEPENDS ${velt_fuzz_seed_stamp})
add_custom_target(fuzz_all DEPENDS ${VELT_FUZZ_TARGETS} fuzz_corpus)
