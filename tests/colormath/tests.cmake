bb_test(test_colormath SOURCES colormath/test_colormath.cpp colormath/test_convertor.cpp)
