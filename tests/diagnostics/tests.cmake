bb_test(test_reporter SOURCES diagnostics/test_reporter.cpp)
