# End-to-end tests of bbimg: they run the built program as a separate
# process on files written here with libpng and libjpeg, decode its outputs
# independently and compare them with the library called directly.
bb_test(test_bbimg_e2e
  SOURCES bbimg/test_e2e.cpp bbimg/test_formats.cpp bbimg/e2e_support.cpp
  LIBS PNG::PNG JPEG::JPEG TIFF::TIFF PkgConfig::WEBP
  LABELS e2e)
target_compile_definitions(test_bbimg_e2e PRIVATE BBIMG_PATH="$<TARGET_FILE:bbimg>" BB_EXPECTED_VERSION="${PROJECT_VERSION}")
add_dependencies(test_bbimg_e2e bbimg)

# The TIFF writer's BigTIFF decision, called in process (bbimg's image-file
# code comes with the fuzz harness library).
include(${PROJECT_SOURCE_DIR}/fuzz/harness.cmake)
bb_test(test_bbimg_tiff_size SOURCES bbimg/test_tiff_size.cpp LIBS bb_fuzz_harness)

# Whole pictures through bbimg: alpha planes, palettes and ICC profiles
# through every step, the hand-over's side file and its sweep.
bb_test(test_bbimg_pictures
  SOURCES bbimg/test_pictures.cpp bbimg/e2e_support.cpp
  LIBS PNG::PNG JPEG::JPEG TIFF::TIFF
  LABELS e2e)
target_compile_definitions(test_bbimg_pictures PRIVATE BBIMG_PATH="$<TARGET_FILE:bbimg>")
add_dependencies(test_bbimg_pictures bbimg)
