bb_test(test_debuglog SOURCES diagnostics/test_debuglog.cpp)
