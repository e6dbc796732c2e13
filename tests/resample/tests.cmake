bb_test(test_resample NOSIMD SOURCES resample/test_resample.cpp resample/test_resample_methods.cpp)
