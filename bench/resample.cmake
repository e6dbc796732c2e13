# The band-streaming resampler against memcpy and cv::resize, and against a
# plain transcription of the custom method's formula.
bb_bench(bench_resample SOURCES bench_resample.cpp)
