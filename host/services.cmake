# Frame pacing sleeps, the crash handler and the host profiler, on the
# platform layer.
add_library(velt_host_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pacing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profiler.cpp
)
target_include_directories(velt_host_services PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(velt_host_services PRIVATE -fno-omit-frame-pointer)
target_link_libraries(velt_host_services PUBLIC velt_platform velt_mem)
