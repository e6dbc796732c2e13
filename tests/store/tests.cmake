# The band store linked on its own areas: a store that called the image
# would not link.
add_executable(test_store_alone store/test_store_alone.cpp)
target_link_libraries(test_store_alone PRIVATE bb_store GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_store_alone DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 600)
