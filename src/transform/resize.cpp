// CreateResized: the entry, the format round trip and the checks every
// method makes before it allocates anything.
//
// The pixel work is done on Gray and RGB only; BW and RGB256 sources travel
// through Gray or RGB and back. The methods live beside this file:
// resize_nearest.cpp (rtNearest), resize_fixed.cpp (rtBilinear) and
// resize_corners.cpp (rtBilinearCorners); the two bilinear methods share one
// driver (bilinear_driver.h). Every method reads and writes rows through
// the row readers and writers (image/rows.h), never the band height.
#include <limits>
#include <new>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_convert.h"
#include "bitmapbuffer/transform_geometry.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "transform/geometry_internal.h"
#include "transform/resize_internal.h"

namespace {

using bbTransformations::resizeType;

constexpr uint32_t kMinBilinearSide = 8u;

// The resized image, before any conversion back: the working format, packed
// rows, the resolution that keeps the physical width.
BitmapBuffer* NewResult(const BitmapBuffer& source, uint32_t width, uint32_t height, unsigned bpp,
                        bool inMemory)
{
    // An empty source has no width to keep; its resolution is kept as it is.
    const int resolution = source.Width() == 0
                               ? source.Resolution()
                               : bbGeometry::TruncToInt(double(width) * double(source.Resolution()) / double(source.Width()));
    BitmapBuffer* result = bbImage::NewImage(width, height, width * bpp, source.Format(), resolution, 0,
                                             static_cast<const kro_palette*>(nullptr), inMemory);
    if (result && !bbImage::HasPixels(*result)) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}

// The checks every method makes before it allocates anything. Returns the
// bytes per pixel of the working format, or 0 when the call is refused (and
// reported).
unsigned CheckMethod(const BitmapBuffer& source, uint32_t width, uint32_t height, bool bilinear)
{
    if (source.Format() != Gray && source.Format() != RGB) {
        ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
        return 0;
    }
    if (bbGeometry::ResizeTooLarge(width, height)) {
        ReportError("##err_image_too_large##", nullptr);
        return 0;
    }
    if (bilinear && (width < kMinBilinearSide || height < kMinBilinearSide)) {
        ReportError("##err_image_too_small##", nullptr);
        return 0;
    }
    const unsigned bpp = source.Format() == RGB ? 3 : 1;
    // Nothing can be sampled from an empty source, and rows shorter than
    // the width would be read past their end.
    if (width != 0 && height != 0 && (source.Width() == 0 || source.Height() == 0)) {
        ReportError("##err_image_too_small##", nullptr);
        return 0;
    }
    if (!bbGeometry::RowsHoldPixels(source)) {
        ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
        return 0;
    }
    return bpp;
}

// Checks the call, makes the result and lets the method fill its rows; the
// partial result of a method that stopped is destroyed.
BitmapBuffer* ResizeWith(const BitmapBuffer& source, uint32_t width, uint32_t height, resizeType type,
                         bool parallel, progress_callback* progress, bool inMemory)
{
    const bool bilinear = type != bbTransformations::rtNearest;
    const unsigned bpp = CheckMethod(source, width, height, bilinear);
    if (!bpp)
        return nullptr;
    BitmapBuffer* result = NewResult(source, width, height, bpp, inMemory);
    if (!result)
        return nullptr;
    bool ok = true;
    if (type == bbTransformations::rtNearest)
        ok = bbResize::NearestRows(source, *result, progress);
    else if (type == bbTransformations::rtBilinear)
        ok = bbResize::FixedBilinear(source, *result, parallel, progress);
    else
        ok = bbResize::CornerBilinear(source, *result, parallel, progress);
    if (!ok) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}

BitmapBuffer* RunMethod(const BitmapBuffer& working, uint32_t width, uint32_t height, resizeType type,
                        bool parallel, progress_callback* progress, bool inMemory)
{
    switch (type) {
    case bbTransformations::rtNearest:
    case bbTransformations::rtBilinear:
    case bbTransformations::rtBilinearCorners:
        return ResizeWith(working, width, height, type, parallel, progress, inMemory);
    }
    return nullptr;
}

}  // namespace

namespace bbTransformations {

BitmapBuffer* CreateResized(const BitmapBuffer* source, uint32_t width, uint32_t height, resizeType type,
                            bool parallel, progress_callback* progress, bool inMemory)
{
    try {
        if (!source)
            return nullptr;
        return bbGeometry::ThroughWorkingFormat(*source, [&](const BitmapBuffer& image) {
            return RunMethod(image, width, height, type, parallel, progress, inMemory);
        });
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

}  // namespace bbTransformations
