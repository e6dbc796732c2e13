bb_test(test_convert NOSIMD SOURCES transform/test_convert.cpp)
# The palette engine's plain references (colormath/reference.h) serve here too.
target_include_directories(test_convert PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
