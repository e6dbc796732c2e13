# Reliability: replay of the fuzz findings, fault injection, crash safety,
# thread stress and the soak test.
include(${PROJECT_SOURCE_DIR}/fuzz/harness.cmake)

bb_test(test_fuzz_regressions SOURCES reliability/test_regressions.cpp LIBS bb_fuzz_harness)
target_compile_definitions(test_fuzz_regressions PRIVATE BB_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")

bb_test(test_faults SOURCES reliability/test_faults.cpp)
bb_test(test_crash SOURCES reliability/test_crash.cpp)
bb_test(test_stress SOURCES reliability/test_stress.cpp)
bb_test(test_soak SOURCES reliability/test_soak.cpp)
