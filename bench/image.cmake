bb_bench(bench_image SOURCES bench_image.cpp AREAS bb_image LIBS PkgConfig::LZ4)
