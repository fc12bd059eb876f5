velt_add_test(devices_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sh4_intc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sh4_tmu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sh4_dmac_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/holly_intc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/holly_sysblock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/holly_g2dma_test.cpp
  LIBS velt_devices)
