bb_bench(bench_colormath SOURCES bench_colormath.cpp)
# The plain references of the tests (colormath/reference.h) check the output.
target_include_directories(bench_colormath PRIVATE ${PROJECT_SOURCE_DIR}/tests)
