bb_bench(bench_progress SOURCES bench_progress.cpp AREAS bb_progress)
