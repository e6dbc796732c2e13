# Resize, rotation by right angles and by any angle, flips and crop.
bb_area(NAME bb_geometry
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/resize.cpp          # CreateResized: entry and checks
    ${CMAKE_CURRENT_LIST_DIR}/resize_nearest.cpp  # rtNearest
    ${CMAKE_CURRENT_LIST_DIR}/resize_fixed.cpp    # rtBilinear: eight strips, fixed point
    ${CMAKE_CURRENT_LIST_DIR}/resize_corners.cpp  # rtBilinearCorners: floating point, corner to corner
    ${CMAKE_CURRENT_LIST_DIR}/row_runs.cpp        # row scheduling of the bilinear driver
    ${CMAKE_CURRENT_LIST_DIR}/flip_rotate.cpp   # tile walker, right-angle rotations, flips, CreateRotated
    ${CMAKE_CURRENT_LIST_DIR}/rotate_any.cpp    # rotation by any other angle
    ${CMAKE_CURRENT_LIST_DIR}/crop.cpp          # CreateCrop
  AREAS bb_image bb_progress bb_convert bb_platform bb_diag
  LIBS OpenMP::OpenMP_CXX)
