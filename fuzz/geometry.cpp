// CreateCrop rectangles, CreateResized / CreateUpScale sizes, rotations and
// flips of small images built from the input.
//
// Input: format, mode, width, height, padding, an operation and its
// arguments, then the pixels. The source is filled through the row locks;
// a result, when there is one, must have the geometry its operation
// promises and must read back whole. A crop must copy exactly the pixels
// inside its clamped rectangle.
#include <cstring>
#include <vector>

#include "bitmapbuffer/bitmapbuffer.h"
#include "fuzz_support.h"
#include "image/image_internal.h"

namespace bbFuzz {

namespace {

// The first input byte picks an entry by its index, and the geometry seeds store indices 0 to 4,
// so reordering the list changes what kept inputs mean. New entries at the end shift the modulo as
// well. The three cast values put format numbers of no named constant here through the same path.
const ImageFormat kFormats[] = {RGB, Gray, BW, RGB256, RGBA, GrayAlpha, ImageFormat(0), ImageFormat(4),
                                ImageFormat(7)};

// Smallest row that holds the pixels, before any padding. A 1-bit row rounds up to whole bytes:
// width 17 gives (17 + 7) / 8 = 3.
unsigned RowBytes(ImageFormat f, unsigned width)
{
    const unsigned bits = BitsPerPixel(f);
    return bits == 1 ? (width + 7) / 8 : width * (bits / 8);
}

void ReadWhole(const BitmapBuffer& image)
{
    // Locks at most one band of rows at a time, so 300 rows are read as 128, 128 and 44.
    for (unsigned y = 0; y < image.Height(); y += BAND_ROWS) {
        const unsigned n = image.Height() - y < BAND_ROWS ? image.Height() - y : BAND_ROWS;
        const unsigned char* rows = bbImage::LockRowsConst(image, y, n);
        if (!rows)
            Fail("a fresh result cannot be read");
        Touch(rows, size_t(n) * image.BytesPerRow());
        image.Unlock(rows);
    }
}

// Expects r as CreateCrop left it, already clamped, and not the rectangle that was asked for.
void CheckCrop(const BitmapBuffer& source, const RECT& r, const BitmapBuffer& result)
{
    // An inverted or empty side counts as 0: left 10 and right 4 must give a result of width 0,
    // not a wrapped unsigned number.
    const unsigned w = r.right > r.left ? unsigned(r.right - r.left) : 0;
    const unsigned h = r.bottom > r.top ? unsigned(r.bottom - r.top) : 0;
    // The widening to int64_t keeps the comparison signed; against an unsigned width, a right edge
    // of -1 would turn into a huge number.
    if (r.left < 0 || r.top < 0 || r.right > int64_t(source.Width()) || r.bottom > int64_t(source.Height()))
        Fail("the crop rectangle was not clamped to the image");
    if (result.Width() != w || result.Height() != h)
        Fail("the crop result does not have the clamped rectangle's size");
    const int bits = BitsPerPixel(source.Format());
    // A 1-bit crop may start in the middle of a byte, so its rows cannot be compared bytewise; for
    // those only the size is checked.
    if (bits < 8 || h == 0 || w == 0)
        return;
    const size_t pixel = size_t(bits / 8);
    for (unsigned y = 0; y < h; ++y) {
        const unsigned char* in = bbImage::LockRowsConst(source, unsigned(r.top) + y, 1);
        const unsigned char* out = bbImage::LockRowsConst(result, y, 1);
        if (!in || !out)
            Fail("crop rows cannot be read");
        const size_t from = size_t(r.left) * pixel;
        // Limits the comparison to what the source row still holds after the left edge. With
        // 3-byte pixels, left 4 and width 10, it starts at byte 12 and covers 30 bytes. The test
        // before the subtraction keeps it from wrapping.
        const size_t n = std::min(size_t(w) * pixel, source.BytesPerRow() > from ? source.BytesPerRow() - from : 0);
        if (std::memcmp(in + from, out, std::min(n, size_t(result.BytesPerRow()))) != 0)
            Fail("a cropped row differs from its source");
        source.Unlock(in);
        result.Unlock(out);
    }
}

}  // namespace

int FuzzGeometry(const uint8_t* data, size_t size)
{
    // Does nothing when entry.cpp has already called it, but a caller that runs this function
    // directly relies on it.
    InitOnce();
    Input in(data, size);
    const ImageFormat format = kFormats[in.U8() % (sizeof kFormats / sizeof kFormats[0])];
    const bool inMemory = in.Bool();
    const unsigned width = in.Range(0, 48);
    // Up to 300 rows reach into a third band; 0 is allowed for both sides.
    const unsigned height = in.Range(0, 300);
    const unsigned bpr = RowBytes(format, width) + in.U8() % 4;
    const uint8_t op = in.U8() % 8;
    // Declarators are evaluated in order, so a to d come off the input in that order. As arguments
    // of one call, their order would be unspecified.
    const uint32_t a = in.U32(), b = in.U32(), c = in.U32(), d = in.U32();
    const uint8_t flags = in.U8();

    kro_palette palette{};
    palette.count = 256;
    for (int i = 0; i < 256; ++i)
        for (int k = 0; k < 3; ++k)
            palette.colors[i][k] = uint8_t(i * (k + 3));
    BitmapBuffer* source = bbImage::NewImage(width, height, bpr, format, 96, 0, &palette, inMemory);
    if (!source)
        Fail("no source image");
    for (unsigned y = 0; y < height && bpr > 0; y += 64) {
        const unsigned n = height - y < 64 ? height - y : 64;
        unsigned char* rows = source->Lock(y, n);
        if (!rows)
            Fail("the source cannot be locked");
        // Fills the padding too. Once the input runs out, the remaining bytes stay as Lock handed
        // them over.
        in.Take(rows, size_t(n) * bpr);
        source->Unlock(rows);
    }

    using namespace bbTransformations;
    BitmapBuffer* result = nullptr;
    RECT rect{int32_t(a), int32_t(b), int32_t(c), int32_t(d)};
    if (flags & 1) {  // mostly a rectangle near the image, sometimes anything
        // Gives x from -16 to 63 and y from -50 to 349, so edges can fall outside the image on any
        // side or come in the wrong order.
        rect = RECT{int32_t(a % 80) - 16, int32_t(b % 400) - 50, int32_t(c % 80) - 16, int32_t(d % 400) - 50};
    }
    const uint32_t tw = a % 301, th = b % 301;
    switch (op) {
    case 0:
        result = CreateCrop(source, rect, nullptr);
        if (result)
            CheckCrop(*source, rect, *result);
        break;
    case 1:
        result = CreateResized(source, tw, th, resizeType(c % 4), (flags & 2) != 0, nullptr, (flags & 4) != 0);
        if (result && (result->Width() != tw || result->Height() != th))
            Fail("a resize result has the wrong size");
        break;
    case 2:
        result = CreateUpScale(source, tw, th, nullptr, (flags & 2) != 0, (flags & 4) != 0);
        if (result && (result->Width() != tw || result->Height() != th))
            Fail("an up-scale result has the wrong size");
        break;
    case 3: {
        static const double kAngles[] = {90, 180, 270, -90, 0, 360, 45, 13.5, -200, 1e-9, 1e9};
        // Flag bit 1 reads a as signed thousandths of a degree (45000 is 45.0); otherwise a picks
        // from the table.
        const double angle = (flags & 2) ? double(int32_t(a)) / 1000.0 : kAngles[a % 11];
        result = CreateRotated(source, angle, nullptr);
        break;
    }
    case 4:
        result = CreateFlipH(source, nullptr);
        if (result && (result->Width() != width || result->Height() != height))
            Fail("a flip changed the size");
        break;
    case 5:
        result = CreateFlipV(source, nullptr);
        if (result && (result->Width() != width || result->Height() != height))
            Fail("a flip changed the size");
        break;
    default: {  // a copy, the way the library copies
        // Operations 6 and 7 both end here. The copy goes out of scope before the source is
        // released, and result stays null.
        BitmapBuffer copy(source);
        ReadWhole(copy);
        break;
    }
    }
    // A null result is accepted from every operation; one that exists must read back whole.
    if (result) {
        ReadWhole(*result);
        bbPlatform::ReleaseImage(result);
    }
    bbPlatform::ReleaseImage(source);
    return 0;
}

}  // namespace bbFuzz
