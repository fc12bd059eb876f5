# SH-4 decoder, disassembler text and the interpreter.
add_library(velt_interp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interpreter.cpp
)
target_include_directories(velt_interp PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_interp PUBLIC velt_abi)
