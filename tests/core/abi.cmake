# Hand-translated guest code in the translator's form. OBJECT libraries, so
# that their static registration survives linking.
add_library(velt_abi_fixtures OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/translated/fixtures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translated/vectors.cpp)
target_include_directories(velt_abi_fixtures PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_abi_fixtures PUBLIC velt_abi)

# Calls port hooks: whoever links it defines them.
add_library(velt_abi_hooked_fixtures OBJECT ${CMAKE_CURRENT_LIST_DIR}/translated/hooked.cpp)
target_include_directories(velt_abi_hooked_fixtures PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_abi_hooked_fixtures PUBLIC velt_abi)

velt_add_test(abi_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/abi_registry_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/abi_calls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/abi_translated_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/abi_fenv_test.cpp
  LIBS velt_abi velt_abi_fixtures velt_abi_hooked_fixtures)

# Links the fixtures (without hooks) but refers to none of their symbols.
velt_add_test(abi_link_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/abi_link_test.cpp
  LIBS velt_abi velt_abi_fixtures)

# Drives the SH-4 cross assembler.
velt_add_test(abi_asm_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/abi_fixture_asm_test.cpp
  LIBS velt_test_sh4
  LABELS no_asan)
