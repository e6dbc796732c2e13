# Resize, rotation by right angles and by any angle, flips and crop.
bb_area(NAME bb_geometry
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/resize.cpp        # CreateResized
    ${CMAKE_CURRENT_LIST_DIR}/flip_rotate.cpp   # tile walker, right-angle rotations, flips, CreateRotated
    ${CMAKE_CURRENT_LIST_DIR}/rotate_any.cpp    # rotation by any other angle
    ${CMAKE_CURRENT_LIST_DIR}/crop.cpp          # CreateCrop
  AREAS bb_image bb_progress bb_convert bb_platform bb_diag
  LIBS OpenMP::OpenMP_CXX)
