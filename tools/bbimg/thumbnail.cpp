// Thumbnails. See thumbnail.h.
#include "thumbnail.h"

#include <algorithm>
#include <chrono>

#include "ops.h"
#include "single.h"

namespace bbimg {

// Reduces a picture to fit a geometry and saves it. WriteThumbnail asks ThumbnailSize for the
// target, resamples only if that differs from the source, and passes the result to SaveImage.
void ThumbnailSize(const Geometry& size, unsigned sourceWidth, unsigned sourceHeight, unsigned& width,
                   unsigned& height)
{
    size.For(sourceWidth, sourceHeight, width, height);
    if (size.kind == Geometry::Kind::Exact) {
        // Each side is cut alone: 300x900 for a 400x600 source gives 300x600.
        width = std::min(width, sourceWidth);
        height = std::min(height, sourceHeight);
    } else if (width > sourceWidth || height > sourceHeight) {
        // The aspect is kept, so one side over means no reduction at all.
        width = sourceWidth;
        height = sourceHeight;
    }
}

void WriteThumbnail(const BitmapBuffer& image, const std::string& path, const Geometry& size,
                    const WriteOptions& options, unsigned& width, unsigned& height, double* seconds)
{
    auto start = std::chrono::steady_clock::now();
    ThumbnailSize(size, image.Width(), image.Height(), width, height);
    Image reduced;
    // The trailing ! asks for exactly these sides, so the aspect is not applied again. An
    // unchanged size skips the resampler.
    if (width != image.Width() || height != image.Height())
        reduced = RunOp(image, MakeOp("resample", "custom:" + std::to_string(width) + "x" + std::to_string(height) + "!"));
    SaveImage(reduced ? *reduced : image, path, options);
    if (seconds)
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bbimg
