// The colour-format conversions: every conversion of every source format,
// from memory and from the band store, against plain references.
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "colormath/fixed_quads.h"
#include "colormath/reference.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "testsupport.h"
#include "transform/convert_internal.h"

namespace {

using bbColorTest::FixedQuads;

// Image owns a BitmapBuffer through this deleter, so an image goes back through ReleaseImage
// instead of delete. A null result is fine to hold, because unique_ptr does not call its deleter
// on null.
struct Release {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};
using Image = std::unique_ptr<BitmapBuffer, Release>;

class ConvertTest : public bbTest::TempFolderTest {};

// Bytes of one tightly packed row. One-bit rows round up to whole bytes: width 87 gives (87 + 7) /
// 8 = 11. The other formats take whole bytes per pixel, so RGB of width 87 gives 261.
unsigned RowBytes(ImageFormat format, unsigned width)
{
    const int bits = BitsPerPixel(format);
    return bits == 1 ? (width + 7) / 8 : width * unsigned(bits / 8);
}

// The 768 random bytes fill 256 entries of three channels, although count says 200. Random pixel
// bytes can therefore index past 200 and still find a defined colour, the same one in the
// reference and in the conversion.
kro_palette RandomPalette(uint32_t seed)
{
    kro_palette p{};
    p.count = 200;
    const std::vector<uint8_t> bytes = bbTest::RandomBytes(768, seed);
    std::memcpy(p.colors, bytes.data(), 768);
    return p;
}

// Makes an image at resolution 300 and fills it from `bytes`, which must hold no more than height
// rows of RowBytes. With no rows there is nothing to lock, so Lock is skipped.
Image Make(ImageFormat format, unsigned width, unsigned height, bool inMemory, const std::vector<uint8_t>& bytes,
           const kro_palette* palette = nullptr, int colorCount = 0)
{
    Image image(bbImage::NewImage(width, height, RowBytes(format, width), format, 300, colorCount, palette, inMemory));
    if (height > 0) {
        unsigned char* rows = image->Lock(0, height);
        EXPECT_NE(rows, nullptr);
        if (rows) {
            // Empty `bytes` means the caller cares about the shape alone; the rows then stay as
            // NewImage made them.
            if (!bytes.empty())
                std::memcpy(rows, bytes.data(), bytes.size());
            image->Unlock(rows);
        }
    }
    return image;
}

// Copies the rows out through Lock and unlocks before returning, so the vector stays valid after
// the image is changed or released. An image without rows gives an empty vector, and so does a
// failed lock, which also fails the test.
std::vector<uint8_t> Pixels(const BitmapBuffer& image)
{
    if (image.Height() == 0)
        return {};
    const unsigned char* rows = image.Lock(0, image.Height());
    EXPECT_NE(rows, nullptr);
    if (!rows)
        return {};
    std::vector<uint8_t> out(rows, rows + size_t(image.Height()) * image.BytesPerRow());
    image.Unlock(rows);
    return out;
}

// ---- plain references ----

unsigned Y(unsigned r, unsigned g, unsigned b) { return (77 * r + 150 * g + 29 * b + 128) / 256; }
// Blends a channel over white in integers. Dividing by 256 instead of 255 is part of the expected
// result: opaque white gives 255 * 255 / 256 = 254, and so does a fully transparent pixel of
// whatever colour.
unsigned OverWhite(unsigned c, unsigned a) { return (c * a + (255 - a) * 255) / 256; }

// The grey (rgb false) or colour view of stored rows.
std::vector<uint8_t> View(ImageFormat format, const kro_palette& palette, const std::vector<uint8_t>& stored,
                          unsigned width, unsigned height, bool rgb)
{
    // The stored rows are taken as tightly packed, with the stride RowBytes gives.
    const unsigned bpr = RowBytes(format, width);
    std::vector<uint8_t> out;
    for (unsigned y = 0; y < height; ++y) {
        const uint8_t* row = stored.data() + size_t(y) * bpr;
        for (unsigned x = 0; x < width; ++x) {
            unsigned c[3];
            switch (format) {
            case RGB:
                c[0] = row[3 * x], c[1] = row[3 * x + 1], c[2] = row[3 * x + 2];
                break;
            case Gray:
                c[0] = c[1] = c[2] = row[x];
                break;
            // The leftmost pixel is the highest bit and a set bit is white: x 10 is bit 5 of byte
            // 1.
            case BW:
                c[0] = c[1] = c[2] = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
                break;
            case RGB256:
                c[0] = palette.colors[row[x]][0], c[1] = palette.colors[row[x]][1], c[2] = palette.colors[row[x]][2];
                break;
            // The colour view blends each channel by itself. The grey view takes the luminance of
            // the unblended channels first and blends that once. Both steps truncate, so the order
            // matters: red 3 with alpha 255 gives Y = 1 and then 0, while blending first would
            // give 2 and then 1.
            case RGBA:
                for (int i = 0; i < 3; ++i)
                    c[i] = rgb ? OverWhite(row[4 * x + i], row[4 * x + 3]) : row[4 * x + i];
                if (!rgb)
                    c[0] = c[1] = c[2] = OverWhite(Y(c[0], c[1], c[2]), row[4 * x + 3]);
                break;
            case GrayAlpha:
                c[0] = c[1] = c[2] = OverWhite(row[2 * x], row[2 * x + 1]);
                break;
            default:
                ADD_FAILURE() << "no view of format " << format;
                return {};
            }
            if (rgb) {
                out.push_back(uint8_t(c[0]));
                out.push_back(uint8_t(c[1]));
                out.push_back(uint8_t(c[2]));
            } else {
                // These formats already hold their grey in c[0]. The weights in Y add up to 256,
                // so a pixel with three equal channels would come out of it unchanged anyway.
                const bool grey = format == Gray || format == BW || format == GrayAlpha || format == RGBA;
                out.push_back(uint8_t(grey ? c[0] : Y(c[0], c[1], c[2])));
            }
        }
    }
    return out;
}

// The Stucki dither exactly as described: three error rows shifted per row,
// two carries along it, black measured as 16 and white as 255.
std::vector<uint8_t> Dither(const std::vector<uint8_t>& grey, unsigned width, unsigned height)
{
    // e0 holds the error for the current row, e1 for the next and e2 for the one after that. At
    // the start of a row they move up by one and e2 is cleared to collect new shares.
    std::vector<int> e0(width), e1(width), e2(width);
    const unsigned bpr = (width + 7) / 8;
    std::vector<uint8_t> bits(size_t(bpr) * height, 0);
    for (unsigned y = 0; y < height; ++y) {
        e0 = e1;
        e1 = e2;
        std::fill(e2.begin(), e2.end(), 0);
        // c1 is the error for the next pixel and c2 the part already known for the pixel after it.
        // Both start at zero in each row, so nothing runs over from the end of one row into the
        // next.
        int c1 = 0, c2 = 0;
        for (unsigned x = 0; x < width; ++x) {
            int v = grey[size_t(y) * width + x] + e0[x] + c1;
            bool white = false;
            // Clamping comes before the error is measured, so an overshoot is dropped and not
            // passed on: 300 becomes 255 with error 0, and -20 becomes 16 with error 0. A value of
            // exactly 128 stays black here.
            if (v < 16)
                v = 16;
            else if (v > 255)
                v = 255, white = true;
            else if (v > 128)
                white = true;
            // This test includes 128 while the white test above does not, so 128 is the one value
            // written black with the error of white.
            const int e = v >= 128 ? v - 255 : v - 16;
            // The shares are 8, 4, 2 and 1 parts of 42. The product is formed first and the
            // division truncates toward zero, so an error of 110 gives 20, 10, 5 and 2. Rounding
            // differently would change later pixels.
            const int s8 = 4 * e / 21, s4 = 2 * e / 21, s2 = e / 21, s1 = e / 42;
            // c1 has to be set while c2 still holds the previous pixel's share; only then may c2
            // take this pixel's. Swapping the two lines would give the next pixel the wrong carry.
            c1 = s8 + c2;
            c2 = s4;
            const int share1[5] = {s2, s4, s8, s4, s2}, share2[5] = {s1, s2, s4, s2, s1};
            for (int d = -2; d <= 2; ++d) {
                const long xx = long(x) + d;
                // Shares that fall outside the row are dropped, not folded back onto the edge
                // pixels.
                if (xx < 0 || xx >= long(width))
                    continue;
                e1[size_t(xx)] += share1[d + 2];
                e2[size_t(xx)] += share2[d + 2];
            }
            if (white)
                bits[size_t(y) * bpr + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    return bits;
}

// The palette conversion of colour rows with the start errors of a convertor
// seeded at `seconds`.
std::vector<uint8_t> PaletteIndices(const std::vector<uint8_t>& rgb, unsigned width, unsigned height, unsigned seconds)
{
    // The reference reduces to the fixed palette, so its output bytes are indices into that
    // palette and not colours.
    std::vector<RGBQUAD> quads = FixedQuads();
    bbRef::Convertor ref(quads.data(), width);
    // Each of the three channels has width + 2 error cells, one beyond each end of the row, which
    // makes 3 * width + 6 values. The loop below deals them out channel by channel, with k = -1
    // taking the first value of its channel.
    const std::vector<int32_t> start = bbRef::StartErrors(seconds, 3 * size_t(width) + 6);
    for (int ch = 0; ch < 3; ++ch)
        for (long k = -1; k <= long(width); ++k)
            ref.E(ch, k) = start[size_t(ch) * (width + 2) + size_t(k + 1)];
    std::vector<uint8_t> out(size_t(width) * height);
    ref.Rows(height, rgb.data(), out.data(), true);
    return out;
}

// Turns a byte offset into a place for the failure message. With rows of 261 bytes and 3 bytes per
// pixel, offset 527 is y 2, byte 5 in the row, hence x 1, channel 2. Callers that pass 1 byte per
// pixel for packed or copied rows get a byte position as x.
std::string Where(long long at, unsigned rowBytes, unsigned bytesPerPixel)
{
    if (at < 0)
        return "nowhere";
    const long long y = at / rowBytes, inRow = at % rowBytes;
    return "x " + std::to_string(inRow / bytesPerPixel) + ", y " + std::to_string(y) + ", channel " +
           std::to_string(inRow % bytesPerPixel);
}

// The sizes are compared first because the byte comparison runs over want.size() bytes of both
// vectors. A failed ASSERT leaves this helper alone; the calling test goes on.
void ExpectBytes(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, unsigned rowBytes,
                 unsigned bytesPerPixel)
{
    ASSERT_EQ(want.size(), got.size());
    const long long at = bbTest::FirstDifference(want.data(), got.data(), want.size());
    EXPECT_EQ(at, -1) << "first difference at " << Where(at, rowBytes, bytesPerPixel) << ": expected "
                      << int(want[size_t(at < 0 ? 0 : at)]) << ", got " << int(got[size_t(at < 0 ? 0 : at)]);
}

// Six of these formats can be converted. The raw ones and NoLayout are here to check that they are
// refused with a null result.
const ImageFormat kAllFormats[] = {Raw32A, Raw32B, Raw32C, RGB, Raw24, Gray, BW, NoLayout, RGB256, RGBA, GrayAlpha};

// The rule the conversions are held to: sources with alpha convert to grey, colour and palette but
// not to BW, and formats outside the six listed convert to nothing.
bool Accepted(ImageFormat target, ImageFormat source)
{
    switch (source) {
    case RGB:
    case Gray:
    case BW:
    case RGB256:
        return true;
    case RGBA:
    case GrayAlpha:
        return target != BW;
    default:
        return false;
    }
}

using Conversion = BitmapBuffer* (*)(const BitmapBuffer*, progress_callback*);

// RGB is reached through the default case, so a target without a case of its own would also run
// CreateRGB.
Conversion For(ImageFormat target)
{
    switch (target) {
    case BW: return bbTransformations::CreateBW;
    case Gray: return bbTransformations::CreateGray;
    case RGB256: return bbTransformations::CreatePalette;
    default: return bbTransformations::CreateRGB;
    }
}

// Runs one conversion of every source format, in memory and in the store,
// and compares every result with its reference.
void CheckEverySource(ImageFormat target)
{
    const unsigned width = 87, height = 300;   // an odd width; bands of 128 / 100 and a short last one
    const kro_palette sourcePalette = RandomPalette(7);
    for (ImageFormat format : kAllFormats) {
        for (bool inMemory : {true, false}) {
            SCOPED_TRACE("source format " + std::to_string(format) + (inMemory ? " in memory" : " in the store"));
            // NoLayout gets a fixed row of 4 bytes, whatever the width, instead of a length from
            // RowBytes.
            const unsigned bpr = format == NoLayout ? 4 : RowBytes(format, width);
            const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(bpr) * height, 100 + format);
            // Every source carries the palette and the colour count 77, even formats that do not
            // use them. The checks for 0 and 256 below thus show that a conversion sets its own
            // values, and 77 in a palette copy shows that it was carried over.
            Image source(bbImage::NewImage(width, height, bpr, format, 300, 77, &sourcePalette, inMemory));
            unsigned char* rows = source->Lock(0, height);
            ASSERT_NE(rows, nullptr);
            std::memcpy(rows, bytes.data(), bytes.size());
            source->Unlock(rows);

            // The palette reference is seeded with a time in seconds, so the clock is read on both
            // sides of the conversion to know which seeds are possible.
            const unsigned before = unsigned(std::time(nullptr));
            Image result(For(target)(source.get(), nullptr));
            const unsigned after = unsigned(std::time(nullptr));
            if (!Accepted(target, format)) {
                EXPECT_EQ(result, nullptr);
                continue;
            }
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->Width(), width);
            EXPECT_EQ(result->Height(), height);
            EXPECT_EQ(result->Format(), target);
            EXPECT_EQ(result->Resolution(), 300);
            EXPECT_EQ(Pixels(*source), bytes) << "the source changed";
            const std::vector<uint8_t> got = Pixels(*result);

            // A source already in the target format is copied, so the result is compared with the
            // source's own bytes and no reference is computed.
            if (format == target) {
                // A copy: the source's mode, bytes and (for RGB256) palette.
                EXPECT_EQ(result->InMemory(), inMemory);
                EXPECT_EQ(result->BytesPerRow(), bpr);
                ExpectBytes(bytes, got, bpr, 1);
                if (target == RGB256) {
                    EXPECT_EQ(std::memcmp(&result->Palette(), &sourcePalette, sizeof sourcePalette), 0);
                    EXPECT_EQ(result->ColorCount(), 77);
                }
                continue;
            }
            // A real conversion puts its result in the store, even when the source is in memory; a
            // copy keeps the source's mode.
            EXPECT_FALSE(result->InMemory());
            EXPECT_EQ(result->BytesPerRow(), RowBytes(target, width));
            switch (target) {
            case Gray:
                ExpectBytes(View(format, sourcePalette, bytes, width, height, false), got, width, 1);
                EXPECT_EQ(result->ColorCount(), 0);
                EXPECT_EQ(result->Palette().count, 0);
                break;
            case RGB:
                ExpectBytes(View(format, sourcePalette, bytes, width, height, true), got, 3 * width, 3);
                EXPECT_EQ(result->ColorCount(), 0);
                break;
            // BW is checked as two steps, first the grey view of the source and then the dither of
            // it, so an error in either shows here.
            case BW:
                ExpectBytes(Dither(View(format, sourcePalette, bytes, width, height, false), width, height), got,
                            RowBytes(BW, width), 1);
                EXPECT_EQ(result->ColorCount(), 0);
                break;
            default: {
                const std::vector<uint8_t> rgb = View(format, sourcePalette, bytes, width, height, true);
                std::vector<uint8_t> want = PaletteIndices(rgb, width, height, before);
                // The clock may have moved on to the next second during the conversion. The second
                // seed is tried only then, so a real difference is not hidden by an extra attempt.
                if (want != got && after != before)
                    want = PaletteIndices(rgb, width, height, after);
                ExpectBytes(want, got, width, 1);
                kro_palette fixed;
                std::vector<RGBQUAD> quads(256);
                bbConvert::FixedPalette(quads.data(), fixed);
                // The whole struct is compared, so the entry count has to match as well as the 256
                // colours.
                EXPECT_EQ(std::memcmp(&result->Palette(), &fixed, sizeof fixed), 0);
                EXPECT_EQ(result->ColorCount(), 256);
                break;
            }
            }
        }
    }
}

}  // namespace

TEST_F(ConvertTest, CreateGrayOfEverySourceFormat) { CheckEverySource(Gray); }

// CreateGray of a tall store image reads each source band once, on one
// worker and on several, and gives the plain view's bytes on both.
TEST_F(ConvertTest, CreateGrayFromTheStoreDecompressesEachSourceBandOnce)
{
    // The height spans several bands, so four threads have work to share.
    const unsigned width = 53, height = 1100;
    const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(3) * width * height, 61);
    Image source = Make(RGB, width, height, false, bytes);
    ASSERT_TRUE(source);
    const std::vector<uint8_t> want = View(RGB, kro_palette{}, bytes, width, height, false);
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        // The counters are running totals, so the test takes the difference. The second reading
        // comes before Pixels locks the result, which keeps the checks' own reads out of the
        // count.
        const bbImage::SourceBandCounts before = bbImage::SourceBandCountsForTests();
        Image result(bbTransformations::CreateGray(source.get(), nullptr));
        const bbImage::SourceBandCounts after = bbImage::SourceBandCountsForTests();
        ASSERT_TRUE(result);
        // The number of bands rounded up, so a short last band counts as one. A band read again by
        // a second worker would push the difference above this.
        EXPECT_EQ(after.read - before.read, (height + BAND_ROWS - 1) / BAND_ROWS) << threads << " threads";
        ExpectBytes(want, Pixels(*result), width, 1);
    }
}
TEST_F(ConvertTest, CreateRGBOfEverySourceFormat) { CheckEverySource(RGB); }
TEST_F(ConvertTest, CreateBWOfEverySourceFormat) { CheckEverySource(BW); }
TEST_F(ConvertTest, CreatePaletteOfEverySourceFormat) { CheckEverySource(RGB256); }

TEST(FixedPalette, TwentyBlacksTheCubeAndTwentyGreysInBothForms)
{
    RGBQUAD quads[256];
    kro_palette palette;
    // Filling with a non-zero pattern first makes a black entry that was left unwritten show up,
    // where zeroed memory would pass.
    std::memset(&palette, 0xAA, sizeof palette);
    bbConvert::FixedPalette(quads, palette);
    EXPECT_EQ(palette.count, 256);
    // The greys are 255 * n / 21, truncated, for n from 1 to 20: n = 4 gives 48 and n = 7 gives
    // 85. Black and white would be n = 0 and n = 21 and are left out.
    const unsigned greys[20] = {12, 24, 36, 48, 60, 72, 85, 97, 109, 121, 133, 145, 157, 170, 182, 194, 206, 218, 230, 242};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r, g, b;
        if (i < 20) {
            r = g = b = 0;
        } else if (i < 236) {
            // The cube has six levels per channel in steps of 51. Entry 100 has n = 80 = 36 * 2 +
            // 6 * 1 + 2, hence green 102, red 51 and blue 102.
            const unsigned n = i - 20;   // 36 g + 6 r + b
            g = 51 * (n / 36), r = 51 * (n / 6 % 6), b = 51 * (n % 6);
        } else {
            r = g = b = greys[i - 236];
        }
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(palette.colors[i][0], r);
        EXPECT_EQ(palette.colors[i][1], g);
        EXPECT_EQ(palette.colors[i][2], b);
        EXPECT_EQ(quads[i].rgbRed, r);
        EXPECT_EQ(quads[i].rgbGreen, g);
        EXPECT_EQ(quads[i].rgbBlue, b);
        EXPECT_EQ(quads[i].rgbReserved, 0);
    }
    // A few entries spelt out: the order is blue fastest, then red, then green.
    EXPECT_EQ(palette.colors[21][2], 51);    // 20 + b 1
    EXPECT_EQ(palette.colors[26][0], 51);    // 20 + 6: r 1
    EXPECT_EQ(palette.colors[56][1], 51);    // 20 + 36: g 1
    EXPECT_EQ(palette.colors[235][0], 255);  // white
    EXPECT_EQ(palette.colors[235][1], 255);
    EXPECT_EQ(palette.colors[235][2], 255);
}

TEST_F(ConvertTest, DitherOfFlatBlackAndWhiteAndOfExactly128)
{
    struct Case {
        const char* name;
        unsigned width, height;
        uint8_t level;
        std::vector<uint8_t> firstRow;   // expected bytes of every row
    } cases[] = {
        // Black is raised to 16: no error, so every pixel stays black.
        {"black", 13, 5, 0, {0x00, 0x00}},
        // White: all bits set, the three spare low bits of the last byte clear.
        {"white", 13, 5, 255, {0xFF, 0xF8}},
        {"white, width 8", 8, 3, 255, {0xFF}},
    };
    for (const Case& c : cases) {
        for (bool inMemory : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (inMemory ? " in memory" : " in the store"));
            Image source = Make(Gray, c.width, c.height, inMemory, std::vector<uint8_t>(size_t(c.width) * c.height, c.level));
            Image bw(bbTransformations::CreateBW(source.get(), nullptr));
            ASSERT_NE(bw, nullptr);
            std::vector<uint8_t> want;
            for (unsigned y = 0; y < c.height; ++y)
                want.insert(want.end(), c.firstRow.begin(), c.firstRow.end());
            EXPECT_EQ(Pixels(*bw), want);
        }
    }
    // 128 with no incoming error is written black but passes on the error of
    // white, -127: 4 * -127 / 21 = -24 to the next pixel, which turns 150
    // into 126 (black; its error 110 then lifts 140 to 148, white). Had 128
    // passed on 128 - 16, the second pixel would have been white.
    Image source = Make(Gray, 3, 1, false, {128, 150, 140});
    Image bw(bbTransformations::CreateBW(source.get(), nullptr));
    ASSERT_NE(bw, nullptr);
    // 0x20 is the third pixel alone. Its carry is 20 from the second pixel less 12 from the first,
    // which makes the 8 that lifts 140 to 148.
    EXPECT_EQ(Pixels(*bw), std::vector<uint8_t>{0x20});
    // The same input goes through the reference, so the hand-worked case also checks Dither
    // itself.
    EXPECT_EQ(Pixels(*bw), Dither({128, 150, 140}, 3, 1));
}

TEST_F(ConvertTest, CopiesAreIndependentAndKeepTheirPalette)
{
    const kro_palette palette = RandomPalette(3);
    const std::vector<uint8_t> bytes = bbTest::RandomBytes(40 * 9, 4);
    // The palette's own count is 200 while the image's colour count is 256; the palette
    // comparisons below cover the former.
    Image source = Make(RGB256, 40, 9, false, bytes, &palette, 256);
    Image copy(bbTransformations::CreatePalette(source.get(), nullptr));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), source.get());
    EXPECT_EQ(std::memcmp(&copy->Palette(), &palette, sizeof palette), 0);
    // Writing to the copy and then reading the source shows that the two share no pixel storage.
    unsigned char* row = copy->Lock(0, 1);
    ASSERT_NE(row, nullptr);
    std::memset(row, 0, 40);
    copy->Unlock(row);
    EXPECT_EQ(Pixels(*source), bytes);
    // The copy keeps its own palette when the source goes.
    source.reset();
    EXPECT_EQ(std::memcmp(&copy->Palette(), &palette, sizeof palette), 0);
    // The zero written earlier is still there after the source was released, so the copy's pixels
    // do not depend on it either.
    EXPECT_EQ(Pixels(*copy)[0], 0);
}

TEST_F(ConvertTest, NullAndEmptySources)
{
    for (ImageFormat target : {BW, Gray, RGB256, RGB})
        EXPECT_EQ(For(target)(nullptr, nullptr), nullptr);
    // No rows, or no columns: an empty result of the right shape.
    for (ImageFormat target : {BW, Gray, RGB256, RGB}) {
        // With width 0 the five rows hold no bytes, yet Make still locks them and expects a
        // non-null pointer. With height 0 it does not lock at all.
        for (auto size : {std::pair<unsigned, unsigned>{0, 5}, {6, 0}}) {
            Image source = Make(RGB, size.first, size.second, false, {});
            Image result(For(target)(source.get(), nullptr));
            ASSERT_NE(result, nullptr) << target;
            EXPECT_EQ(result->Width(), size.first);
            EXPECT_EQ(result->Height(), size.second);
            EXPECT_EQ(result->Format(), target);
        }
    }
}

TEST_F(ConvertTest, AFailedAllocationGivesNullAndLeavesNoStoreBehind)
{
    // Each conversion is run with its n-th allocation failing, for every
    // allocation a clean run makes. A run either fails cleanly or gives the
    // exact result; nothing is left in the store folder.
    const unsigned width = 21, height = 7;
    const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(width) * height * 3, 9);
    const kro_palette none{};
    const std::vector<uint8_t> grey = View(RGB, none, bytes, width, height, false);
    for (ImageFormat target : {BW, Gray, RGB256, RGB}) {
        SCOPED_TRACE(target);
        {
            Image source = Make(RGB, width, height, false, bytes);
            const unsigned long start = bbPlatform::AllocationCount();
            // The result is a temporary released at the end of this statement, so a whole
            // conversion and its release lie between the two counter readings.
            Image(For(target)(source.get(), nullptr));
            const unsigned long allocations = bbPlatform::AllocationCount() - start;
            // Guards the loop below: with a count of zero it would test nothing and still pass.
            ASSERT_GT(allocations, 3u);
            unsigned failures = 0;
            for (unsigned skip = 0; skip < allocations; ++skip) {
                bbPlatform::FailAllocations(skip, 1);
                Image result(For(target)(source.get(), nullptr));
                // Failing is switched off before the result is examined, so the allocations of
                // Pixels and the references cannot be hit instead of the conversion's.
                bbPlatform::FailAllocations(0, 0);
                if (!result) {
                    ++failures;
                    continue;
                }
                // A result that comes back in spite of the failed allocation must be complete. For
                // RGB256 only the size is checked, since its indices depend on the time of the
                // run.
                const std::vector<uint8_t> got = Pixels(*result);
                if (target == Gray)
                    ExpectBytes(grey, got, width, 1);
                else if (target == BW)
                    ExpectBytes(Dither(grey, width, height), got, RowBytes(BW, width), 1);
                else if (target == RGB)
                    ExpectBytes(bytes, got, 3 * width, 3);
                else
                    EXPECT_EQ(got.size(), size_t(width) * height);
            }
            // Shows that the injected failures really reach the conversion; if they had no effect,
            // each run would succeed and the loop would prove little.
            EXPECT_GT(failures, 2u);
            EXPECT_EQ(Pixels(*source), bytes);
        }
        // The inner block has ended, so the source, which lives in the store too, is already
        // released. What is still in the folder was left by a conversion.
        EXPECT_TRUE(TempEntries().empty()) << TempEntries().size() << " entries left";
    }
}
