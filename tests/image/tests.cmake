bb_test(test_image SOURCES image/test_image.cpp image/test_store.cpp image/test_locks.cpp)
