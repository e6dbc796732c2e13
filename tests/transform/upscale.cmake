bb_test(test_upscale NOSIMD SOURCES transform/test_upscale.cpp transform/upscale_reference.cpp LIBS PkgConfig::LUA)
