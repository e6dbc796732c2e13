# The hand-over of images between processes and the preview JPEG.
set(handover_sources
  preview.cpp    # the preview maker, the JPEG encoder, PreviewFile, SetPreview
  handover.cpp   # Detach, Attach: when a store is handed over or adopted
)
bb_area(NAME bb_handover SOURCES ${handover_sources}
        AREAS bb_image bb_store bb_convert bb_resample bb_platform bb_diag LIBS JPEG::JPEG)
