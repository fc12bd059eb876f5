# The Maple bus's transfer of a four-port condition table, and a memory-card
# block write with its save.
velt_add_bench(maple_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/maple_bench.cpp
  LIBS velt_maple velt_system)
