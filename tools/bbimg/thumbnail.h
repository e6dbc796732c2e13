// Thumbnails (`bbimg preview`, the `--preview` step of `run`): the image
// reduced to fit a geometry, never enlarged, by the band resampler's
// custom method (the filter of the library's own preview, streamed in
// bands so a picture larger than memory needs little of it).
#pragma once

#include <string>

#include "arguments.h"
#include "imageio.h"

namespace bbimg {

// The geometry a thumbnail fits when none is given.
constexpr const char* kThumbnailSize = "1024x1024";

// The thumbnail's size for a source: `size` applied, then cut down so that
// neither side exceeds the source's (an exact WxH! side by side, the
// others keeping the aspect).
void ThumbnailSize(const Geometry& size, unsigned sourceWidth, unsigned sourceHeight, unsigned& width,
                   unsigned& height);

// Makes the thumbnail of `image` and writes it to `path` (checked before
// with CheckOutput). Returns its size in `width` and `height`.
void WriteThumbnail(const BitmapBuffer& image, const std::string& path, const Geometry& size,
                    const WriteOptions& options, unsigned& width, unsigned& height, double* seconds = nullptr);

}  // namespace bbimg
