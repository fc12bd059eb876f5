# SHA-1 of a buffer, as the boot file's check and the write hashes use it.
add_library(velt_sha1 STATIC ${CMAKE_CURRENT_LIST_DIR}/sha1.cpp)
target_include_directories(velt_sha1 PUBLIC ${CMAKE_SOURCE_DIR})
