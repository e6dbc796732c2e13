# The hand-over of images between processes and the preview JPEG.
set(handover_sources
  preview.cpp    # the preview maker, the JPEG encoder, PreviewFile, SetPreview
  handover.cpp   # Detach, Attach, the description file, moving and copying trees
)
# Until the resampler's area exists the preview has only its direct path.
set(handover_areas bb_image bb_convert bb_platform bb_diag)
if(TARGET bb_resample_obj)
  list(APPEND handover_areas bb_resample)
  set(handover_scaling 1)
else()
  set(handover_scaling 0)
endif()
bb_area(NAME bb_handover SOURCES ${handover_sources} AREAS ${handover_areas} LIBS JPEG::JPEG)
foreach(t bb_handover_obj bb_handover)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE BB_PREVIEW_SCALING=${handover_scaling})
  endif()
endforeach()
