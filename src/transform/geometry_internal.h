// Internals shared by the geometry transformations (resize, rotation, flips,
// crop) and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/platform.h"
#include "bitmapbuffer/progress.h"
#include "bitmapbuffer/transform_convert.h"
#include "platform/cpu.h"

namespace bbGeometry {

// The largest result a resize or a reduction makes: 400,000,000 pixels,
// 40,000 a side. The pixel limit is defined on the unsigned 32-bit
// product; a product that wraps has a side above 40,000 and is refused by
// that test.
inline bool ResizeTooLarge(uint32_t width, uint32_t height)
{
    constexpr uint32_t kMaxPixels = 400000000u;
    constexpr uint32_t kMaxSide = 40000u;
    const uint32_t pixels = width * height;
    return pixels > kMaxPixels || width > kMaxSide || height > kMaxSide;
}

// v truncated toward zero, held to int's range (NaN gives its minimum).
inline int TruncToInt(double v)
{
    if (!(v > double(std::numeric_limits<int>::min())))
        return std::numeric_limits<int>::min();
    if (v >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(v);
}

// Walks an image in tiles in one of eight orders:
//   0 rows left to right, top to bottom     4 rows left to right, bottom to top
//   1 columns top to bottom, left to right  5 columns bottom to top, left to right
//   2 columns top to bottom, right to left  6 columns bottom to top, right to left
//   3 rows right to left, top to bottom     7 rows right to left, bottom to top
// A walk that starts at the right (bottom) edge puts its first tile flush
// with that edge, so the partial tile, if any, falls at the opposite edge.
// Mirrored and turned walks of two images of matching sizes therefore visit
// corresponding tiles of the same size in step.
struct TileWalker {
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    int order = 0;
    uint32_t x = 0;       // top-left pixel of the current tile
    uint32_t y = 0;
    uint32_t width = 0;   // current tile, cut by the image edge
    uint32_t height = 0;

    TileWalker() = default;
    TileWalker(uint32_t w, uint32_t h, uint32_t tile, int walkOrder)
        : imageWidth(w), imageHeight(h), tileWidth(tile), tileHeight(tile), order(walkOrder) {}

    // Puts the walker on its first tile; false when the image is empty.
    bool First();
    // Moves to the next tile; false after the last one.
    bool Next();

private:
    bool Columns() const { return order == 1 || order == 2 || order == 5 || order == 6; }
    bool FromRight() const { return order == 2 || order == 3 || order == 6 || order == 7; }
    bool FromBottom() const { return order >= 4; }
    void StartX();
    void StartY();
    bool StepX();
    bool StepY();
};

// The tile side used by right-angle rotations and flips for an image whose
// longer side is `longSide` pixels: 2,000 when the available physical memory
// exceeds longSide x 4,000 bytes, else 500 when it exceeds longSide x 1,000,
// else 0 (not enough memory).
unsigned TileSizeFor(unsigned longSide);

// The tiled copy behind the right-angle rotations and the flips.
enum class TiledOp { Rotate90, Rotate180, RotateMinus90, FlipH, FlipV };
BitmapBuffer* TiledCopy(const BitmapBuffer& source, TiledOp op, progress_callback* progress);

// Rotation by any angle `r` (degrees, already reduced to -180..180).
BitmapBuffer* RotateAny(const BitmapBuffer& source, double r, progress_callback* progress);

// Bytes a row needs for `width` pixels of `bitsPerPixel` bits, rounded up.
inline size_t RowBytes(unsigned width, int bitsPerPixel)
{
    return (size_t(width) * unsigned(bitsPerPixel) + 7) / 8;
}

// True when every row of `image` holds its width of pixels, so kernels may
// address any pixel of a locked row. A host may construct an image with
// fewer bytes per row than its width needs; such images are refused.
inline bool RowsHoldPixels(const BitmapBuffer& image)
{
    return image.BytesPerRow() >= RowBytes(image.Width(), BitsPerPixel(image.Format()));
}

// Whether the vector kernels of resize, the free rotation and the flips may
// run: the processor-feature module's answer.
inline bool UseAvx2() { return bbPlatform::VectorKernels(bbPlatform::CpuFeature::Avx2); }
inline bool UseSsse3() { return bbPlatform::VectorKernels(bbPlatform::CpuFeature::Ssse3); }

#if defined(BB_TEST_HOOKS)
// Test builds only: a tile side to use instead of 2,000 and 500 (0: the
// real sizes), and a figure of available physical memory to use instead of
// the system's (negative: the system's).
void SetTileSizeForTests(unsigned side);
void SetAvailableMemoryForTests(long long bytes);
// Test builds only: the bytes the quarter turns may keep of source bands
// for later tile columns instead of 32 MiB (negative: the real figure).
void SetStashBytesForTests(long long bytes);
// Test builds only: the free rotation's strip width in pixels (a multiple
// of 8; 0: the real width), the size of a store-mode source up to which it
// reads the source whole (negative: 32 MiB) and the bytes of its tile
// cache (negative: 64 MiB).
void SetRotationTilesForTests(unsigned stripWidth, long long wholeBytes, long long cacheBytes);
// The tiles the last re-tiled free rotation read (each read decompresses
// one) and the tiles it had; zeros when it read its source whole.
struct TileReadsForTests {
    size_t reads = 0, tiles = 0;
};
TileReadsForTests LastTileReadsForTests();
// Test builds only: false makes resize, the free rotation and the flips use
// their plain loops where they would use vector ones, so both forms can be
// compared with the reference.
inline void SetVectorKernelsForTests(bool enabled) { bbPlatform::SetVectorKernelsForTests(enabled); }
inline bool VectorKernelsForTests() { return bbPlatform::VectorKernelsForTests(); }
#endif

// The format rule the resizing entry points share: Gray and RGB images go
// to `method` as they are; BW and RGB256 go through Gray or RGB and their
// result is converted back (always into the store, as the conversions
// make it); any other format is refused. `method` takes the image to work
// on and returns the result or null.
template <class Method>
BitmapBuffer* ThroughWorkingFormat(const BitmapBuffer& source, Method method)
{
    const ImageFormat format = source.Format();
    if (format == Gray || format == RGB)
        return method(source);
    if (format != BW && format != RGB256) {
        ReportError("##err_unsupported_image_format##", "Only RGB, Gray, BW and RGB256 images is allowed.");
        return nullptr;
    }
    BitmapBuffer* working = format == BW ? bbTransformations::CreateGray(&source, nullptr)
                                         : bbTransformations::CreateRGB(&source, nullptr);
    if (!working) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
    BitmapBuffer* result = method(*working);
    bbPlatform::ReleaseImage(working);
    if (!result)
        return nullptr;
    BitmapBuffer* back = format == BW ? bbTransformations::CreateBW(result, nullptr)
                                      : bbTransformations::CreatePalette(result, nullptr);
    bbPlatform::ReleaseImage(result);
    return back;
}

}  // namespace bbGeometry
