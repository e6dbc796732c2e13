// Tests of the quality up-scaling: the engine against the plain reference
// beside it, the worked values of the method, streaming, the engine's
// refusals, and CreateUpScale's result, progress, cancel and reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bitmapbuffer/bitmapbuffer.h"
#include "geometry_testing.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "testsupport.h"
#include "transform/progress.h"
#include "transform/upscale_engine.h"
#include "upscale_reference.h"

namespace {

using upscaleRef::Image;

// ------------------------------------------------------------ helpers

enum class Pattern { Random, VerticalStep, HorizontalStep, Diagonal, AntiDiagonal, Uniform, Mixed };

// Turns a pattern into the word that Describe puts in failure messages. The switch has no default,
// so a compiler can warn when a new pattern is left out; a value outside the enum falls through to
// "?".
const char* Name(Pattern p)
{
    switch (p) {
    case Pattern::Random: return "random";
    case Pattern::VerticalStep: return "vertical-step";
    case Pattern::HorizontalStep: return "horizontal-step";
    case Pattern::Diagonal: return "diagonal";
    case Pattern::AntiDiagonal: return "anti-diagonal";
    case Pattern::Uniform: return "uniform";
    case Pattern::Mixed: return "mixed";
    }
    return "?";
}

// Builds a tightly packed test image of B bytes a pixel. Every byte is first filled from the seed.
// Random returns that as it is, and the other patterns overwrite it pixel by pixel. The seed
// therefore shows in the result for Random and, through its noise, for Mixed; the steps, diagonals
// and Uniform come out the same for any seed.
Image MakeImage(int B, int W, int H, Pattern p, uint32_t seed)
{
    Image img;
    img.B = B;
    img.W = W;
    img.H = H;
    img.px = bbTest::RandomBytes(size_t(W) * H * B, seed);
    if (p == Pattern::Random)
        return img;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            for (int ch = 0; ch < B; ++ch) {
                // Each channel gets its own pair of levels, so a mix-up of channels shows: 20 and
                // 230 for channel 0, 50 and 190 for channel 1, 80 and 150 for channel 2. The
                // contrast falls from 210 to 140 to 70.
                const int lo = 20 + 30 * ch, hi = 230 - 40 * ch;
                int v = 0;
                switch (p) {
                case Pattern::VerticalStep: v = x < W / 2 ? lo : hi; break;
                case Pattern::HorizontalStep: v = y < H / 2 ? lo : hi; break;
                case Pattern::Diagonal: v = x - y > 0 ? hi : lo; break;
                case Pattern::AntiDiagonal: v = x + y < (W + H) / 2 ? lo : hi; break;
                case Pattern::Uniform: v = 97 + ch; break;
                case Pattern::Mixed: {
                    // A bright disc with a dark bar on a noisy, sloped background.
                    const int dx = x - W / 3, dy = y - H / 2;
                    // The disc is centred at a third of the width and half the height, with a
                    // radius of a fifth of the width. For W = 50 the limit is 2500 / 25 = 100, so
                    // pixels less than 10 away are bright. The bar covers the two columns after 2
                    // * W / 3, here 34 and 35.
                    if (dx * dx + dy * dy < (W * W) / 25)
                        v = hi;
                    else if (x > (2 * W) / 3 && x < (2 * W) / 3 + 3)
                        v = 0;
                    else
                        v = (x * 3 + y * 2) % 200 + (img.at(x, y, ch) & 15);
                    // The slope reaches at most 199 and the noise adds at most 15, so 214 is the
                    // largest value and the cast to a byte loses nothing. The noise is the low
                    // four bits of the random byte still at this place, which has to be read
                    // before v is stored over it.
                    break;
                }
                // Random has already returned above; the case keeps the switch complete.
                case Pattern::Random: break;
                }
                img.at(x, y, ch) = uint8_t(v);
            }
        }
    }
    return img;
}

// Copies a test image into a new bitmap, which the caller releases. With padding, each row gets
// that many extra bytes after its pixels. A null result means the bitmap could not be made; if the
// lock fails, the bitmap comes back with its rows unwritten.
BitmapBuffer* MakeSource(const Image& img, bool inMemory, unsigned padding = 0)
{
    const unsigned bpr = unsigned(img.W * img.B) + padding;
    BitmapBuffer* b = bbImage::NewImage(unsigned(img.W), unsigned(img.H), bpr, img.B == 3 ? RGB : Gray, 300, 0,
                                        nullptr, inMemory);
    if (!b)
        return nullptr;
    unsigned char* rows = b->Lock(0, unsigned(img.H));
    if (!rows)
        return b;
    // The rows are copied one at a time because the bitmap's rows can be longer than the image's.
    // The padding is filled with 0xA5 rather than zero, so code that takes padding for pixels is
    // likely to give visibly different results.
    for (int y = 0; y < img.H; ++y) {
        std::memcpy(rows + size_t(y) * bpr, img.px.data() + size_t(y) * img.W * img.B, size_t(img.W) * img.B);
        std::memset(rows + size_t(y) * bpr + size_t(img.W) * img.B, 0xA5, padding);
    }
    b->Unlock(rows);
    return b;
}

// Copies a bitmap's pixels out for comparison, reading them as one block of W * H * B bytes. This
// holds only for rows without padding, as CreateUpScale makes them, so it must not be used on a
// source built with padding. Any format other than RGB is read as one byte a pixel.
Image ReadImage(const BitmapBuffer& b)
{
    Image img;
    img.B = b.Format() == RGB ? 3 : 1;
    img.W = int(b.Width());
    img.H = int(b.Height());
    const unsigned char* rows = b.Lock(0, b.Height());
    img.px.assign(rows, rows + size_t(img.W) * img.H * img.B);
    b.Unlock(rows);
    return img;
}

// Empty when equal; otherwise names the first differing pixel.
std::string Compare(const Image& got, const Image& want)
{
    // The sizes come first because the byte comparison below takes a single length for both
    // buffers. An engine that emitted too few rows is also reported here, since RunEngine counts
    // the height from what came back.
    if (got.W != want.W || got.H != want.H || got.B != want.B || got.px.size() != want.px.size()) {
        std::ostringstream s;
        s << "size " << got.W << "x" << got.H << "x" << got.B << ", want " << want.W << "x" << want.H << "x"
          << want.B;
        return s.str();
    }
    const long long i = bbTest::FirstDifference(got.px.data(), want.px.data(), got.px.size());
    if (i < 0)
        return "";
    // Splits the byte index into a position. With B = 3 and a width of 10, byte 47 is in pixel 15
    // and channel 2, which is x 5, y 1.
    const long long pixel = i / got.B;
    std::ostringstream s;
    s << "first difference at x " << pixel % got.W << ", y " << pixel / got.W << ", channel " << i % got.B << ": got "
      << int(got.px[size_t(i)]) << ", want " << int(want.px[size_t(i)]);
    return s.str();
}

// Runs the engine on `src`, cut into feeds of the given sizes (cycled),
// and collects what it emits; checks that every feed returns whole rows.
// With `target`, the engine writes its rows there (SetUpScaleEngineOutput)
// and every feed must point at the rows it completed inside it.
Image RunEngine(const Image& src, int W2, int H2, bool edge, long long maxFeed, const std::vector<long long>& feeds,
                uint8_t* target = nullptr)
{
    bbUpscale::UpScaleEngine* engine = nullptr;
    Image out;
    out.B = src.B;
    out.W = W2;
    // The height starts at zero and grows with the rows received. It also tells, at each feed,
    // where in the target the next rows belong.
    out.H = 0;
    EXPECT_EQ(bbUpscale::CreateUpScaleEngine(src.B * 8, uint32_t(src.W), uint32_t(src.H), uint32_t(W2), uint32_t(H2),
                                             edge, maxFeed, &engine),
              0);
    if (!engine)
        return out;
    if (target)
        bbUpscale::SetUpScaleEngineOutput(engine, target);
    const long long total = (long long)src.W * src.H;
    long long at = 0;
    size_t f = 0;
    while (at < total) {
        // The list of feed sizes is used round and round, and the last feed is cut to what
        // remains. For 37 x 41 = 1517 pixels in feeds of 40, 37 feeds take 1480 and the 38th takes
        // the last 37.
        const long long n = std::min(feeds[f++ % feeds.size()], total - at);
        const uint8_t* pixels = nullptr;
        const long long done = bbUpscale::FeedUpScaleEngine(engine, src.px.data() + size_t(at) * src.B, n, &pixels);
        EXPECT_GE(done, 0);
        // A negative result is a refusal or failure. Leaving the loop keeps it from being used as
        // a pixel count and still reaches the call that frees the engine.
        if (done < 0)
            break;
        EXPECT_EQ(done % W2, 0) << "a feed returned part of a row";
        if (target && done > 0) {
            // out.H still holds the rows from earlier feeds at this point, so this check has to
            // come before out.H is raised below.
            EXPECT_EQ(pixels, target + size_t(out.H) * W2 * src.B) << "rows not in place in the target";
        }
        // The rows are copied before the next feed, so the collected image does not depend on how
        // long the engine keeps them at `pixels`.
        out.px.insert(out.px.end(), pixels, pixels + size_t(done) * src.B);
        out.H += int(done / W2);
        at += n;
    }
    bbUpscale::FreeUpScaleEngine(engine);
    return out;
}

// ------------------------------------------------------------ worked values

TEST(UpScaleWorked, ThreeByTwoToTwoByTwoGivesZeroAndSeventyFive)
{
    // MakeImage only supplies the sizes here; its pixels are replaced by two equal rows, so that
    // interpolation between rows cannot change a value.
    Image src = MakeImage(1, 3, 2, Pattern::Uniform, 1);
    src.px = {0, 50, 100, 0, 50, 100};
    BitmapBuffer* b = MakeSource(src, true);
    BitmapBuffer* r = bbTransformations::CreateUpScale(b, 2, 2, nullptr, false, true);
    ASSERT_NE(r, nullptr);
    // In both rows the first column keeps the 0, and the second falls halfway between 50 and 100:
    // (50 + 100) / 2 = 75.
    EXPECT_EQ(ReadImage(*r).px, (std::vector<uint8_t>{0, 75, 0, 75}));
    bbPlatform::ReleaseImage(r);
    bbPlatform::ReleaseImage(b);
}

// Goes through the plain interpolation by hand, without an engine: MapColumns gives the column
// positions, MapIntervals works from that map, and then each target row needs MapRow for its
// source row and remainder before PlainRow can compute it.
TEST(UpScaleWorked, PlainRowsOfTwoByTwoToThreeByThree)
{
    const uint8_t top[2] = {0, 100}, bottom[2] = {100, 0};
    std::vector<bbUpscale::ColumnMap> map(3);
    bbUpscale::MapColumns(2, 3, 3, map.data());
    uint32_t start[3];
    bbUpscale::MapIntervals(2, 3, map.data(), start);
    const uint32_t mul[3] = {map[0].mul, map[1].mul, map[2].mul};
    // In the middle row, column 0 is a third of the way from 0 to 100, which gives 33; column 1
    // has about 33 above and 67 below, and two thirds of the one plus one third of the other give
    // 44. The last row falls by the same 33 and 66 by which the first row rises, hence 67 and 34
    // rather than 67 and 33.
    const int want[3][3] = {{0, 33, 66}, {33, 44, 55}, {100, 67, 34}};
    for (uint32_t y = 0; y < 3; ++y) {
        int32_t sy = -1, ry = -1;
        bbUpscale::MapRow(2, 3, y, &sy, &ry);
        // The source has two rows, so the lower neighbour is the bottom row in either case. When
        // sy is already the bottom row, P and Q are the same row and ry no longer matters, because
        // nothing lies below to blend with.
        const uint8_t* P = sy == 0 ? top : bottom;
        const uint8_t* Q = bottom;
        int32_t scratch[2];
        uint8_t out[3];
        bbUpscale::PlainRow(1, 2, 3, 3, mul, start, P, Q, ry, scratch, out);
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(out[x], want[y][x]) << "row " << y << " column " << x;
    }
}

// Four evenly spaced values have no bend: 10 - 2 * 20 + 30 = 0, and likewise at the other end. The
// curve between the middle two is then a line, and at 1/2 it gives (20 + 30) / 2 = 25.
TEST(UpScaleWorked, SplineWithoutBendingIsTheStraightLine)
{
    EXPECT_EQ(bbUpscale::SplineS(10, 20, 30, 40, 1, 2), 25);
    EXPECT_EQ(upscaleRef::S(10, 20, 30, 40, 1, 2), 25);
}

// Compares the two spline functions on 20000 argument sets. The values cover the whole byte range,
// and the fraction n / d stays at or above 0 and below 1.
TEST(UpScaleWorked, SplineMatchesTheReferenceOnRandomArguments)
{
    const std::vector<uint8_t> r = bbTest::RandomBytes(4 * 20000, 77);
    const std::vector<uint8_t> nd = bbTest::RandomBytes(4 * 20000, 78);
    for (size_t i = 0; i < 20000; ++i) {
        // Two bytes make a number from 0 to 65535, and adding 1 keeps d from being zero. The
        // remainder by d then keeps n below d; for d = 1 it can only be 0.
        const int d = 1 + (nd[4 * i] | (nd[4 * i + 1] << 8));
        const int n = (nd[4 * i + 2] | (nd[4 * i + 3] << 8)) % d;
        const int p0 = r[4 * i], p1 = r[4 * i + 1], p2 = r[4 * i + 2], p3 = r[4 * i + 3];
        ASSERT_EQ(bbUpscale::SplineS(p0, p1, p2, p3, n, d), upscaleRef::S(p0, p1, p2, p3, n, d))
            << "S(" << p0 << ", " << p1 << ", " << p2 << ", " << p3 << ", " << n << ", " << d << ")";
    }
    // Negative terms are shifted arithmetically: A = 0 - 510 + 0 bends
    // the curve up between 255 and 0.
    EXPECT_EQ(bbUpscale::SplineS(0, 255, 0, 255, 1, 2), upscaleRef::S(0, 255, 0, 255, 1, 2));
}

// The four rows passed in are the same, so only the step between columns 4 and 5 can change the
// classes.
TEST(UpScaleWorked, StepEdgeClasses)
{
    // Columns 0 to 4 at 0, 5 on at 200, in every row.
    const uint32_t W = 12;
    std::vector<uint8_t> row(W);
    for (uint32_t c = 0; c < W; ++c)
        row[c] = c < 5 ? 0 : 200;
    // 9 is none of the expected classes, so a column that ClassifyColumns leaves unwritten shows
    // as a difference.
    std::vector<uint8_t> classes(W, 9);
    bbUpscale::ClassifyColumns(1, W, row.data(), row.data(), row.data(), row.data(), classes.data());
    // The values fit a window from one column before to two after. Columns 0, 10 and 11 reach
    // outside the row and get 1. Columns 1, 2 and 6 to 9 see one level and get 3. Columns 3, 4 and
    // 5 have the step in their window and get 1, 0 and 0.
    const std::vector<uint8_t> want = {1, 3, 3, 1, 0, 0, 3, 3, 3, 3, 1, 1};
    EXPECT_EQ(classes, want);
}

// The middle byte of every pixel is 120 while the bytes on both sides are random. A classifier
// that looked at those as well would find edges. The expected classes are those of a flat row: 3
// inside, and 1 in the first column and the last two.
TEST(UpScaleWorked, RgbColumnsAreClassifiedByTheMiddleByte)
{
    const uint32_t W = 16;
    std::vector<std::vector<uint8_t>> rows;
    for (int r = 0; r < 4; ++r) {
        std::vector<uint8_t> row = bbTest::RandomBytes(W * 3, 100 + r);
        for (uint32_t c = 0; c < W; ++c)
            row[c * 3 + 1] = 120;
        rows.push_back(row);
    }
    std::vector<uint8_t> classes(W, 9);
    bbUpscale::ClassifyColumns(3, W, rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), classes.data());
    for (uint32_t c = 0; c < W; ++c)
        EXPECT_EQ(classes[c], (c == 0 || c >= W - 2) ? 1 : 3) << "column " << c;
}

// Uniform gives 97, 98 and 99 by channel, and neither interpolation nor the filter may move them.
// The height is checked first, so that an empty or short result cannot pass the loop unnoticed.
TEST(UpScaleWorked, UniformImageStaysUniform)
{
    for (int B : {1, 3}) {
        for (bool edge : {false, true}) {
            const Image src = MakeImage(B, 17, 11, Pattern::Uniform, 3);
            const Image got = RunEngine(src, 61, 40, edge, 17 * 11, {17 * 11});
            ASSERT_EQ(got.H, 40);
            for (size_t i = 0; i < got.px.size(); ++i)
                ASSERT_EQ(got.px[i], 97 + int(i % B)) << "byte " << i << " B " << B << " edge " << edge;
        }
    }
}

// Checks the radii both from FilterRadii itself and as an engine holds them. The ring is 2 * ay +
// 1 in both engines here: 11 for a radius of 5, and 5 for a radius of 2.
TEST(UpScaleWorked, FilterRadiiAndRing)
{
    int ax = -1, ay = -1;
    bbUpscale::FilterRadii(1000, 1000, 4000, 4000, &ax, &ay);
    EXPECT_EQ(ax, 5);
    EXPECT_EQ(ay, 5);
    bbUpscale::UpScaleEngine* engine = nullptr;
    ASSERT_EQ(bbUpscale::CreateUpScaleEngine(8, 1000, 1000, 4000, 4000, true, 128 * 1000, &engine), 0);
    int ring = -1;
    bbUpscale::EngineFilterShape(engine, &ax, &ay, &ring);
    EXPECT_EQ(ax, 5);
    EXPECT_EQ(ay, 5);
    EXPECT_EQ(ring, 11);
    bbUpscale::FreeUpScaleEngine(engine);

    // Twice as large a source: no filter.
    bbUpscale::FilterRadii(200, 100, 100, 50, &ax, &ay);
    EXPECT_EQ(ax, 0);
    EXPECT_EQ(ay, 0);
    // Growth in one direction only filters both; small radii are raised
    // to 2, large ones capped at 100.
    bbUpscale::FilterRadii(1000, 10, 500, 30, &ax, &ay);
    // The width shrinks from 1000 to 500 and its radius is still raised to 2, because the height
    // grows threefold, which gives a radius of 4.
    EXPECT_EQ(ax, 2);
    EXPECT_EQ(ay, 4);
    bbUpscale::FilterRadii(3, 3, 1000, 1000, &ax, &ay);
    EXPECT_EQ(ax, 100);
    EXPECT_EQ(ay, 100);
    // A radius beyond the target is cut to reach just its far side.
    ASSERT_EQ(bbUpscale::CreateUpScaleEngine(8, 2, 2, 3, 3, false, 4, &engine), 0);
    bbUpscale::EngineFilterShape(engine, &ax, &ay, &ring);
    EXPECT_EQ(ax, 2);
    EXPECT_EQ(ay, 2);
    EXPECT_EQ(ring, 5);
    bbUpscale::FreeUpScaleEngine(engine);
}

// The curve maps each level and its mirror level to mirrored results, so 0 gives 0 because 255
// gives 255, and 236 gives 254 because 19 gives 1. Swapping light and dark before the curve is
// thus the same as swapping them after it.
TEST(UpScaleWorked, SCurveIsSymmetric)
{
    const uint8_t* curve = bbUpscale::SCurve();
    EXPECT_EQ(curve[19], 1);
    EXPECT_EQ(curve[127], 127);
    EXPECT_EQ(curve[128], 128);
    EXPECT_EQ(curve[255], 255);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(curve[255 - i], 255 - curve[i]) << i;
}

// A window spanning 30 levels or less leaves the pixel as interpolated,
// and a grey 0 always stays 0.
TEST(UpScaleFilter, LowContrastAndBlackAreLeftAlone)
{
    Image low = MakeImage(1, 23, 19, Pattern::Random, 5);
    // The remainder by 31 puts every pixel between 100 and 130, the widest range that still spans
    // no more than 30 levels.
    for (auto& v : low.px)
        v = uint8_t(100 + v % 31);
    for (bool edge : {false, true}) {
        // InterpolateRows is the reference's result before any filtering, so equality with it
        // means the filter changed no pixel.
        const Image rows = upscaleRef::InterpolateRows(low, 70, 61, edge);
        const Image got = RunEngine(low, 70, 61, edge, 23 * 19, {23 * 19});
        EXPECT_EQ(Compare(got, rows), "") << "edge " << edge;
    }

    // Black blocks beside bright noise: the windows at their borders span
    // far more than 30 levels.
    Image dark = MakeImage(1, 23, 19, Pattern::Random, 6);
    // Blocks of 4 x 4 pixels are blackened in a checkerboard pattern, which leaves many
    // interpolated zeros with bright noise within reach of their windows.
    for (int y = 0; y < dark.H; ++y)
        for (int x = 0; x < dark.W; ++x)
            if ((x / 4 + y / 4) % 2 == 0)
                dark.at(x, y, 0) = 0;
    const Image rows = upscaleRef::InterpolateRows(dark, 70, 61, false);
    const Image got = RunEngine(dark, 70, 61, false, 23 * 19, {23 * 19});
    // The loop below indexes both buffers by the length of one, so a short result has to stop the
    // test here.
    ASSERT_EQ(got.px.size(), rows.px.size());
    int zeros = 0;
    for (size_t i = 0; i < rows.px.size(); ++i) {
        if (rows.px[i] == 0) {
            ++zeros;
            ASSERT_EQ(got.px[i], 0) << "byte " << i;
        }
    }
    // Guards against an empty check: without enough zeros in the interpolated rows, the loop above
    // would pass while testing nothing.
    EXPECT_GT(zeros, 50);
}

// ------------------------------------------------------------ against the reference

struct Case {
    // Bytes a pixel, then the source's width and height, then the target's.
    int B, W, H, W2, H2;
    Pattern pattern;
};

std::string Describe(const Case& c, bool edge)
{
    std::ostringstream s;
    s << (c.B == 3 ? "RGB " : "Gray ") << c.W << "x" << c.H << " -> " << c.W2 << "x" << c.H2 << " "
      << Name(c.pattern) << (edge ? " edge-directed" : " plain");
    return s.str();
}

// The list is built once, on the first call. CreateUpScaleGivesTheReferenceBytes raises its seed
// with each entry, so a case inserted in the middle changes the random bytes of those after it;
// adding at the end leaves the others as they were.
const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {1, 87, 93, 301, 250, Pattern::Random},        // awkward sizes, ay = 3
        {3, 87, 93, 301, 250, Pattern::Random},
        {1, 50, 40, 150, 120, Pattern::Mixed},         // three times: even radii, own row in window
        {3, 50, 40, 150, 120, Pattern::Mixed},
        {1, 33, 29, 132, 116, Pattern::VerticalStep},
        {3, 33, 29, 132, 116, Pattern::HorizontalStep},
        {1, 40, 40, 160, 160, Pattern::Diagonal},
        {3, 40, 40, 160, 160, Pattern::AntiDiagonal},
        {1, 31, 37, 100, 90, Pattern::Uniform},
        {3, 300, 5, 1201, 17, Pattern::Random},        // more than one band is not needed; thin
        {1, 9, 300, 40, 901, Pattern::Mixed},          // three bands, narrow
        {3, 120, 60, 80, 180, Pattern::Mixed},         // narrower, taller
        {1, 120, 60, 360, 45, Pattern::Random},        // wider, lower
        {1, 64, 48, 32, 24, Pattern::Random},          // half size: no filter
        {3, 64, 48, 50, 30, Pattern::Mixed},           // shrinks both ways: no filter
        {1, 2, 2, 3, 3, Pattern::Random},              // radius cut to the target
        {3, 3, 2, 9, 5, Pattern::Random},
        {1, 4, 7, 2, 30, Pattern::Random},
        {3, 5, 3, 400, 2, Pattern::Mixed},
        {1, 200, 260, 203, 261, Pattern::Mixed},       // barely grows: radii 2
        {3, 3, 3, 250, 260, Pattern::Random},          // radii capped at 100
        {1, 6, 5, 33000, 7, Pattern::Random},          // wider than the AVX2 edge-directed rows take
        {3, 6, 5, 40, 33000, Pattern::Mixed},          // taller than they take
    };
    return cases;
}

class UpScaleReference : public bbTest::TempFolderTest {};

// Runs each case with and without edge direction and compares the bytes with the reference. The
// two counters watch the cases themselves, so that a later change to the list cannot quietly leave
// the filter or the edge-directed rows untested.
TEST_F(UpScaleReference, CreateUpScaleGivesTheReferenceBytes)
{
    uint32_t seed = 11;
    int filtered = 0, directed = 0;
    for (const Case& c : Cases()) {
        const Image src = MakeImage(c.B, c.W, c.H, c.pattern, seed++);
        BitmapBuffer* b = MakeSource(src, true);
        ASSERT_NE(b, nullptr);
        for (bool edge : {false, true}) {
            const Image want = upscaleRef::UpScale(src, c.W2, c.H2, edge);
            BitmapBuffer* r =
                bbTransformations::CreateUpScale(b, uint32_t(c.W2), uint32_t(c.H2), nullptr, edge, true);
            ASSERT_NE(r, nullptr) << Describe(c, edge);
            EXPECT_EQ(Compare(ReadImage(*r), want), "") << Describe(c, edge);
            bbPlatform::ReleaseImage(r);
            // The cases must exercise the filter and the edge-directed rows.
            if (want.px != upscaleRef::InterpolateRows(src, c.W2, c.H2, edge).px)
                ++filtered;
            // This counts only where edge direction changes the reference's final image, since a
            // flat image, for one, gives the same bytes either way.
            if (edge && want.px != upscaleRef::UpScale(src, c.W2, c.H2, false).px)
                ++directed;
        }
        bbPlatform::ReleaseImage(b);
    }
    EXPECT_GE(filtered, 20);
    EXPECT_GE(directed, 15);
}

// Where AVX2 is available the filter runs its AVX2 loops; the SSE2 loops
// they replace must give the same bytes.
TEST_F(UpScaleReference, Sse2LoopsGiveTheSameBytes)
{
    // The switch stays set beyond this test unless it is turned back at the end. The checks in
    // between are EXPECTs, which carry on after a failure, so the reset is reached; an ASSERT here
    // could leave later tests on the SSE2 loops.
    bbUpscale::ForceSse2ForTests(true);
    uint32_t seed = 40;
    for (const Case& c : {Case{1, 87, 93, 301, 250, Pattern::Mixed}, Case{3, 50, 40, 150, 120, Pattern::Random},
                          Case{1, 40, 40, 160, 160, Pattern::Diagonal}}) {
        const Image src = MakeImage(c.B, c.W, c.H, c.pattern, seed++);
        for (bool edge : {false, true}) {
            // The largest feed is 128 rows and the tallest source here has 93, so each image goes
            // in as a single feed.
            const Image got = RunEngine(src, c.W2, c.H2, edge, 128LL * c.W, {128LL * c.W});
            EXPECT_EQ(Compare(got, upscaleRef::UpScale(src, c.W2, c.H2, edge)), "") << Describe(c, edge);
        }
    }
    bbUpscale::ForceSse2ForTests(false);
}

// Both the source and the result are kept out of memory. The 300 source rows make three bands of
// 128, 128 and 44 rows, so the result is written in several parts.
TEST_F(UpScaleReference, StoreModeGivesTheSameBytes)
{
    const Case c{3, 70, 300, 181, 777, Pattern::Mixed};
    const Image src = MakeImage(c.B, c.W, c.H, c.pattern, 5);
    BitmapBuffer* b = MakeSource(src, false);
    ASSERT_NE(b, nullptr);
    for (bool edge : {false, true}) {
        BitmapBuffer* r = bbTransformations::CreateUpScale(b, uint32_t(c.W2), uint32_t(c.H2), nullptr, edge, false);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->InMemory());
        EXPECT_EQ(Compare(ReadImage(*r), upscaleRef::UpScale(src, c.W2, c.H2, edge)), "") << Describe(c, edge);
        bbPlatform::ReleaseImage(r);
    }
    bbPlatform::ReleaseImage(b);
}

TEST_F(UpScaleReference, PaddedSourceRowsAreRead)
{
    const Image src = MakeImage(3, 41, 150, Pattern::Random, 9);
    // Each row holds 41 * 3 = 123 pixel bytes and 7 bytes of 0xA5, 130 in all. Stepping by the
    // pixel bytes instead of the row length would shift every row after the first.
    BitmapBuffer* b = MakeSource(src, true, 7);
    ASSERT_NE(b, nullptr);
    BitmapBuffer* r = bbTransformations::CreateUpScale(b, 100, 333, nullptr, true, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Compare(ReadImage(*r), upscaleRef::UpScale(src, 100, 333, true)), "");
    bbPlatform::ReleaseImage(r);
    bbPlatform::ReleaseImage(b);
}

// ------------------------------------------------------------ streaming

TEST(UpScaleStreaming, FeedsEndingInsideRowsGiveTheSameBytes)
{
    const Case cases[] = {{1, 37, 41, 129, 150, Pattern::Random},
                          {3, 37, 41, 129, 150, Pattern::Mixed},
                          {1, 37, 41, 20, 20, Pattern::Random},
                          {3, 5, 9, 23, 40, Pattern::Random}};
    for (const Case& c : cases) {
        const Image src = MakeImage(c.B, c.W, c.H, c.pattern, 21);
        for (bool edge : {false, true}) {
            // The largest feed allowed is 8 source rows, and no size in the lists below may exceed
            // it. The run in full bands is checked against the reference first; the other runs
            // then need only match that one.
            const long long band = 8LL * c.W;
            const Image whole = RunEngine(src, c.W2, c.H2, edge, band, {band});
            EXPECT_EQ(Compare(whole, upscaleRef::UpScale(src, c.W2, c.H2, edge)), "") << Describe(c, edge);
            // Feeds of one pixel, of a row and a bit, and of odd lengths.
            for (const std::vector<long long>& feeds :
                 {std::vector<long long>{1}, std::vector<long long>{c.W + 3LL},
                  std::vector<long long>{7, 1, band, 2LL * c.W - 1, 13}}) {
                EXPECT_EQ(Compare(RunEngine(src, c.W2, c.H2, edge, band, feeds), whole), "")
                    << Describe(c, edge) << ", feeds starting with " << feeds[0];
            }
            // Rows written straight into a caller's target: the same rows,
            // and the whole target holds the image.
            std::vector<uint8_t> target(size_t(c.W2) * c.H2 * c.B, 0);
            EXPECT_EQ(Compare(RunEngine(src, c.W2, c.H2, edge, band, {7, 1, band, 13}, target.data()), whole), "")
                << Describe(c, edge) << ", into a target";
            // RunEngine copied the rows as each feed returned. Looking at the target itself also
            // catches a later feed that overwrote rows already finished.
            EXPECT_TRUE(target == whole.px) << Describe(c, edge) << ", target content";
        }
    }
}

// Without the filter a row comes back in the feed that completes the last
// source row of its window.
TEST(UpScaleStreaming, RowsComeBackAsSoonAsTheirWindowIsComplete)
{
    for (bool edge : {false, true}) {
        // Both directions shrink, 13 to 10 and 20 to 17, so there is no filter; its windows would
        // hold rows back beyond those that interpolation needs.
        const int W = 13, H = 20, W2 = 10, H2 = 17;
        const Image src = MakeImage(1, W, H, Pattern::Random, 4);
        bbUpscale::UpScaleEngine* engine = nullptr;
        ASSERT_EQ(bbUpscale::CreateUpScaleEngine(8, W, H, W2, H2, edge, W, &engine), 0);
        int emitted = 0;
        for (int row = 0; row < H; ++row) {
            const uint8_t* out = nullptr;
            const long long done = bbUpscale::FeedUpScaleEngine(engine, src.px.data() + size_t(row) * W, W, &out);
            ASSERT_GE(done, 0);
            emitted += int(done / W2);
            // Counts the target rows whose last source row has arrived: one below sy for plain
            // rows, two for edge-directed ones, but no further than the last source row. With edge
            // direction and sy = 18 that would be row 20, so it is held at 19.
            int ready = 0;
            for (int y = 0; y < H2; ++y) {
                int32_t sy, ry;
                bbUpscale::MapRow(H, H2, uint32_t(y), &sy, &ry);
                if (std::min(sy + (edge ? 2 : 1), H - 1) <= row)
                    ++ready;
            }
            EXPECT_EQ(emitted, ready) << "after source row " << row << (edge ? " edge" : " plain");
        }
        EXPECT_EQ(emitted, H2);
        bbUpscale::FreeUpScaleEngine(engine);
    }
}

// ------------------------------------------------------------ engine refusals

TEST(UpScaleEngine, RefusesBadSizesAndFeeds)
{
    // The pointer starts as a non-null dummy that is not used as an engine. Otherwise the check
    // that a refused call sets it to null could pass without the call writing anything.
    bbUpscale::UpScaleEngine* engine = reinterpret_cast<bbUpscale::UpScaleEngine*>(1);
    struct Bad {
        int bits;
        uint32_t W, H, W2, H2;
        long long feed;
    };
    // Each entry has a single fault: a zero size, an empty feed, a depth other than 8 or 24 bits,
    // a side of 1, or a side one past kMaxSide.
    const Bad bad[] = {{8, 0, 10, 10, 10, 100},  {8, 10, 0, 10, 10, 100},  {8, 10, 10, 0, 10, 100},
                       {8, 10, 10, 10, 0, 100},  {8, 10, 10, 10, 10, 0},   {16, 10, 10, 10, 10, 100},
                       {32, 10, 10, 10, 10, 100}, {8, 1, 10, 10, 10, 100}, {24, 10, 10, 10, 1, 100},
                       {8, 10, 10, bbUpscale::kMaxSide + 1, 10, 100}};
    for (const Bad& b : bad) {
        EXPECT_EQ(bbUpscale::CreateUpScaleEngine(b.bits, b.W, b.H, b.W2, b.H2, false, b.feed, &engine), -2)
            << b.bits << " " << b.W << "x" << b.H << " -> " << b.W2 << "x" << b.H2 << " feed " << b.feed;
        EXPECT_EQ(engine, nullptr);
    }
    EXPECT_EQ(bbUpscale::CreateUpScaleEngine(8, 10, 10, 20, 20, false, 100, nullptr), -2);

    // A valid engine for 100 source pixels that takes at most 30 in one feed.
    ASSERT_EQ(bbUpscale::CreateUpScaleEngine(8, 10, 10, 20, 20, false, 30, &engine), 0);
    std::vector<uint8_t> px(200, 7);
    const uint8_t* out = nullptr;
    EXPECT_EQ(bbUpscale::FeedUpScaleEngine(nullptr, px.data(), 10, &out), -2);
    EXPECT_EQ(bbUpscale::FeedUpScaleEngine(engine, nullptr, 10, &out), -2);
    EXPECT_EQ(bbUpscale::FeedUpScaleEngine(engine, px.data(), 0, &out), -2);
    EXPECT_EQ(bbUpscale::FeedUpScaleEngine(engine, px.data(), -5, &out), -2);
    EXPECT_EQ(bbUpscale::FeedUpScaleEngine(engine, px.data(), 31, &out), -2);  // beyond the largest feed
    long long total = 0;
    // Four feeds of 25 make exactly the 100 source pixels. They succeed only if the refused feeds
    // above did not count towards the source.
    for (int i = 0; i < 4; ++i) {
        const long long done = bbUpscale::FeedUpScaleEngine(engine, px.data(), 25, &out);
        ASSERT_GE(done, 0);
        total += done;
    }
    // 100 pixels fed; a 101st is past the source.
    EXPECT_EQ(bbUpscale::FeedUpScaleEngine(engine, px.data(), 1, &out), -2);
    EXPECT_EQ(total, 20 * 20);
    bbUpscale::FreeUpScaleEngine(engine);
    // Freeing null has to be harmless, so callers can free without checking first.
    bbUpscale::FreeUpScaleEngine(nullptr);
}

// A first run counts the allocations that creating an engine needs; then each in turn is made to
// fail. Running out of memory must give -1, unlike the -2 for bad arguments, and must set the
// pointer to null.
TEST(UpScaleEngine, OutOfMemoryAtEveryAllocationFreesAndFails)
{
    for (bool edge : {false, true}) {
        const unsigned long before = bbPlatform::AllocationCount();
        bbUpscale::UpScaleEngine* engine = nullptr;
        ASSERT_EQ(bbUpscale::CreateUpScaleEngine(24, 50, 40, 200, 160, edge, 50 * 40, &engine), 0);
        bbUpscale::FreeUpScaleEngine(engine);
        const unsigned long used = bbPlatform::AllocationCount() - before;
        // With a count of zero the loop below would not run at all.
        ASSERT_GT(used, 5u);
        for (unsigned skip = 0; skip < used; ++skip) {
            bbPlatform::FailAllocations(skip, 1);
            engine = reinterpret_cast<bbUpscale::UpScaleEngine*>(1);
            EXPECT_EQ(bbUpscale::CreateUpScaleEngine(24, 50, 40, 200, 160, edge, 50 * 40, &engine), -1)
                << "allocation " << skip;
            EXPECT_EQ(engine, nullptr);
            // Switches the failure off again before the next round arms its own.
            bbPlatform::FailAllocations(0, 0);
        }
    }
}

// ------------------------------------------------------------ CreateUpScale

class UpScaleCreate : public bbTest::TempFolderTest {};

TEST_F(UpScaleCreate, ResultGeometryResolutionAndMode)
{
    for (bool inMemory : {true, false}) {
        const Image src = MakeImage(3, 10, 8, Pattern::Random, 2);
        BitmapBuffer* b = MakeSource(src, true);
        // The resolution differs from the 300 that MakeSource gives, so the result must have taken
        // it from the source as it is now.
        b->SetResolution(72);
        BitmapBuffer* r = bbTransformations::CreateUpScale(b, 25, 19, nullptr, true, inMemory);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->Width(), 25u);
        EXPECT_EQ(r->Height(), 19u);
        EXPECT_EQ(r->BytesPerRow(), 75u);
        EXPECT_EQ(r->Format(), RGB);
        EXPECT_EQ(r->Resolution(), 180);  // 25 x 72 / 10
        EXPECT_EQ(r->ColorCount(), 0);
        // The source is in memory in both rounds, so the result's mode has to come from the
        // argument and not from the source.
        EXPECT_EQ(r->InMemory(), inMemory);
        bbPlatform::ReleaseImage(r);
        bbPlatform::ReleaseImage(b);
    }
    // Truncated: 7 x 300 / 3 = 700, 8 x 300 / 3 = 800, 10 x 100 / 3 = 333.
    const Image gray = MakeImage(1, 3, 3, Pattern::Random, 2);
    BitmapBuffer* b = MakeSource(gray, true);
    b->SetResolution(100);
    BitmapBuffer* r = bbTransformations::CreateUpScale(b, 10, 4, nullptr, false, true);
    ASSERT_NE(r, nullptr);
    // The factor comes from the width. The height would give 4 x 100 / 3 = 133 instead.
    EXPECT_EQ(r->Resolution(), 333);
    EXPECT_EQ(r->Format(), Gray);
    EXPECT_EQ(r->BytesPerRow(), 10u);
    bbPlatform::ReleaseImage(r);
    bbPlatform::ReleaseImage(b);
}

TEST_F(UpScaleCreate, UnsupportedFormatsAreRefused)
{
    for (ImageFormat f : {BW, RGB256, RGBA}) {
        // 64 bytes a row are enough for 16 pixels in the widest of these formats, four bytes each,
        // so one size serves all three.
        BitmapBuffer* b = bbImage::NewImage(16u, 16u, 64u, f, 300, 0, nullptr, true);
        bbTest::StderrCapture err;
        EXPECT_EQ(bbTransformations::CreateUpScale(b, 32, 32, nullptr, true, true), nullptr);
        EXPECT_EQ(err.Text(), "Error:##err_unsupported_image_format## \"Only RGB and Gray images is allowed.\"\n")
            << "format " << int(f);
        bbPlatform::ReleaseImage(b);
    }
    EXPECT_TRUE(TempEntries().empty());
}

// Each entry has at least one side below 2, in the source or in the target. The result is asked
// for outside memory, so the check of the temporary folder at the end would show a store made
// before the refusal.
TEST_F(UpScaleCreate, SizesBelowTwoAreRefused)
{
    struct Size {
        unsigned W, H, W2, H2;
    };
    for (const Size s : {Size{1, 10, 4, 40}, Size{10, 1, 40, 4}, Size{10, 10, 1, 40}, Size{10, 10, 40, 1},
                         Size{10, 10, 0, 0}}) {
        BitmapBuffer* b = bbImage::NewImage(s.W, s.H, s.W, Gray, 300, 0, nullptr, true);
        bbTest::StderrCapture err;
        EXPECT_EQ(bbTransformations::CreateUpScale(b, s.W2, s.H2, nullptr, false, false), nullptr);
        EXPECT_NE(err.Text().find("Error:##err_image_too_small##"), std::string::npos);
        bbPlatform::ReleaseImage(b);
    }
    EXPECT_EQ(bbTransformations::CreateUpScale(nullptr, 10, 10, nullptr, false, true), nullptr);
    EXPECT_TRUE(TempEntries().empty());
}

// Counts the allocations of one complete run, including the release of its result, and then fails
// one at chosen points. What is required is that no entry stays in the temporary folder, whether
// or not the call could still finish.
TEST_F(UpScaleCreate, OutOfMemoryLeavesNothingBehind)
{
    const Image src = MakeImage(1, 40, 300, Pattern::Random, 8);
    BitmapBuffer* b = MakeSource(src, true);
    const unsigned long before = bbPlatform::AllocationCount();
    BitmapBuffer* r = bbTransformations::CreateUpScale(b, 90, 700, nullptr, true, false);
    ASSERT_NE(r, nullptr);
    bbPlatform::ReleaseImage(r);
    const unsigned long used = bbPlatform::AllocationCount() - before;
    // A failure early in the result, in the engine, and in the row loop.
    for (unsigned skip : {0u, 2u, 6u, unsigned(used / 2), unsigned(used - 2)}) {
        bbPlatform::FailAllocations(skip, 1);
        r = bbTransformations::CreateUpScale(b, 90, 700, nullptr, true, false);
        // Switched off straight after the call, so the failure cannot hit the release or the
        // checks that follow.
        bbPlatform::FailAllocations(0, 0);
        if (r) {
            // The one failed allocation fell where the result could still be finished.
            bbPlatform::ReleaseImage(r);
        }
        EXPECT_TRUE(TempEntries().empty()) << "allocation " << skip;
    }
    bbPlatform::ReleaseImage(b);
}

// ------------------------------------------------------------ progress and cancel

// The recorder's record under the caption "Up", with last_reported far
// below 0 so that every step reports.
progress_callback& Record(geoTest::ProgressRecorder& lua)
{
    // The reference points into the recorder, so `lua` has to outlive every use of it.
    progress_callback& record = *lua.Record();
    record.caption = "Up";
    record.last_reported = -1000;
    record.last_polled = -1000;
    return record;
}

// Rows the engine has emitted after the first `bands` feeds of 128 rows.
long long RowsAfterBands(const Image& src, int W2, int H2, bool edge, int bands)
{
    bbUpscale::UpScaleEngine* engine = nullptr;
    EXPECT_EQ(bbUpscale::CreateUpScaleEngine(src.B * 8, src.W, src.H, W2, H2, edge, 128LL * src.W, &engine), 0);
    long long rows = 0;
    for (int i = 0; i < bands; ++i) {
        const uint8_t* out;
        // Feeds full bands of 128 rows without looking at the height, so the source must have at
        // least 128 * bands rows.
        rows += bbUpscale::FeedUpScaleEngine(engine, src.px.data() + size_t(i) * 128 * src.W * src.B,
                                             128LL * src.W, &out) / W2;
    }
    bbUpscale::FreeUpScaleEngine(engine);
    return rows;
}

TEST_F(UpScaleCreate, ProgressAfterEverySecondBand)
{
    struct P {
        int H;
        size_t calls;
    };
    // One band never reaches a second; three bands report after the second; five report after the
    // second and the fourth. 300 rows are 128 + 128 + 44, and 600 rows are four full bands and 88
    // rows.
    for (const P p : {P{128, 0}, P{300, 1}, P{600, 2}}) {  // 1, 3 and 5 bands
        const Image src = MakeImage(1, 20, p.H, Pattern::Random, 3);
        BitmapBuffer* b = MakeSource(src, true);
        geoTest::ProgressRecorder lua;
        progress_callback& record = Record(lua);
        const int H2 = 2 * p.H + 1;
        BitmapBuffer* r = bbTransformations::CreateUpScale(b, 50, uint32_t(H2), &record, true, true);
        ASSERT_NE(r, nullptr);
        const std::vector<std::string> seen = lua.Texts();
        ASSERT_EQ(seen.size(), p.calls) << "height " << p.H;
        if (p.calls >= 1) {
            // Finished rows lag behind the source rows read, because their windows need later
            // ones. The expected percentage therefore comes from an engine given the same two
            // bands, not from the share of the source, and is cut to a whole number.
            const long long rows = RowsAfterBands(src, 50, H2, true, 2);
            EXPECT_EQ(seen[0], "Up:%" + std::to_string(int(rows * 100.0 / H2)));
        }
        EXPECT_TRUE(record.keep_going);
        bbPlatform::ReleaseImage(r);
        bbPlatform::ReleaseImage(b);
    }
}

TEST_F(UpScaleCreate, CancelReturnsNullAndLeavesNoStore)
{
    const Image src = MakeImage(3, 30, 600, Pattern::Random, 3);
    BitmapBuffer* b = MakeSource(src, true);
    bbPlatform::HANDLE event = bbPlatform::CreateEventA(bbPlatform::CancelEventName(getpid()).c_str());
    ASSERT_NE(event, nullptr);
    // The event carries this process's cancel name and is set before the call, so the cancel is
    // already waiting when the scaling first looks for it. The 600 source rows make five bands,
    // enough to reach that point before the end.
    ASSERT_TRUE(bbPlatform::SetEvent(event));
    geoTest::ProgressRecorder lua;
    progress_callback& record = Record(lua);
    bbTest::StderrCapture err;
    EXPECT_EQ(bbTransformations::CreateUpScale(b, 90, 1800, &record, false, false), nullptr);
    EXPECT_EQ(err.Text(), "");  // a cancel is not reported
    EXPECT_FALSE(record.keep_going);
    EXPECT_TRUE(lua.Texts().empty());
    // The result was to be kept outside memory, so an empty folder shows that the part already
    // begun was removed.
    EXPECT_TRUE(TempEntries().empty());
    // The cancel was consumed: the next call runs to its end.
    BitmapBuffer* r = bbTransformations::CreateUpScale(b, 90, 1800, &record, false, false);
    // The same record is passed in with keep_going still false from the cancelled call; that old
    // value must not stop the new one.
    EXPECT_NE(r, nullptr);
    bbPlatform::ReleaseImage(r);
    bbPlatform::CloseHandle(event);
    bbPlatform::ReleaseImage(b);
}

}  // namespace
