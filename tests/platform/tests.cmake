bb_test(test_platform SOURCES platform/test_platform.cpp)
