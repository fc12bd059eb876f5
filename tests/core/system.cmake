# Hand-translated guest code for the machine and replay tests, with the loader
# that assembles its SH-4 source into guest RAM. An OBJECT library, so that
# the static registration of its tables survives linking.
add_library(velt_system_fixtures OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/translated_system/vectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translated_system/replay_fns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translated_system/code.cpp)
target_include_directories(velt_system_fixtures PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(velt_system_fixtures PRIVATE VELT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(velt_system_fixtures PUBLIC velt_replay velt_mem velt_abi velt_test_sh4)

velt_add_test(system_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_machine_test.cpp
  LIBS velt_system velt_system_fixtures velt_test_sh4)
