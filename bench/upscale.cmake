# Quality up-scaling against cv::resize INTER_CUBIC, and its peak memory in store mode.
bb_bench(bench_upscale
  SOURCES bench_upscale.cpp ${PROJECT_SOURCE_DIR}/tests/transform/upscale_reference.cpp
  AREAS bb_upscale)
target_include_directories(bench_upscale PRIVATE ${PROJECT_SOURCE_DIR}/tests/transform)
