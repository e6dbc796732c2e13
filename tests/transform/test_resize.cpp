// CreateResized against plain references of its three methods, its worked
// cases, its limits, its format round trips, progress and cancel.
#include <cmath>

#include "geometry_testing.h"
#include "image/rows.h"
#include "store/TmpFile.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"

using namespace geoTest;
using bbTransformations::CreateResized;
using bbTransformations::rtBilinear;
using bbTransformations::rtBilinearCorners;
using bbTransformations::rtNearest;

namespace {

// Holds for Gray and RGB, the two formats the references are run with. The result is a count of
// whole bytes, so a format packed in bits or with two or four channels would need a case of its
// own before it could use these helpers.
unsigned Bpp(ImageFormat f) { return f == RGB ? 3 : 1; }

// Rows are packed with no padding, so byte c of pixel x in a row is at x * Bpp + c, the index the
// three references write to.
Pixels Blank(uint32_t w, uint32_t h, ImageFormat f)
{
    Pixels p;
    p.width = w;
    p.height = h;
    p.format = f;
    p.stride = size_t(w) * Bpp(f);
    p.bytes.assign(p.stride * h, 0);
    return p;
}

// Nearest: result (x, y) is source (x W / w, y H / h), integer parts.
Pixels RefNearest(const Pixels& s, uint32_t w, uint32_t h)
{
    Pixels r = Blank(w, h, s.format);
    const unsigned b = Bpp(s.format);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Multiplying before dividing keeps the fraction until the last step, and 64 bits keep
            // the product from wrapping. As x is below w, sx stays below the source width: for 97
            // columns onto 13, the last one is 12 * 97 / 13 = 89.
            const uint64_t sx = uint64_t(x) * s.width / w, sy = uint64_t(y) * s.height / h;
            for (unsigned c = 0; c < b; ++c)
                r.Row(y)[x * b + c] = s.Row(uint32_t(sy))[sx * b + c];
        }
    return r;
}

// Fixed-point bilinear in eight strips, each starting at source row
// k H / 8 with a vertical fraction of 0; four weights as the method names
// them.
Pixels RefBilinear(const Pixels& s, uint32_t w, uint32_t h)
{
    Pixels r = Blank(w, h, s.format);
    const unsigned b = Bpp(s.format);
    // Restarting at a whole source row in each strip gives other positions than one mapping over
    // the full height. For 1500 rows onto 333, strip 1 begins at result row 41 and source row 1500
    // / 8 = 187, whereas 41 * 1500 / 333 would give 184. A reference without the strips would
    // therefore disagree with the method.
    for (uint32_t k = 0; k < 8; ++k) {
        // Strips may differ in length, as the bounds are truncated: 9 result rows give seven
        // strips of one row and a last one of two, rows 7 and 8.
        const uint32_t first = k * h / 8, end = k == 7 ? h : (k + 1) * h / 8;
        const uint32_t start = k * s.height / 8;
        for (uint32_t y = first; y < end; ++y) {
            const uint64_t i = y - first;
            // Within a strip i is below h / 8, so i * H / h is below H / 8 and sy cannot pass the
            // last source row, even in the last strip.
            const uint32_t sy = uint32_t(start + i * s.height / h);
            const uint32_t ay = uint32_t(i * s.height % h);
            // The remainder is below h, so the fraction runs from 0 to 255 in 256ths and does not
            // reach 256, which would mean the next row.
            const uint32_t fy = ay * 256 / h;
            // On the last source row there is nothing below to read. B then repeats P and BR
            // repeats R, which makes the vertical blend leave the row unchanged. The last column
            // is treated the same way through R.
            const bool two = sy + 1 < s.height;
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t sx = uint32_t(uint64_t(x) * s.width / w);
                const uint32_t ax = uint32_t(uint64_t(x) * s.width % w);
                const uint32_t fx = ax * 256 / w;
                const bool last = sx + 1 >= s.width;
                for (unsigned c = 0; c < b; ++c) {
                    const uint32_t P = s.Row(sy)[sx * b + c];
                    const uint32_t R = last ? P : s.Row(sy)[(sx + 1) * b + c];
                    const uint32_t B = two ? s.Row(sy + 1)[sx * b + c] : P;
                    const uint32_t BR = two && !last ? s.Row(sy + 1)[(sx + 1) * b + c] : R;
                    // Weights are in 65536ths. With fx = 128 and fy = 64, wBR is 8192, wR is 32768
                    // - 8192 = 24576 and wB is 16384 - 8192 = 8192, which leaves 24576 for wP.
                    const uint32_t wBR = fx * fy, wR = 256 * fx - fx * fy, wB = 256 * fy - fx * fy;
                    // Taking wP as the remainder makes the four weights add up to exactly 65536,
                    // so a flat area keeps its value through the shift.
                    const uint32_t wP = 65536 - wR - wB - wBR;
                    // The largest sum is 255 * 65536, which fits in 32 bits. The shift drops the
                    // fraction instead of rounding it.
                    r.Row(y)[x * b + c] = uint8_t((P * wP + R * wR + B * wB + BR * wBR) >> 16);
                }
            }
        }
    }
    return r;
}

// Maps result index i of n onto 0 .. src - 1 with both ends meeting exactly: index 0 gives 0 and n
// - 1 gives src - 1. n must be at least 2, or the division is by zero; the bilinear lower limit of
// 8 sees to that for the sizes used here.
double RefCornerPos(uint32_t src, uint32_t i, uint32_t n)
{
    double p = double((long double)(src - 1) * i / (long double)(n - 1));
    if (p < 1e-12)
        p = 0;
    // A position a hair below the last index would floor to the index before it and blend with a
    // fraction of almost 1, and the truncation could then lose a level. Snapping makes the last
    // row or column be recognised as such. A source of one pixel ends at 0 through the same line.
    if (p > double(src - 1) - 1e-12)
        p = double(src - 1);
    return p;
}

// Corner-to-corner bilinear in floating point, every blend truncated.
Pixels RefCorners(const Pixels& s, uint32_t w, uint32_t h)
{
    Pixels r = Blank(w, h, s.format);
    const unsigned b = Bpp(s.format);
    for (uint32_t y = 0; y < h; ++y) {
        const double py = RefCornerPos(s.height, y, h);
        const uint32_t t = uint32_t(std::floor(py));
        const double fy = py - std::floor(py);
        // The flags choose the branch below, and the branch is what keeps the reads inside the
        // source: P itself checks no bounds, so t + 1 and sx + 1 may be used just where the flag
        // for that direction is false.
        const bool lastRow = t == s.height - 1;
        for (uint32_t x = 0; x < w; ++x) {
            const double px = RefCornerPos(s.width, x, w);
            const uint32_t sx = uint32_t(std::floor(px));
            const double fx = px - std::floor(px);
            const bool lastCol = sx == s.width - 1;
            for (unsigned c = 0; c < b; ++c) {
                auto P = [&](uint32_t xx, uint32_t yy) { return double(s.Row(yy)[xx * b + c]); };
                int v;
                if (!lastCol && !lastRow) {
                    // The horizontal blends are cut to whole numbers before the vertical one, and
                    // this changes results. With 10 and 11 above 11 and 12 and both fractions 0.5,
                    // the rows give 10.5 and 11.5, cut to 10 and 11, and their blend 10.5 is cut
                    // to 10. A single blend of all four would give 11.
                    const int top = int((1 - fx) * P(sx, t) + fx * P(sx + 1, t));
                    const int bottom = int((1 - fx) * P(sx, t + 1) + fx * P(sx + 1, t + 1));
                    v = int((1 - fy) * top + fy * bottom);
                } else if (lastCol && !lastRow) {
                    v = int((1 - fy) * P(sx, t) + fy * P(sx, t + 1));
                } else if (lastRow && !lastCol) {
                    v = int((1 - fx) * P(sx, t) + fx * P(sx + 1, t));
                } else {
                    v = int(P(sx, t));
                }
                r.Row(y)[x * b + c] = uint8_t(v);
            }
        }
    }
    return r;
}

// sw x sh is the source, w x h the result asked for.
struct SizeCase {
    uint32_t sw, sh, w, h;
};

// Odd widths, one row, one column, the 8-pixel lower limit, enlargements
// and reductions by whole and broken factors.
const SizeCase kSizes[] = {
    {1, 1, 8, 8},    {2, 2, 8, 8},     {37, 1, 9, 8},   {1, 29, 8, 11},  {8, 8, 8, 8},
    {97, 61, 13, 9}, {13, 11, 101, 67}, {64, 48, 16, 12}, {15, 9, 45, 27}, {200, 3, 31, 8},
    {3, 200, 8, 31}, {123, 77, 122, 78},
    // Many rows, so workers go through several runs of rows: a reduction by
    // more than two (source rows read pair by pair), one by less than two
    // (read as one block) and an enlargement.
    {400, 700, 50, 60}, {700, 300, 333, 290}, {60, 90, 300, 1100},
    // Rows long enough that a store-mode source is held a band at a time
    // rather than two whole bands (RGB).
    {6000, 300, 40, 37},
    // Jobs cut where the source rows go into the next band of a store-mode
    // source: strips of the fixed-point method that begin inside a band
    // (1500 / 8 rows each), a row whose two source rows lie in two bands,
    // and an enlargement whose bands' rows are cut into several jobs.
    {50, 1500, 20, 333}, {30, 300, 17, 1500},
};

// Adds nothing to the fixture; it gives the tests that are not repeated for each kernel choice a
// suite of their own.
class ResizeTest : public bbTest::TempFolderTest {};

}  // namespace

// Runs each of its tests twice, with the vector kernels switched off and on, so both code paths
// are held to the same references.
class ResizeKernelTest : public bbTest::TempFolderTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        // Set at the start of each test for either value, so an instance does not depend on which
        // one ran before it.
        bbGeometry::SetVectorKernelsForTests(GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(PlainAndVector, ResizeKernelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Vector" : "Plain"; });

// Each size is resized 24 times: two formats, two storage modes, three methods, each sequential
// and parallel. The source seed goes up with each image, so the pictures differ but are the same
// from run to run.
TEST_P(ResizeKernelTest, EveryMethodMatchesItsReferenceInBothModesSequentialAndParallel)
{
    uint32_t seed = 1;
    for (const SizeCase& sc : kSizes) {
        for (ImageFormat f : {Gray, RGB}) {
            for (bool inMemory : {true, false}) {
                Image src = RandomImage(sc.sw, sc.sh, f, inMemory, seed++);
                ASSERT_TRUE(src);
                const Pixels s = Read(*src);
                // The order must follow the numeric values of resizeType, because type below both
                // picks the method and indexes this array. The references are computed once per
                // source and shared by the sequential and parallel calls.
                const Pixels refs[3] = {RefNearest(s, sc.w, sc.h), RefBilinear(s, sc.w, sc.h),
                                        RefCorners(s, sc.w, sc.h)};
                for (int type = 0; type < 3; ++type) {
                    for (bool parallel : {false, true}) {
                        SCOPED_TRACE(::testing::Message()
                                     << "type " << type << (parallel ? " parallel " : " sequential ") << sc.sw
                                     << "x" << sc.sh << " -> " << sc.w << "x" << sc.h << " format " << f
                                     << (inMemory ? " memory" : " store"));
                        Image out(CreateResized(src.get(), sc.w, sc.h, bbTransformations::resizeType(type),
                                                parallel, nullptr, inMemory));
                        ASSERT_TRUE(out);
                        EXPECT_EQ(out->Format(), f);
                        EXPECT_EQ(out->InMemory(), inMemory);
                        EXPECT_TRUE(SamePixels(refs[type], Read(*out)));
                    }
                }
            }
        }
    }
}

// Blends that land exactly on whole numbers or just beside them are where a
// different rounding shows: flat areas, neighbours one apart and the
// extremes, at sizes whose positions are halves and quarters (and others
// that are not), in wide images whose positions are mostly past 128.
TEST_P(ResizeKernelTest, CornersMatchTheirReferenceOnFlatAndNearlyFlatPictures)
{
    // The step between positions is (source - 1) / (result - 1): 1001 onto 2001 columns gives 1000
    // / 2000 = 0.5, and 257 onto 1025 gives 256 / 1024 = 0.25. 700 onto 333 gives 699 / 332, which
    // is not a round fraction.
    const SizeCase cases[] = {{1001, 301, 2001, 601}, {257, 513, 1025, 1025}, {1025, 257, 512, 129},
                              {700, 300, 333, 290}};
    const uint8_t levels[] = {0, 1, 2, 127, 128, 253, 254, 255};
    for (const SizeCase& sc : cases) {
        for (ImageFormat f : {Gray, RGB}) {
            SCOPED_TRACE(::testing::Message() << sc.sw << "x" << sc.sh << " -> " << sc.w << "x" << sc.h << " format "
                                              << f);
            const unsigned b = Bpp(f);
            // The stride is exactly sw * b, which the fill below relies on: it treats the picture
            // as one unbroken run of bytes.
            Image src(bbImage::NewImage(sc.sw, sc.sh, sc.sw * b, f, 300, 0, static_cast<const kro_palette*>(nullptr),
                                        true));
            ASSERT_TRUE(src);
            unsigned char* rows = src->Lock(0, sc.sh);
            ASSERT_NE(rows, nullptr);
            // Runs of equal pixels, a level stepping to a neighbouring level.
            uint32_t state = 12345;
            for (size_t i = 0; i < size_t(sc.sw) * sc.sh * b; ++i) {
                state = state * 1103515245u + 12345u;
                // The top four bits of the state decide: 11 values of 16 repeat the same channel
                // of the pixel before (b bytes back), the other 5 draw a new level from other
                // bits. The first pixel has none before it, so its bytes look one byte back and
                // byte 0 takes 0.
                rows[i] = (state >> 28) < 11 ? (i ? rows[i - (i >= b ? b : 1)] : 0) : levels[(state >> 16) % 8];
            }
            src->Unlock(rows);
            const Pixels s = Read(*src);
            Image out(CreateResized(src.get(), sc.w, sc.h, rtBilinearCorners, true, nullptr, true));
            ASSERT_TRUE(out);
            EXPECT_TRUE(SamePixels(RefCorners(s, sc.w, sc.h), Read(*out)));
        }
    }
}

TEST_F(ResizeTest, BilinearOnAnImageOfManyRowsIsTheSameWithOneOrManyThreads)
{
    Image src = RandomImage(301, 1003, RGB, true, 77);
    // These are the two bilinear methods, in the order of the refs array above. Here the two
    // results are compared with each other, so a difference points at how the work is shared out.
    for (int type : {1, 2}) {
        Image a(CreateResized(src.get(), 419, 2011, bbTransformations::resizeType(type), false, nullptr, true));
        Image b(CreateResized(src.get(), 419, 2011, bbTransformations::resizeType(type), true, nullptr, true));
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(SamePixels(Read(*a), Read(*b))) << "type " << type;
    }
}

// One worker takes the jobs in band order, so a store-mode source's bands
// are each decompressed once, whatever the method's strips; the jobs cut
// inside a band's rows (an enlargement) follow each other too.
TEST_F(ResizeTest, SequentialBilinearFromTheStoreDecompressesEachSourceBandOnce)
{
    // A reduction by four, a size that hardly changes (1000 onto 997) and an enlargement by more
    // than four, so the result rows fall differently against the source bands.
    const SizeCase cases[] = {{40, 4000, 10, 1000}, {40, 1000, 10, 997}, {40, 700, 20, 2900}};
    for (const SizeCase& sc : cases) {
        Image src = RandomImage(sc.sw, sc.sh, RGB, false, 91);
        ASSERT_TRUE(src);
        for (int type : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " " << sc.sh << " -> " << sc.h << " rows");
            // The counters are running totals that include earlier work, so the differences around
            // the call are what counts.
            const bbImage::SourceBandCounts before = bbImage::SourceBandCountsForTests();
            Image out(CreateResized(src.get(), sc.w, sc.h, bbTransformations::resizeType(type), false, nullptr, true));
            ASSERT_TRUE(out);
            const bbImage::SourceBandCounts after = bbImage::SourceBandCountsForTests();
            // Rounded up, as a last band that is partly filled has to be read too.
            EXPECT_EQ(after.read - before.read, (sc.sh + BAND_ROWS - 1) / BAND_ROWS);
            EXPECT_EQ(after.waits, before.waits);
        }
    }
}

TEST_F(ResizeTest, NearestEnlargesTwoByTwoIntoFourByFourBlocks)
{
    Image src(bbImage::NewImage(2u, 2u, 2u, Gray, 72, 0, nullptr, true));
    unsigned char* rows = src->Lock(0, 2);
    rows[0] = 10, rows[1] = 20, rows[2] = 30, rows[3] = 40;
    src->Unlock(rows);
    Image out(CreateResized(src.get(), 8, 8, rtNearest, false, nullptr, true));
    ASSERT_TRUE(out);
    const Pixels p = Read(*out);
    // x * 2 / 8 is 0 for columns 0 to 3 and 1 for 4 to 7, and rows go the same way. The row picks
    // 10 or 30 and the right half adds 10, which gives the four source values.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(p.Row(y)[x], (y < 4 ? 10 : 30) + (x < 4 ? 0 : 10)) << x << "," << y;
}

TEST_F(ResizeTest, NearestTakesColumnsZeroTwoFiveSevenOfTen)
{
    Image src(bbImage::NewImage(10u, 1u, 10u, Gray, 72, 0, nullptr, true));
    unsigned char* row = src->Lock(0, 1);
    // The values count up with the column, so a result pixel tells which column it came from: x *
    // 10 / 4 is 0, 2, 5 and 7 for x from 0 to 3.
    for (int i = 0; i < 10; ++i)
        row[i] = uint8_t(100 + i);
    src->Unlock(row);
    // A result one row high is possible with the nearest method; the bilinear ones refuse sides
    // below 8.
    Image out(CreateResized(src.get(), 4, 1, rtNearest, false, nullptr, true));
    ASSERT_TRUE(out);
    const Pixels p = Read(*out);
    EXPECT_EQ(p.Row(0)[0], 100);
    EXPECT_EQ(p.Row(0)[1], 102);
    EXPECT_EQ(p.Row(0)[2], 105);
    EXPECT_EQ(p.Row(0)[3], 107);
}

TEST_F(ResizeTest, CornersMapFiveColumnsOntoNineWithEndsExactAndHalves)
{
    Image src(bbImage::NewImage(5u, 8u, 5u, Gray, 72, 0, nullptr, true));
    unsigned char* rows = src->Lock(0, 8);
    // All eight rows are alike and the height does not change, so the checks below see the
    // horizontal blend alone.
    const uint8_t values[5] = {11, 200, 31, 90, 254};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 5; ++x)
            rows[y * 5 + x] = values[x];
    src->Unlock(rows);
    Image out(CreateResized(src.get(), 9, 8, rtBilinearCorners, false, nullptr, true));
    ASSERT_TRUE(out);
    const Pixels p = Read(*out);
    for (uint32_t y = 0; y < 8; ++y) {
        EXPECT_EQ(p.Row(y)[0], 11);
        EXPECT_EQ(p.Row(y)[8], 254);
        EXPECT_EQ(p.Row(y)[1], (11 + 200) / 2);   // 0.5 x 11 + 0.5 x 200 = 105.5, truncated
        // Column i sits at i * 4 / 8, so even columns fall on source pixels (2 on column 1, value
        // 200) and odd ones halfway between two.
        EXPECT_EQ(p.Row(y)[2], 200);
        // Column 7 is at 3.5, between 90 and 254.
        EXPECT_EQ(p.Row(y)[7], (90 + 254) / 2);
    }
}

TEST_F(ResizeTest, SizeLimitsAreRefusedWithTheirKeys)
{
    Image src = RandomImage(16, 16, Gray, true, 3);
    // 20001 x 20000 is one column more than the 400,000,000 pixels accepted in the next test,
    // while 40001 x 1 has few pixels and is refused for its side alone. The last case is also
    // below the bilinear minimum in width, yet expects the too-large key, so the upper limits have
    // to be checked first.
    struct Case {
        uint32_t w, h;
        int type;
        const char* key;
    } cases[] = {
        {7, 8, rtBilinear, "Error:##err_image_too_small##"},
        {8, 7, rtBilinearCorners, "Error:##err_image_too_small##"},
        {20001, 20000, rtNearest, "Error:##err_image_too_large##"},
        {40001, 1, rtNearest, "Error:##err_image_too_large##"},
        {1, 40001, rtBilinear, "Error:##err_image_too_large##"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that the report of one cannot satisfy the check of the
        // next.
        bbTest::StderrCapture err;
        Image out(CreateResized(src.get(), c.w, c.h, bbTransformations::resizeType(c.type), true, nullptr, true));
        EXPECT_FALSE(out) << c.w << "x" << c.h;
        EXPECT_NE(err.Text().find(c.key), std::string::npos) << c.w << "x" << c.h;
    }
    // The lower limit is the bilinear methods' own.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {7, 3}, {3, 0}}) {
        // Sizes below 8 are accepted here, and a height of 0 gives an image with no rows, not
        // null.
        Image out(CreateResized(src.get(), w, h, rtNearest, false, nullptr, true));
        ASSERT_TRUE(out) << w << "x" << h;
        EXPECT_EQ(out->Width(), w);
        EXPECT_EQ(out->Height(), h);
    }
    Image eight(CreateResized(src.get(), 8, 8, rtBilinear, true, nullptr, true));
    EXPECT_TRUE(eight);
}

TEST_F(ResizeTest, TwentyThousandSquaredIsAcceptedAndStopsAtACancelOfItsFirstStep)
{
    Image src = RandomImage(10, 10, Gray, true, 4);
    PendingCancel cancel;
    bbTest::StderrCapture err;
    // The source is in memory and the result is asked for in the store, so an entry found in the
    // temp folder afterwards would have been left by this call.
    Image out(CreateResized(src.get(), 20000, 20000, rtNearest, false, &cancel.record, false));
    EXPECT_FALSE(out);
    EXPECT_EQ(err.Text(), "");           // a cancel is not a refusal, and is not reported
    EXPECT_FALSE(cancel.StillSet());     // the poll consumed it
    EXPECT_FALSE(cancel.record.keep_going);
    EXPECT_TRUE(TempEntries().empty());
}

TEST_F(ResizeTest, CancelDuringBilinearReturnsNullAndLeavesNothingBehind)
{
    Image src = RandomImage(300, 200, RGB, true, 5);
    for (int type : {1, 2}) {
        for (bool parallel : {false, true}) {
            // Each call needs a new pending cancel, since the poll that stops a call also consumes
            // it.
            PendingCancel cancel;
            bbTest::StderrCapture err;
            Image out(CreateResized(src.get(), 640, 480, bbTransformations::resizeType(type), parallel,
                                    &cancel.record, false));
            EXPECT_FALSE(out) << type << parallel;
            EXPECT_EQ(err.Text(), "");
            EXPECT_TRUE(TempEntries().empty());
        }
    }
}

TEST_F(ResizeTest, UnknownTypeGivesNullWithNoReport)
{
    Image src = RandomImage(16, 16, RGB, true, 6);
    bbTest::StderrCapture err;
    // 3 is one past the last method. Size and format are valid, so the null can come from the type
    // alone; unlike those refusals it is expected to report nothing.
    Image out(CreateResized(src.get(), 20, 20, bbTransformations::resizeType(3), false, nullptr, true));
    EXPECT_FALSE(out);
    EXPECT_EQ(err.Text(), "");
}

TEST_F(ResizeTest, FormatsWithoutAWorkingFormIsRefusedWithDetail)
{
    for (ImageFormat f : {RGBA, GrayAlpha, Raw24}) {
        Image src = RandomImage(16, 16, f, true, 7);
        bbTest::StderrCapture err;
        Image out(CreateResized(src.get(), 20, 20, rtNearest, false, nullptr, true));
        EXPECT_FALSE(out);
        EXPECT_NE(err.Text().find("Error:##err_unsupported_image_format##"), std::string::npos);
    }
    // The loop above looks for the key with the nearest method; this call looks for the sentence
    // that goes with it, with a bilinear one.
    Image src = RandomImage(16, 16, RGBA, true, 7);
    bbTest::StderrCapture err;
    Image out(CreateResized(src.get(), 20, 20, rtBilinear, false, nullptr, true));
    EXPECT_NE(err.Text().find("Only RGB, Gray, BW and RGB256 images is allowed."), std::string::npos);
}

TEST_F(ResizeTest, BWAndPaletteImagesComeBackInTheirFormatFromTheStore)
{
    Image bw = RandomImage(45, 30, BW, true, 8);
    Image a(CreateResized(bw.get(), 21, 17, rtBilinear, true, nullptr, true));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Format(), BW);
    EXPECT_EQ(a->Width(), 21u);
    // 21 pixels of one bit take (21 + 7) / 8 = 3 bytes.
    EXPECT_EQ(a->BytesPerRow(), 3u);
    // The last argument asked for a result in memory, but a BW result comes back in the store all
    // the same, as does the palette one below.
    EXPECT_FALSE(a->InMemory());

    Image pal = RandomImage(33, 20, RGB256, true, 9);
    Image b(CreateResized(pal.get(), 19, 9, rtNearest, false, nullptr, true));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Format(), RGB256);
    EXPECT_FALSE(b->InMemory());
    // The fixed palette, not the source's: entry 236 is the first grey, 12.
    EXPECT_EQ(b->Palette().count, 256);
    EXPECT_EQ(b->Palette().colors[236][0], 12);
    EXPECT_EQ(b->Palette().colors[235][1], 255);
}

TEST_F(ResizeTest, ResolutionKeepsThePhysicalWidth)
{
    // The expected value is res * w / sw, cut to a whole number: 300 * 500 / 1000 = 150, 100 * 8 /
    // 3 = 266, 100 * 2 / 3 = 66 and 72 * 641 / 640 = 72. Keeping the pixels per inch in step with
    // the width is what keeps the printed width.
    struct Case {
        uint32_t sw;
        int res;
        uint32_t w;
        int expected;
    } cases[] = {{1000, 300, 500, 150}, {3, 100, 8, 266}, {3, 100, 2, 66}, {640, 72, 641, 72}};
    for (const Case& c : cases) {
        Image src = RandomImage(c.sw, 8, Gray, true, 10, 0, c.res);
        Image out(CreateResized(src.get(), c.w, 8, rtNearest, false, nullptr, true));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->Resolution(), c.expected) << c.sw << " -> " << c.w;
    }
}

TEST_F(ResizeTest, NearestReportsEveryTenPointsAndNeverAHundred)
{
    Image src = RandomImage(30, 100, Gray, true, 11);
    ProgressRecorder progress;
    Image out(CreateResized(src.get(), 30, 100, rtNearest, false, progress.Record(), true));
    ASSERT_TRUE(out);
    // With 100 result rows each row is one percent, and the reports run from 10 to 90 with neither
    // a 0 nor a 100.
    const std::vector<std::string> expected = {"geo:%10", "geo:%20", "geo:%30", "geo:%40", "geo:%50",
                                               "geo:%60", "geo:%70", "geo:%80", "geo:%90"};
    EXPECT_EQ(progress.Texts(), expected);
}

TEST_F(ResizeTest, BilinearCountsFinishedRowsUpToNinetyNine)
{
    Image src = RandomImage(40, 40, RGB, true, 12);
    for (int type : {1, 2}) {
        // Reset before each run, so that the number of reports checked below does not depend on
        // what ran earlier.
        bbProgress::ResetPacingForTests();
        ProgressRecorder progress;
        // Parallel workers finish rows in no fixed order, so progress has to follow a count of
        // finished rows and not a row number. 200 rows make two per percent.
        Image out(CreateResized(src.get(), 50, 200, bbTransformations::resizeType(type), true, progress.Record(), true));
        ASSERT_TRUE(out);
        const std::vector<std::string> texts = progress.Texts();
        ASSERT_EQ(texts.size(), 9u) << type;
        EXPECT_EQ(texts.front(), "geo:%10");
        EXPECT_EQ(texts.back(), "geo:%90");
        // Polling goes on after the last report at 90 and ends at 99, although all 200 rows are
        // finished by then.
        EXPECT_EQ(progress.Record()->last_polled, 99);
    }
}

TEST_F(ResizeTest, AnEmptySourceIsRefusedUnlessNothingIsAsked)
{
    // Five rows of width 0: there are rows, but no pixel to sample.
    Image empty(bbImage::NewImage(0u, 5u, 0u, Gray, 72, 0, nullptr, true));
    {
        // The nearest method sets no lower limit on the result, as shown above, so the too-small
        // key here is about the source.
        bbTest::StderrCapture err;
        Image out(CreateResized(empty.get(), 10, 10, rtNearest, false, nullptr, true));
        EXPECT_FALSE(out);
        EXPECT_NE(err.Text().find("Error:##err_image_too_small##"), std::string::npos);
    }
    // With no result rows, no source pixel is needed, so the same source is accepted and gives an
    // empty image.
    Image none(CreateResized(empty.get(), 10, 0, rtNearest, false, nullptr, true));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Height(), 0u);
}
