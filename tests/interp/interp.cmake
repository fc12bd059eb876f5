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

# The same tests with every block translated to host code at its first run,
# and with translation off (unset, blocks are translated once they are hot).
foreach(t sh4_block_cache_tests sh4_interpreter_tests sh4_qemu_random_tests sh4_qemu_program_tests)
  set(labels_ "")
  if(t MATCHES "qemu")
    set(labels_ LABELS no_asan)
  endif()
  foreach(mode_ Translated=1 Interpreted=off)
    string(REPLACE "=" ";" pair_ ${mode_})
    list(GET pair_ 0 prefix_)
    list(GET pair_ 1 value_)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_PREFIX "${prefix_}."
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES ${labels_} ENVIRONMENT "VELT_DEVINTERP_JIT=${value_}")
  endforeach()
endforeach()
