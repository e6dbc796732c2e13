// CreateCrop: clamping written back, whole pixels of every format, BW bit
// offsets, empty rectangles.
#include <omp.h>

#include "geometry_testing.h"
#include "image/rows.h"

using namespace geoTest;

namespace {

// Builds the expected crop one pixel at a time, so it shares no code with the row copies it
// checks. It does no bounds check: r must already lie inside s, so the tests pass the rectangle
// only after CreateCrop has clamped it.
Pixels Reference(const Pixels& s, const RECT& r)
{
    Pixels out;
    out.format = s.format;
    // Crossed edges count as 0 here; a negative difference cast to uint32_t would become a huge
    // size.
    out.width = uint32_t(std::max(0, r.right - r.left));
    out.height = uint32_t(std::max(0, r.bottom - r.top));
    out.stride = PackedStride(out.width, s.format);
    // The zero fill matters for BW: the loop below only sets bits, so white or black zeros and the
    // spare bits at a row's end come from here.
    out.bytes.assign(out.stride * out.height, 0);
    const int bits = BitsPerPixel(s.format);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
            const uint32_t sx = uint32_t(r.left) + x, sy = uint32_t(r.top) + y;
            if (bits == 1) {
                // The leftmost pixel is the highest bit of its byte: x = 10 goes to byte 1 with
                // mask 0x80 >> 2 = 0x20.
                if (s.Bit(sx, sy))
                    out.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
            } else {
                const unsigned b = unsigned(bits / 8);
                for (unsigned c = 0; c < b; ++c)
                    out.Row(y)[x * b + c] = s.Row(sy)[sx * b + c];
            }
        }
    return out;
}

class CropTest : public bbTest::TempFolderTest {};

}  // namespace

TEST_F(CropTest, EveryFormatCopiesWholePixelsOfTheRectangle)
{
    // The edges are exclusive, so {36, 0, 37, 1} is the single pixel in the top right corner. {7,
    // 5, 15, 6} is eight pixels wide but starts at bit 7, so its one BW result byte draws on two
    // source bytes.
    const RECT rects[] = {{0, 0, 37, 21}, {3, 2, 30, 19}, {1, 0, 2, 21}, {9, 20, 36, 21}, {7, 5, 15, 6}, {36, 0, 37, 1}};
    uint32_t seed = 500;
    for (ImageFormat f : {Gray, RGB, RGBA, GrayAlpha, RGB256, BW})
        for (bool inMemory : {true, false}) {
            Image src = RandomImage(37, 21, f, inMemory, seed++);
            const Pixels s = Read(*src);
            for (RECT r : rects) {
                // CreateCrop may change r, so a copy is kept to show that a rectangle already
                // inside the image comes back with the same left and right.
                const RECT asked = r;
                Image out(bbTransformations::CreateCrop(src.get(), r, nullptr));
                ASSERT_TRUE(out);
                EXPECT_EQ(r.left, asked.left);
                EXPECT_EQ(r.right, asked.right);
                EXPECT_EQ(out->Format(), f);
                EXPECT_EQ(out->Resolution(), src->Resolution());
                EXPECT_EQ(out->ColorCount(), src->ColorCount());
                // The result is in store mode even when the source is held in memory.
                EXPECT_FALSE(out->InMemory());
                EXPECT_TRUE(SamePixels(Reference(s, r), Read(*out)))
                    << "format " << f << " rect " << r.left << "," << r.top << "," << r.right << "," << r.bottom;
            }
        }
}

// Rectangles of many parts of rows, shared among several workers, with
// the parts' ends falling anywhere in the source.
TEST_F(CropTest, TallRectanglesGiveTheReferenceBytes)
{
    // With 128 rows to a band, {13, 129, 14, 650} starts one row past a band's start, and {0, 255,
    // 61, 514} takes the last row of one band and ends two rows into another.
    const RECT rects[] = {{0, 0, 61, 700}, {5, 3, 60, 697}, {13, 129, 14, 650}, {0, 255, 61, 514}};
    uint32_t seed = 700;
    for (ImageFormat f : {Gray, RGB, RGB256, BW})
        for (bool inMemory : {true, false}) {
            Image src = RandomImage(61, 700, f, inMemory, seed++);
            const Pixels s = Read(*src);
            for (RECT r : rects) {
                Image out(bbTransformations::CreateCrop(src.get(), r, nullptr));
                ASSERT_TRUE(out);
                EXPECT_TRUE(SamePixels(Reference(s, r), Read(*out)))
                    << "format " << f << " rect " << r.left << "," << r.top << "," << r.right << "," << r.bottom
                    << (inMemory ? " memory" : " store");
            }
        }
}

TEST_F(CropTest, BWStartsAtAnyBitOfTheSourceRow)
{
    Image src = RandomImage(45, 4, BW, false, 1);
    const Pixels s = Read(*src);
    // Lefts 0 to 16 cover each of the eight bit offsets at least twice, with the byte-aligned
    // starts 0, 8 and 16 among them.
    for (int left = 0; left < 17; ++left) {
        RECT r{left, 1, 45, 3};
        Image out(bbTransformations::CreateCrop(src.get(), r, nullptr));
        ASSERT_TRUE(out);
        const Pixels p = Read(*out);
        EXPECT_EQ(p.Bit(0, 0), s.Bit(uint32_t(left), 1)) << left;
        EXPECT_TRUE(SamePixels(Reference(s, r), p)) << left;
        // Result rows are packed to their own width: left 5 leaves 40 pixels in 5 bytes, left 4
        // leaves 41 pixels in 6.
        EXPECT_EQ(out->BytesPerRow(), (45u - left + 7) / 8);
    }
}

TEST_F(CropTest, EdgesOutsideTheImageAreClampedAndWrittenBack)
{
    Image src = RandomImage(30, 20, RGB, true, 2);
    RECT r{-5, -1, 1000, 12};
    Image out(bbTransformations::CreateCrop(src.get(), r, nullptr));
    ASSERT_TRUE(out);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 30);
    EXPECT_EQ(r.bottom, 12);
    EXPECT_EQ(out->Width(), 30u);
    EXPECT_EQ(out->Height(), 12u);
    // Reference can take r only because it now holds the clamped edges; the original left of -5
    // would turn into a huge column index.
    EXPECT_TRUE(SamePixels(Reference(Read(*src), r), Read(*out)));
}

TEST_F(CropTest, EqualOrCrossedEdgesGiveAnEmptyImage)
{
    Image src = RandomImage(30, 20, Gray, true, 3);
    struct Case {
        RECT rect;
        uint32_t w, h;
    } cases[] = {
        {{5, 5, 5, 10}, 0, 5},     // equal left and right
        {{5, 5, 10, 5}, 5, 0},
        {{40, 0, 50, 20}, 0, 20},  // beside the image: right clamps to 30 < left
        {{10, 15, 4, 3}, 0, 0},    // given the wrong way round
    };
    // Each case is copied because CreateCrop writes to the rectangle it is given.
    for (Case c : cases) {
        bbTest::StderrCapture err;
        Image out(bbTransformations::CreateCrop(src.get(), c.rect, nullptr));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->Width(), c.w);
        EXPECT_EQ(out->Height(), c.h);
        // An empty result counts as success, so nothing may be reported.
        EXPECT_EQ(err.Text(), "");
    }
}

TEST_F(CropTest, AResultThatCannotBeCreatedIsReportedAsNoMemory)
{
    Image src = RandomImage(30, 20, Gray, true, 4);
    RECT r{0, 0, 10, 10};
    bbTest::StderrCapture err;
    // Set only after the source exists, so the refused allocation falls within the crop.
    bbPlatform::FailAllocations(0, 1);
    Image out(bbTransformations::CreateCrop(src.get(), r, nullptr));
    // Switched off before the checks, which may allocate themselves.
    bbPlatform::FailAllocations(0, 0);
    EXPECT_FALSE(out);
    EXPECT_EQ(err.Text(), "Error:##err_no_memory##\n");
}

// A crop from the store reads every source band its rows lie in once,
// though each result band's rows come from two source bands that two
// workers share, on one worker and on several.
TEST_F(CropTest, FromTheStoreEachSourceBandIsDecompressedOnce)
{
    Image src = RandomImage(45, 1900, RGB, false, 901);
    ASSERT_TRUE(src);
    // Read before the counters are sampled, so that its own band reads stay out of the difference.
    const Pixels s = Read(*src);
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        // Result band 0 holds source rows 100 to 227, which lie in source bands 0 and 1.
        RECT r = {3, 100, 40, 1850};   // source bands 0 .. 14, the result's band edges inside them
        const bbImage::SourceBandCounts before = bbImage::SourceBandCountsForTests();
        Image out(bbTransformations::CreateCrop(src.get(), r, nullptr));
        const bbImage::SourceBandCounts after = bbImage::SourceBandCountsForTests();
        ASSERT_TRUE(out);
        // The last row is 1849, as bottom is exclusive: 1849 / 128 = 14 and 100 / 128 = 0, so 15
        // reads are expected. A band decompressed again for a second worker would raise the count.
        EXPECT_EQ(after.read - before.read, 1849u / BAND_ROWS - 100u / BAND_ROWS + 1) << threads << " threads";
        EXPECT_TRUE(SamePixels(Reference(s, r), Read(*out))) << threads << " threads";
    }
}
