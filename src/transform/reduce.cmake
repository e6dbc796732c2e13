# Antialiased resize: area averaging and Lanczos-3 (CreateReduced).
bb_area(NAME bb_reduce
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/reduce.cpp          # CreateReduced: checks, formats, the banded row loop
    ${CMAKE_CURRENT_LIST_DIR}/reduce_kernels.cpp  # filter tables, vertical and horizontal passes
  AREAS bb_image bb_progress bb_convert bb_geometry bb_platform bb_diag
  LIBS OpenMP::OpenMP_CXX)
