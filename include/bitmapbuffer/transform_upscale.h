// Quality up-scaling of Gray and RGB images.
#pragma once

#include <cstdint>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/export.h"
#include "bitmapbuffer/progress.h"
#include "bitmapbuffer/types.h"

namespace bbTransformations {

// Scales a Gray or RGB `source` to `width` x `height` pixels (usually an
// enlargement) with the library's own quality method: a plain bilinear row
// interpolator, or with `edgeDirected` one that follows the local direction
// of edges, followed, when the image grows in either direction, by a
// local-contrast filter that keeps enlarged edges crisp. The source is read
// band by band and never held whole.
//
// The result has the source's format, bytes per row = width x bytes per
// pixel, the resolution scaled by width / source width, and is held in
// memory or in a temporary store as `inMemory` says. The caller owns it
// (release with bbPlatform::ReleaseImage).
//
// Null on failure, with a report: "##err_unsupported_image_format##" for
// other formats, "##err_image_too_small##" when the source or the target is
// below 2 pixels in either direction, "##err_image_too_large##" when a side
// exceeds 4,194,304 pixels, "##err_no_memory##" / "##err_unknown##" when the
// engine cannot be set up. Null without a report when `progress` saw a
// cancel. Progress is reported after every second band of 128 source rows.
BB_API BitmapBuffer* CreateUpScale(const BitmapBuffer* source, uint32_t width, uint32_t height,
                                   progress_callback* progress, bool edgeDirected, bool inMemory);

}  // namespace bbTransformations
