# Hot paths of the guest ABI runtime, in ns per operation. Uses the
# hand-translated fixtures, compiled in directly (they call no port hooks).
velt_add_bench(abi_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/abi_bench.cpp
          ${CMAKE_SOURCE_DIR}/tests/core/translated/fixtures.cpp
          ${CMAKE_SOURCE_DIR}/tests/core/translated/vectors.cpp
  LIBS velt_abi)
