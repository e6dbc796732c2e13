// Antialiased resize: area averaging and Lanczos-3, beside CreateResized.
#pragma once

#include <cstdint>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/export.h"
#include "bitmapbuffer/progress.h"
#include "bitmapbuffer/types.h"

namespace bbTransformations {

enum reduceType : int32_t {
    rdArea = 0,      // each result pixel is the mean of the source area it covers (exact box weights)
    rdLanczos3 = 1   // separable Lanczos-3, widened by the reduction factor, edges clamped
};

// A new image of `width` x `height` filtered from `source` by `type`. Made
// for reductions (every source pixel counts, so fine detail does not alias),
// it enlarges as well. Both methods read the source in bands of rows, run on
// OpenMP workers when `parallel` is true and give the same bytes either way.
//
// Formats, limits and error keys are those of CreateResized: Gray and RGB
// are filtered as they are; BW and RGB256 go through Gray or RGB and come
// back as BW, or as RGB256 with the fixed palette (those results always live
// in the band store). Otherwise the result is in memory when `inMemory` is
// true. Refused: width x height above 400,000,000 or a side above 40,000
// ("##err_image_too_large##"); a non-empty target from an empty source
// ("##err_image_too_small##"); other formats
// ("##err_unsupported_image_format##"); a `type` outside 0..1 (no report).
// There is no lower limit: a width or height of 0 gives an empty image.
// The caller owns the result (release it with bbPlatform::ReleaseImage);
// null on failure (reported) or on a cancel seen by `progress` (not
// reported). `progress` may be null.
BB_API BitmapBuffer* CreateReduced(const BitmapBuffer* source, uint32_t width, uint32_t height,
                                   reduceType type, bool parallel, progress_callback* progress,
                                   bool inMemory);

}  // namespace bbTransformations
