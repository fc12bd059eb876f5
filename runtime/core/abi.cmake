# Guest ABI runtime: register file, memory interface, function registry,
# guest calls, floating-point support.
add_library(velt_abi STATIC
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/abi_bare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fenv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fsca.cpp
)
target_include_directories(velt_abi PUBLIC ${CMAKE_SOURCE_DIR})
