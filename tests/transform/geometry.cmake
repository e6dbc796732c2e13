# Resize, rotations, flips and crop against plain references.
bb_test(test_geometry NOSIMD SOURCES
  transform/test_resize.cpp
  transform/test_flip_rotate.cpp
  transform/test_rotate_any.cpp
  transform/test_crop.cpp)
