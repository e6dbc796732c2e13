# Resize, rotations and flips against OpenCV and memcpy; the 20000 x 20000
# store flip and quarter turn against libvips, with their peak memory.
bb_bench(bench_geometry SOURCES bench_geometry.cpp LIBS OpenMP::OpenMP_CXX)
bb_bench(bench_geometry_store SOURCES bench_geometry_store.cpp)
