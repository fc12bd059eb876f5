# The live window's render and present of 2,000 textured polygons at 640x480, direct
# and upload paths (needs an X server: xvfb-run -a build/live_bench).
velt_add_bench(live_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_bench.cpp
  LIBS velt_live velt_test_display_list)
target_include_directories(live_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
