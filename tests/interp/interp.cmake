# Runs freestanding SH-4 test programs in the interpreter (also used by the
# interpreter benchmark).
add_library(velt_interp_guest STATIC ${CMAKE_CURRENT_LIST_DIR}/guest_program.cpp)
target_include_directories(velt_interp_guest PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velt_interp_guest PUBLIC velt_interp velt_test_sh4)

velt_add_test(sh4_toolchain_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/toolchain_test.cpp
  LIBS velt_test_sh4
  LABELS no_asan)

velt_add_test(sh4_decoder_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_test.cpp
  LIBS velt_interp velt_test_sh4)

velt_add_test(sh4_qemu_program_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qemu_programs_test.cpp
  LIBS velt_interp_guest
  LABELS no_asan)

velt_add_test(sh4_qemu_random_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qemu_random_test.cpp
  LIBS velt_interp_guest
  LABELS no_asan)

velt_add_test(sh4_interpreter_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interpreter_test.cpp
  LIBS velt_interp)

velt_add_test(sh4_interpreter_trace_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp
  LIBS velt_interp)

velt_add_test(sh4_block_cache_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/block_cache_test.cpp
  LIBS velt_interp velt_devices)
