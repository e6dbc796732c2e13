bb_bench(bench_image SOURCES bench_image.cpp LIBS PkgConfig::LZ4)
