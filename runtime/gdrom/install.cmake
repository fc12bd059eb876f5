# Installed data (the folder format and its reader), the disc installer and
# the mod overlay.
add_library(velt_gdrom_install STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sparse_disc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mod_disc.cpp
)
target_include_directories(velt_gdrom_install PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_gdrom_install PUBLIC velt_gdrom)
