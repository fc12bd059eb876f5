# The title's translated guest code. The translator's output is an input of
# the build, not part of the repository: every *.cpp unit in the folder below
# is compiled into an OBJECT library, so that each unit's static registration
# survives linking. With no units the library is empty.
set(QUORREL2_TRANSLATED_DIR "${CMAKE_CURRENT_LIST_DIR}/translated"
    CACHE PATH "Folder holding the title's translated units (*.cpp)")
file(GLOB quorrel2_translated_sources CONFIGURE_DEPENDS "${QUORREL2_TRANSLATED_DIR}/*.cpp")
list(SORT quorrel2_translated_sources)
if(quorrel2_translated_sources)
  add_library(quorrel2_translated OBJECT ${quorrel2_translated_sources})
  target_link_libraries(quorrel2_translated PUBLIC velt_abi)
  list(LENGTH quorrel2_translated_sources quorrel2_translated_count)
  message(STATUS "quorrel2: ${quorrel2_translated_count} translated units in ${QUORREL2_TRANSLATED_DIR}")
else()
  add_library(quorrel2_translated INTERFACE)
  target_link_libraries(quorrel2_translated INTERFACE velt_abi)
  message(STATUS "quorrel2: no translated units in ${QUORREL2_TRANSLATED_DIR}")
endif()
