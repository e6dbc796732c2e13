bb_bench(bench_handover SOURCES bench_handover.cpp LIBS JPEG::JPEG)
