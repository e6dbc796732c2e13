bb_test(test_reporter SOURCES diagnostics/test_reporter.cpp)
bb_test(test_internal_errors SOURCES diagnostics/test_internal_errors.cpp LIBS OpenMP::OpenMP_CXX)
