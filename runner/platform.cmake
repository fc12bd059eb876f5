# Host platform layer and what the runner builds on it: frame pacing sleeps,
# the crash handler and the host profiler.
add_library(velt_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/platform_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pacing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profiler.cpp
)
target_include_directories(velt_platform PUBLIC ${CMAKE_SOURCE_DIR})
# The profiler and the crash report walk frame-pointer chains.
target_compile_options(velt_platform PRIVATE -fno-omit-frame-pointer)
target_link_libraries(velt_platform PUBLIC velt_mem Threads::Threads ${CMAKE_DL_LIBS})
