bb_test(test_colormath NOSIMD SOURCES colormath/test_colormath.cpp colormath/test_convertor.cpp)
