# SH-4 on-chip devices (interrupt controller, timer unit, DMA controller) and
# the Holly devices (interrupt controller, system block, G2 DMA, sync pulse
# generator).
add_library(velt_devices STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sh4/intc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sh4/tmu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sh4/dmac.cpp
  ${CMAKE_CURRENT_LIST_DIR}/holly/intc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/holly/sysblock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/holly/g2dma.cpp
)
target_link_libraries(velt_devices PUBLIC velt_mem)
target_include_directories(velt_devices PUBLIC ${CMAKE_SOURCE_DIR})
