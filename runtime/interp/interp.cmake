# SH-4 decoder, disassembler text and the interpreter.
add_library(velt_interp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_code.cpp
)
target_include_directories(velt_interp PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_interp PUBLIC velt_abi)
# The run loop keeps copies of its block-ending code apart on purpose (each
# branch site's own host branches): GCC must not merge identical copies. Its
# entry labels start on 16-byte boundaries, which keeps its speed from
# swinging with the layout of unrelated code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/interpreter.cpp
    PROPERTIES COMPILE_OPTIONS "-fno-crossjumping;-fno-tree-tail-merge;-falign-labels=16")
endif()
# Under the fuzzing build's sanitizers and coverage clang takes many minutes
# to optimise the run loop (one function with every entry and its copies);
# unoptimised it builds in about a minute, and the fuzz targets only need it
# to be right.
if(VELT_FUZZ)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/interpreter.cpp PROPERTIES COMPILE_OPTIONS "-O0")
endif()
