# Disc images (GDI, CUE/BIN; CHD through velt_chd, defined in chd.cmake) and
# the ISO9660 reader.
add_library(velt_gdrom STATIC
  ${CMAKE_CURRENT_LIST_DIR}/disc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disc_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iso9660.cpp
)
target_include_directories(velt_gdrom PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_gdrom PUBLIC velt_mem)
# velt_chd provides open_chd, which open_disc calls for ".chd" files.
if(TARGET velt_chd)
  target_link_libraries(velt_gdrom PUBLIC velt_chd)
endif()
