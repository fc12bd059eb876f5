# The CPU side of graphics: display lists, fog, the PowerVR core, the
# background plane and guest framebuffers.
velt_add_test(render_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/display_list_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/background_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framebuffer_test.cpp
  LIBS velt_test_display_list velt_pvr velt_render velt_system)

# Seeded fuzzing of the TA follower and the parser; in the sanitizer tree the
# float-to-integer conversions are checked too (-fsanitize=undefined leaves
# them out).
velt_add_test(render_fuzz_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_test.cpp
  LIBS velt_test_display_list velt_pvr velt_render)
if(VELT_SANITIZE)
  target_compile_options(render_fuzz_tests PRIVATE -fsanitize=float-cast-overflow
                         -fno-sanitize-recover=float-cast-overflow)
  target_link_options(render_fuzz_tests PRIVATE -fsanitize=float-cast-overflow)
endif()

# The core in the real program, on the end-to-end boot program's display-list
# modes (interpreted).
