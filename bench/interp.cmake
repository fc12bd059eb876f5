# Interpreter speed in guest instructions per host second. The compiled
# workloads need the SH-4 cross compiler helper of the tests.
if(TARGET velt_interp_guest)
  velt_add_bench(interp_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/interp_bench.cpp
    LIBS velt_interp_guest)
  target_compile_definitions(interp_bench PRIVATE VELT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The same compiled C workloads under qemu-sh4 and the interpreter, with
  # the ratio of their wall times (a plain program: qemu runs in a child).
  add_executable(interp_qemu_bench ${CMAKE_CURRENT_LIST_DIR}/interp_qemu_bench.cpp)
  target_link_libraries(interp_qemu_bench PRIVATE velt_interp_guest)
  target_compile_definitions(interp_qemu_bench PRIVATE VELT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
