# ImageMagick is the peer of the palette and black-and-white conversions;
# it is linked into this benchmark only.
pkg_check_modules(MAGICKXX QUIET IMPORTED_TARGET Magick++)
if(MAGICKXX_FOUND)
  bb_bench(bench_convert SOURCES bench_convert.cpp LIBS PkgConfig::MAGICKXX)
else()
  message(STATUS "Magick++ not found: bench_convert is not built")
endif()
