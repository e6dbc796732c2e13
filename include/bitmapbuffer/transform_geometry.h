// Geometry transformations: resize, rotation, flips and crop.
//
// Each function leaves its source untouched and returns a new image that the
// caller owns (release it with bbPlatform::ReleaseImage), or null when it
// failed (reported through ReportError) or was cancelled (not reported).
// `progress` may be null: no progress reports and no cancel polls.
#pragma once

#include <cstdint>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/export.h"
#include "bitmapbuffer/progress.h"
#include "bitmapbuffer/types.h"

namespace bbTransformations {

enum resizeType : int32_t {
    rtNearest = 0,          // nearest neighbour by exact integer stepping, sequential
    rtBilinear = 1,         // 8-bit fractions, 16.16 weights, eight strips
    rtBilinearCorners = 2   // floating point, corner pixels onto corner pixels
};

// A new image of `width` x `height` resampled from `source` by `type`.
// Gray and RGB are resampled as they are; BW and RGB256 go through Gray or
// RGB and come back as BW, or as RGB256 with the fixed palette (those
// results always live in the band store). Otherwise the result is in memory
// when `inMemory` is true. `parallel` lets the two bilinear methods use
// OpenMP workers; the bytes are the same either way. Refused:
// width x height above 400,000,000 or a side above 40,000
// ("##err_image_too_large##"); for the bilinear methods a side below 8
// ("##err_image_too_small##"); other formats
// ("##err_unsupported_image_format##"); a `type` outside 0..2 (no report).
BB_API BitmapBuffer* CreateResized(const BitmapBuffer* source, uint32_t width, uint32_t height,
                                   resizeType type, bool parallel, progress_callback* progress,
                                   bool inMemory);

// Turns `source` clockwise by `angle` degrees (rows running downwards).
// After reduction to -180..180, exactly 90, 180 and -90 are copied tile by
// tile without loss (RGB, Gray, BW, RGB256); any other angle is resampled
// about the centre into a frame of the source's size (width and height
// exchanged from 45 to 135 degrees either way), with white outside the
// turned picture. The result lives in the band store.
BB_API BitmapBuffer* CreateRotated(const BitmapBuffer* source, double angle, progress_callback* progress);

// Mirror left to right / top to bottom (RGB, Gray, BW, RGB256). The result
// lives in the band store and keeps the source's palette.
BB_API BitmapBuffer* CreateFlipH(const BitmapBuffer* source, progress_callback* progress);
BB_API BitmapBuffer* CreateFlipV(const BitmapBuffer* source, progress_callback* progress);

// Copies the part of `source` inside `rect` (right and bottom exclusive).
// The rectangle is first clamped to the image and the clamped edges are
// written back into `rect`. A rectangle with no area after clamping (equal
// or crossed edges) gives an empty image. `progress` is not used.
BB_API BitmapBuffer* CreateCrop(const BitmapBuffer* source, RECT& rect, progress_callback* progress);

}  // namespace bbTransformations
