# Quality up-scaling: the streaming engine, its contrast filter and the
# plain and edge-directed row interpolators.
bb_area(NAME bb_upscale
  SOURCES
    upscale.cpp         # CreateUpScale: checks, band-by-band streaming
    upscale_engine.cpp  # the engine: mapping, plain rows, windows, feed
    upscale_filter.cpp  # the local-contrast filter
    edge_rows.cpp       # the edge-directed row interpolator
  AREAS bb_image bb_progress bb_platform bb_diag)
