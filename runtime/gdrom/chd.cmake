# CHD disc images: our own reader of the CHD v5 container (header, hunk map,
# CD and whole-hunk codecs, metadata), the CHD disc variant, and the CD
# sector EDC/ECC helpers.
pkg_check_modules(VELT_CHD_DEPS REQUIRED IMPORTED_TARGET zlib liblzma libzstd flac)
add_library(velt_chd OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/cd_ecc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chd_disc.cpp
)
target_include_directories(velt_chd PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velt_chd PUBLIC PkgConfig::VELT_CHD_DEPS)
