# bbimg run against its parts: decode, the library's transformations and
# encode measured separately in the same run.
if(TARGET bbimg)
  bb_bench(bench_bbimg SOURCES bench_bbimg.cpp LIBS JPEG::JPEG OpenMP::OpenMP_CXX)
  target_compile_definitions(bench_bbimg PRIVATE BBIMG_PATH="$<TARGET_FILE:bbimg>")
  add_dependencies(bench_bbimg bbimg)

  # Copying a PNG with and without alpha through bbimg (BBIMG: another bbimg).
  bb_bench(bench_bbimg_alpha SOURCES bench_bbimg_alpha.cpp LIBS PNG::PNG)
  target_compile_definitions(bench_bbimg_alpha PRIVATE BBIMG_PATH="$<TARGET_FILE:bbimg>")
  add_dependencies(bench_bbimg_alpha bbimg)
endif()
