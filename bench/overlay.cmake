# The in-window menu's controller page and the frame-rate text drawn into a
# 1280x720 picture, with allocations counted.
velt_add_bench(overlay_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_bench.cpp
  LIBS velt_overlay)
