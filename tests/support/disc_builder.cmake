# Disc fixtures for tests: ISO9660 images through genisoimage/xorriso, raw
# sectors, GDI and CUE/BIN files.
add_library(velt_test_disc STATIC ${CMAKE_CURRENT_LIST_DIR}/disc_builder.cpp)
target_include_directories(velt_test_disc PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velt_test_disc PUBLIC velt_gdrom velt_test_common)
