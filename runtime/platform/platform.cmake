# The platform layer: files, threads, sleeps, the user's language and folders,
# the crash filter's and profiler's low-level hooks (POSIX here).
add_library(velt_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/platform_posix.cpp)
target_include_directories(velt_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(velt_platform PRIVATE -fno-omit-frame-pointer)
target_link_libraries(velt_platform PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
