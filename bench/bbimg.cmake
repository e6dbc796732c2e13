# bbimg run against its parts: decode, the library's transformations and
# encode measured separately in the same run.
if(TARGET bbimg)
  bb_bench(bench_bbimg SOURCES bench_bbimg.cpp LIBS JPEG::JPEG OpenMP::OpenMP_CXX)
  target_compile_definitions(bench_bbimg PRIVATE BBIMG_PATH="$<TARGET_FILE:bbimg>")
  add_dependencies(bench_bbimg bbimg)

  # Peak memory of whole bbimg processes on 100000 x 2000 and 2000 x 100000 TIFF and PNG pictures.
  bb_bench(bench_bbimg_formats SOURCES bench_bbimg_formats.cpp LIBS TIFF::TIFF)
  target_compile_definitions(bench_bbimg_formats PRIVATE BBIMG_PATH="$<TARGET_FILE:bbimg>")
  add_dependencies(bench_bbimg_formats bbimg)

  # Copying a PNG with and without alpha through bbimg (BBIMG: another bbimg).
  bb_bench(bench_bbimg_alpha SOURCES bench_bbimg_alpha.cpp LIBS PNG::PNG)
  target_compile_definitions(bench_bbimg_alpha PRIVATE BBIMG_PATH="$<TARGET_FILE:bbimg>")
  add_dependencies(bench_bbimg_alpha bbimg)
endif()
