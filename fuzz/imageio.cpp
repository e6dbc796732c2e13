// bbimg's PNG, JPEG, PNM, TIFF and WebP readers.
//
// Input: one control byte (the format to force, or the file's own first
// bytes; the storage mode), then the file. A file that reads must give an
// image of the size its header states that reads back whole, and writing it
// as PNG and reading that again must give the same colours (PNG is lossless
// for every format bbimg writes to it). Files whose header asks for more
// than 16 million pixels are skipped: decoding them is slow, not unsafe.
#include <cstdio>
#include <cstring>
#include <exception>

#include "fuzz_support.h"
#include "imageio.h"
#include "store/TmpFile.h"

namespace bbFuzz {

namespace {

bool SameColours(const BitmapBuffer& a, const BitmapBuffer& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    for (unsigned y = 0; y < a.Height(); y += BAND_ROWS) {
        const unsigned n = a.Height() - y < BAND_ROWS ? a.Height() - y : BAND_ROWS;
        const unsigned char* ra = a.LockRGB(y, n);
        const unsigned char* rb = b.LockRGB(y, n);
        const bool same = ra && rb && std::memcmp(ra, rb, size_t(n) * a.Width() * 3) == 0;
        a.Unlock(ra);
        b.Unlock(rb);
        if (!same)
            return false;
    }
    return true;
}

}  // namespace

int FuzzImageIo(const uint8_t* data, size_t size)
{
    InitOnce();
    Input in(data, size);
    const uint8_t control = in.U8();
    // Bits 0, 1 and 3 pick the format; bit 2 the storage mode.
    static const bbimg::FileFormat kForced[] = {bbimg::FileFormat::Auto, bbimg::FileFormat::PNG,
                                                bbimg::FileFormat::JPEG, bbimg::FileFormat::PNM,
                                                bbimg::FileFormat::TIFF, bbimg::FileFormat::WebP,
                                                bbimg::FileFormat::Auto, bbimg::FileFormat::TIFF};
    const bbimg::FileFormat forced = kForced[(control & 3) | ((control & 8) >> 1)];
    const int inMemory = (control & 4) ? 1 : 0;
    const std::string path = ScratchDirectory() + "/input";
    const std::string again = ScratchDirectory() + "/again.png";
    if (!WriteFile(path, in.Here(), in.Left()))
        Fail("cannot write the input file");
    try {
        const bbimg::FileHeader header = bbimg::ReadHeader(path, forced);
        if ((unsigned long long)header.width * header.height > 16ull * 1024 * 1024)
            return 0;
        bbimg::Image image = bbimg::ReadImage(path, forced, inMemory);
        if (!image)
            return 0;
        if (image->Width() != header.width || image->Height() != header.height)
            Fail("the image does not have the size its header gives");
        if (BitsPerPixel(image->Format()) != 0 && image->Width() > 0 && image->Height() > 0) {
            bbimg::WriteOptions png;
            png.format = bbimg::FileFormat::PNG;
            bbimg::WriteImage(*image, again, png);
            bbimg::Image back = bbimg::ReadImage(again, bbimg::FileFormat::PNG, 1);
            if (!back || !SameColours(*image, *back))
                Fail("a PNG round trip changed the colours");
        }
    } catch (const bbimg::Failure&) {
        // A refused file: what most inputs get.
    }
    std::remove(path.c_str());
    std::remove(again.c_str());
    return 0;
}

}  // namespace bbFuzz
