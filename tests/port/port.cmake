# The port layer: the desktop language it reads from the platform layer.
velt_add_test(port_platform_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_language_test.cpp
  LIBS velt_platform)

# Settings store, configuration folder, the extension and the launch arguments.
add_library(tandril_test_env OBJECT ${CMAKE_CURRENT_LIST_DIR}/port_test_env.cpp)
target_include_directories(tandril_test_env PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)

velt_add_test(port_settings_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LIBS tandril_port tandril_test_env velt_test_common)

velt_add_test(port_config_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS tandril_port tandril_test_env)

velt_add_test(port_core_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
  LIBS tandril_port tandril_test_env velt_system velt_pvr velt_render velt_test_common)

velt_add_test(port_launch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_args_test.cpp
  LIBS tandril_port tandril_test_env velt_test_common)

# The real program with the port layer and the game port linked in.
velt_add_test(port_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_port_test.cpp
  LIBS velt_test_e2e)
target_compile_definitions(port_e2e_tests PRIVATE QUORREL2_BIN="$<TARGET_FILE:quorrel2>"
                           E2E_BOOT_MAKER="$<TARGET_FILE:e2e_fixture_boot>")
add_dependencies(port_e2e_tests quorrel2 e2e_fixture_boot)

# The game port and its guest-function hooks, on bare guest memory and on the
# machine.
velt_add_test(quorrel2_port_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quorrel2_test.cpp
  LIBS quorrel2_port tandril_port tandril_test_env velt_system velt_test_common)

# The program linked with hand-written translated units that call the game
# port's hooks, as the title's translated functions do.
add_executable(quorrel2_hooks_e2e ${CMAKE_CURRENT_LIST_DIR}/translated/hooked_entry.cpp)
target_include_directories(quorrel2_hooks_e2e PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(quorrel2_hooks_e2e PRIVATE quorrel2_entry tandril_port quorrel2_port)
target_compile_definitions(port_e2e_tests PRIVATE QUORREL2_HOOKS_BIN="$<TARGET_FILE:quorrel2_hooks_e2e>")
add_dependencies(port_e2e_tests quorrel2_hooks_e2e)

# HUD overrides file, sharp 2D and the HUD correction, alone and through the
# extension's per-frame edit with a test port whose HUD rule is enabled.
velt_add_test(port_hud_overrides_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hud_overrides_test.cpp
  LIBS tandril_port tandril_test_env velt_test_common)

velt_add_test(port_frame_edit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_words.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sharp2d_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/hud_correct_test.cpp
  LIBS tandril_port tandril_test_env velt_system velt_pvr velt_render velt_test_display_list)

velt_add_test(quorrel2_frame_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_words.cpp
          ${CMAKE_CURRENT_LIST_DIR}/hud_title_test.cpp
  LIBS quorrel2_port tandril_port tandril_test_env velt_system velt_pvr velt_render velt_test_display_list)

# Sharp 2D in a picture drawn on lavapipe, against Pillow's enlargement.
velt_add_test(port_sharp2d_vk_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_words.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sharp2d_vk_test.cpp
  LIBS tandril_port tandril_test_env velt_render_vk velt_texture_cache velt_test_vk velt_test_common
       velt_test_display_list)
