# Quality up-scaling: the streaming engine, its contrast filter and the
# plain and edge-directed row interpolators.
bb_area(NAME bb_upscale
  SOURCES upscale.cpp edge_rows.cpp
  AREAS bb_image bb_progress bb_platform bb_diag)
