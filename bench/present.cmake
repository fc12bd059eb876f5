# The presenter on lavapipe: upload and draw of a 640 x 480 picture into a
# 1280 x 720 target.
velt_add_bench(present_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_bench.cpp
  LIBS velt_present velt_test_vk)
