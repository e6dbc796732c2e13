# The hand-over of images between processes and the preview JPEG.
set(handover_sources
  preview.cpp    # the preview maker, the JPEG encoder, PreviewFile, SetPreview
  handover.cpp   # Detach, Attach, the description file, moving and copying trees
)
bb_area(NAME bb_handover SOURCES ${handover_sources}
        AREAS bb_image bb_convert bb_resample bb_platform bb_diag LIBS JPEG::JPEG)
