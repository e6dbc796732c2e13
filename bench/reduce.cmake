# The antialiased resize against OpenCV's INTER_AREA and INTER_LANCZOS4, and
# the whole bbimg process against `vips resize`, with the quality of both on
# photographs.
if(TARGET bbimg)
  bb_bench(bench_reduce SOURCES bench_reduce.cpp LIBS JPEG::JPEG PNG::PNG OpenMP::OpenMP_CXX)
  target_compile_definitions(bench_reduce PRIVATE BBIMG_PATH="$<TARGET_FILE:bbimg>")
  add_dependencies(bench_reduce bbimg)
endif()
