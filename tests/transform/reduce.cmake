# The antialiased resize against its plain reference.
bb_test(test_reduce SOURCES transform/test_reduce.cpp LIBS PkgConfig::LUA)
