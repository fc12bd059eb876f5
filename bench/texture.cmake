# Texture decoding per format, and the PNG codec against libpng (linked only here,
# as the reference).
velt_add_bench(texture_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_bench.cpp
  LIBS velt_render_tex)
pkg_check_modules(VELT_LIBPNG REQUIRED IMPORTED_TARGET libpng)
velt_add_bench(png_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_bench.cpp
  LIBS velt_render_tex PkgConfig::VELT_LIBPNG)
velt_add_bench(texture_cache_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_cache_bench.cpp
  LIBS velt_texture_cache velt_test_vk)
