// CImageConvertor: serpentine error diffusion onto a palette.
#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "bitmapbuffer/ColorMath.h"
#include "colormath/colormath_internal.h"
#include "fixed_quads.h"
#include "platform/platform.h"
#include "reference.h"
#include "testsupport.h"
#include "transform/convert_internal.h"

namespace {

using bbColorTest::FixedQuads;

std::vector<RGBQUAD> RandomPalette(uint32_t seed)
{
    const std::vector<uint8_t> bytes = bbTest::RandomBytes(1024, seed);
    std::vector<RGBQUAD> p(256);
    for (unsigned i = 0; i < 256; ++i)
        p[i] = RGBQUAD{bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], 0};
    return p;
}

// Ties everywhere: a cube of the levels 0, 50, .., 250 (even steps, so
// colours halfway between two levels are whole numbers) with its entries
// in falling order, then copies of 40 of them at higher indices.
std::vector<RGBQUAD> TiePalette()
{
    auto cube = [](int v) { return RGBQUAD{uint8_t(50 * (v / 36)), uint8_t(50 * (v / 6 % 6)), uint8_t(50 * (v % 6)), 0}; };
    std::vector<RGBQUAD> p(256);
    for (int i = 0; i < 216; ++i)
        p[size_t(i)] = cube(215 - i);
    for (int i = 216; i < 256; ++i)
        p[size_t(i)] = cube((i - 216) * 5);
    return p;
}

enum PaletteKind { kFixed, kRandom, kTies };

std::vector<RGBQUAD> MakePalette(PaletteKind kind, uint32_t seed)
{
    return kind == kFixed ? FixedQuads() : kind == kRandom ? RandomPalette(seed) : TiePalette();
}

// Copies the object's start errors into the reference, so both start alike.
void TakeErrors(CImageConvertor& c, bbRef::Convertor& ref)
{
    for (int ch = 0; ch < 3; ++ch) {
        const int32_t* row = CImageConvertorInternals::ErrorRow(c, ch);
        for (long k = -1; k <= long(ref.width); ++k)
            ref.E(ch, k) = row[k];
    }
}

void SetAllErrors(CImageConvertor& c, int32_t value)
{
    const size_t n = 3 * size_t(CImageConvertorInternals::BlockWidth(c)) + 6;
    int32_t* block = CImageConvertorInternals::ErrorBlock(c);
    for (size_t i = 0; i < n; ++i)
        block[i] = value;
}

std::string Where(long long at, unsigned width, unsigned bytesPerPixel)
{
    const long long pixel = at / bytesPerPixel;
    return "x " + std::to_string(pixel % width) + ", y " + std::to_string(pixel / width) + ", channel " +
           std::to_string(at % bytesPerPixel);
}

// A picture with flat runs at 0 and 255 (where the carried error pushes
// colours out of the cube) and noise elsewhere.
std::vector<uint8_t> Picture(unsigned width, unsigned height, uint32_t seed)
{
    std::vector<uint8_t> p = bbTest::RandomBytes(size_t(width) * height * 3, seed);
    for (size_t i = 0; i < p.size(); ++i) {
        const size_t x = i / 3 % width;
        if (x % 17 < 4)
            p[i] = 255;
        else if (x % 17 < 7)
            p[i] = 0;
        else if (x % 17 < 9)
            p[i] = uint8_t(250 + p[i] % 10 > 255 ? 255 : 250 + p[i] % 10);
    }
    return p;
}

}  // namespace

TEST(Convertor, ConvertEqualsThePlainReferenceAcrossBandsOfAnySize)
{
    constexpr int32_t kNoise = INT32_MIN;   // keep the start noise
    struct Case {
        unsigned width, height;
        std::vector<unsigned> bands;   // rows per call
        PaletteKind palette;
        bool indices;
        int32_t startError;            // every error value at the start, or kNoise
    } cases[] = {
        {87, 93, {1, 2, 40, 50}, kFixed, true, kNoise},
        {87, 93, {93}, kRandom, true, kNoise},
        {1, 7, {3, 4}, kFixed, true, kNoise},
        {2, 5, {5}, kRandom, true, kNoise},
        {300, 31, {10, 21}, kFixed, false, kNoise},
        {87, 93, {7, 86}, kRandom, false, kNoise},
        {101, 60, {60}, kTies, true, kNoise},
        {101, 60, {17, 43}, kTies, false, kNoise},
        // Colours pushed far out of the cube (beyond the cells kept around
        // it) and back.
        {64, 40, {13, 27}, kFixed, true, 150},
        {64, 40, {40}, kRandom, true, -400},
        {33, 20, {20}, kTies, true, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " palette " +
                     std::to_string(c.palette) + " start " + std::to_string(c.startError) +
                     (c.indices ? " Convert" : " Convert2RGB"));
        std::vector<RGBQUAD> palette = MakePalette(c.palette, c.width);
        const std::vector<uint8_t> picture = Picture(c.width, c.height, c.width * 7 + c.height);
        CImageConvertor convertor;
        convertor.Create(palette.data(), c.width);
        if (c.startError != kNoise)
            SetAllErrors(convertor, c.startError);
        bbRef::Convertor ref(palette.data(), c.width);
        TakeErrors(convertor, ref);
        const unsigned outPixel = c.indices ? 1 : 3;
        std::vector<uint8_t> got(size_t(c.width) * c.height * outPixel, 0xAB), want(got.size(), 0xCD);
        unsigned y = 0;
        for (unsigned rows : c.bands) {
            const uint8_t* in = picture.data() + size_t(y) * c.width * 3;
            uint8_t* out = got.data() + size_t(y) * c.width * outPixel;
            const unsigned long pixels = c.indices ? convertor.Convert(rows, const_cast<uint8_t*>(in), out)
                                                   : convertor.Convert2RGB(rows, const_cast<uint8_t*>(in), out);
            EXPECT_EQ(pixels, (unsigned long)rows * c.width);
            ref.Rows(rows, in, want.data() + size_t(y) * c.width * outPixel, c.indices);
            y += rows;
        }
        ASSERT_EQ(y, c.height);
        const long long at = bbTest::FirstDifference(want.data(), got.data(), got.size());
        ASSERT_EQ(at, -1) << "first difference at " << Where(at, c.width, outPixel) << ": reference "
                          << int(want[size_t(at)]) << ", convertor " << int(got[size_t(at)]);
        EXPECT_EQ(CImageConvertorInternals::RowsDone(convertor), c.height);
        for (int ch = 0; ch < 3; ++ch) {
            const int32_t* row = CImageConvertorInternals::ErrorRow(convertor, ch);
            for (long k = -1; k <= long(c.width); ++k)
                ASSERT_EQ(row[k], ref.E(ch, k)) << "error row " << ch << " entry " << k;
        }
    }
}

TEST(Convertor, OutOfCubeColoursGetTheExactNearestEntry)
{
    // Flat white with every start error at +10: every colour lands outside
    // the cube and must get the exact answer, white (entry 235), not
    // whatever a clamped cell would say; the cell of (265, 265, 265) can
    // only answer white, so nothing is searched. At +300 the colours lie
    // beyond the cells kept around the cube and each is searched.
    struct Case {
        int32_t error;
        unsigned long long searches;
    } cases[] = {{10, 0}, {300, 16}};
    std::vector<RGBQUAD> palette = FixedQuads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        CImageConvertor convertor;
        convertor.Create(palette.data(), 16);
        SetAllErrors(convertor, c.error);
        std::vector<uint8_t> white(16 * 3, 255), out(16);
        ResetConvertFullSearchCount();
        convertor.Convert(1, white.data(), out.data());
        EXPECT_EQ(ConvertFullSearchCount(), c.searches);
        for (unsigned x = 0; x < 16; ++x)
            EXPECT_EQ(out[x], 235) << "x " << x;
    }
}

// Both search paths of the palette engine (the processor's best and SSE2).
class ConvertorPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { UseSSE2SearchOnly(GetParam()); }
    void TearDown() override { UseSSE2SearchOnly(false); }
};
INSTANTIATE_TEST_SUITE_P(SearchPath, ConvertorPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SSE2" : "Best"; });

TEST_P(ConvertorPaths, EveryColourGetsTheTableCellInsideTheCubeAndTheExactEntryOutside)
{
    // Colours near the cube (where the convertor's cells answer), beyond
    // those cells, and far out; each asked twice, the second time from what
    // the cells learnt the first time. Sweeps run through whole slabs just
    // outside the cube, so that every cell there meets colours on both
    // sides of every boundary between entries, ties included.
    std::vector<std::array<int, 3>> colours;
    const std::vector<uint8_t> noise = bbTest::RandomBytes(3 * 2 * 6000, 41);
    for (size_t i = 0; i + 5 < noise.size(); i += 6) {
        const int spread = i % 4 == 0 ? 1400 : 600;   // -700..699 or -172..427
        auto v = [&](size_t j) { return int((noise[i + j] | noise[i + j + 1] << 8) % spread) - spread / 2 + 128; };
        colours.push_back({v(0), v(2), v(4)});
    }
    for (int a = -12; a < 0; a += 3)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; b += 5) {
                colours.push_back({a, g, b});
                colours.push_back({b, a, g});
                colours.push_back({g, b, 255 - a});
            }
    for (int v : {-20000, -5000, -1793, -1792, -129, -128, 383, 384, 2047, 2048, 20000})
        for (int w : {-3, 0, 100, 258})
            colours.push_back({v, w, 128}), colours.push_back({w, v, v}), colours.push_back({128, w, v});

    for (PaletteKind kind : {kFixed, kRandom, kTies}) {
        SCOPED_TRACE("palette " + std::to_string(kind));
        std::vector<RGBQUAD> palette = MakePalette(kind, 17);
        const std::vector<uint8_t> table = bbRef::Table(palette.data());
        CImageConvertor convertor;
        convertor.Create(palette.data(), 8);
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& c : colours) {
                const bool inside = c[0] >= 0 && c[0] <= 255 && c[1] >= 0 && c[1] <= 255 && c[2] >= 0 && c[2] <= 255;
                const unsigned want = inside ? table[bbRef::Cell(c[0], c[1], c[2])]
                                             : bbRef::Nearest(palette.data(), c[0], c[1], c[2]);
                const unsigned got = CImageConvertorInternals::Nearest(convertor, c[0], c[1], c[2]);
                ASSERT_EQ(got, want) << "pass " << pass << ", colour (" << c[0] << ", " << c[1] << ", " << c[2]
                                     << ")";
            }
    }
}

TEST(Convertor, ErrorsOfTwoSpreadNothingAndOfThreeSpreadByFloorShifts)
{
    // Entry 0 red 103, entry 1 red 104 (green and blue 100 everywhere, all
    // other entries copies of entry 0). The cell of red 96..103 answers 0,
    // of 104..111 answers 1, so the second pixel shows the carried error.
    std::vector<RGBQUAD> palette(256, RGBQUAD{100, 100, 103, 0});
    palette[1] = RGBQUAD{100, 100, 104, 0};
    struct Case {
        uint8_t red0, red1;
        uint8_t index0, index1;
        int32_t behind, below, ahead;   // red error entries -1, 0, 1 after the row
    } cases[] = {
        // error 2 (106 - 104): nothing carried, nothing spread
        {106, 103, 1, 0, 0, 0, 0},
        // error 3 (107 - 104): 7*3 >> 4 = 1 carried (103 + 1 -> entry 1); 5*3, 3*3, 3 >> 4 are 0
        {107, 103, 1, 1, 0, 0, 0},
        // error -3 (100 - 103): -2 carried (105 - 2 -> entry 0); -1 below, behind and ahead
        {100, 105, 0, 0, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.red0));
        CImageConvertor convertor;
        convertor.Create(palette.data(), 2);
        SetAllErrors(convertor, 0);
        uint8_t row[6] = {c.red0, 100, 100, c.red1, 100, 100};
        uint8_t out[2] = {9, 9};
        convertor.Convert(1, row, out);
        EXPECT_EQ(out[0], c.index0);
        EXPECT_EQ(out[1], c.index1);
        const int32_t* red = CImageConvertorInternals::ErrorRow(convertor, 0);
        EXPECT_EQ(red[-1], c.behind);
        EXPECT_EQ(red[0], c.below);
        EXPECT_EQ(red[1], c.ahead);
        EXPECT_EQ(red[2], 0);   // the second pixel's error is -1, 2 or 2: within -2..2
        for (int ch = 1; ch < 3; ++ch)
            for (long k = -1; k <= 2; ++k)
                EXPECT_EQ(CImageConvertorInternals::ErrorRow(convertor, ch)[k], 0);
    }
}

TEST(Convertor, TwoOneRowCallsEqualOneTwoRowCall)
{
    std::vector<RGBQUAD> palette = FixedQuads();
    const unsigned width = 61;
    const std::vector<uint8_t> picture = Picture(width, 2, 5);
    CImageConvertor a, b;
    a.Create(palette.data(), width);
    b.Create(palette.data(), width);
    std::memcpy(CImageConvertorInternals::ErrorBlock(b), CImageConvertorInternals::ErrorBlock(a),
                (3 * width + 6) * sizeof(int32_t));
    std::vector<uint8_t> one(2 * width), two(2 * width);
    a.Convert(1, const_cast<uint8_t*>(picture.data()), one.data());
    a.Convert(1, const_cast<uint8_t*>(picture.data()) + 3 * width, one.data() + width);
    b.Convert(2, const_cast<uint8_t*>(picture.data()), two.data());
    const long long at = bbTest::FirstDifference(one.data(), two.data(), one.size());
    EXPECT_EQ(at, -1) << Where(at, width, 1);
    EXPECT_EQ(CImageConvertorInternals::RowsDone(a), 2u);
    EXPECT_EQ(CImageConvertorInternals::RowsDone(b), 2u);
}

TEST(Convertor, StartErrorsComeFromTheTimeSeededGeneratorInFifteenBits)
{
    std::vector<RGBQUAD> palette = FixedQuads();
    const unsigned width = 5000;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const unsigned before = unsigned(std::time(nullptr));
        CImageConvertor convertor;
        convertor.Create(palette.data(), width);
        const unsigned after = unsigned(std::time(nullptr));
        if (before != after)
            continue;   // a second boundary fell inside the call: try again
        const std::vector<int32_t> expected = bbRef::StartErrors(before, 3 * width + 6);
        const int32_t* block = CImageConvertorInternals::ErrorBlock(convertor);
        std::set<int32_t> seen;
        long long sum = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(block[i], expected[i]) << "value " << i;
            ASSERT_GE(block[i], -10);
            ASSERT_LE(block[i], 10);
            seen.insert(block[i]);
            sum += block[i];
        }
        // Every value of -10..9 occurs, evenly (10 needs a draw of exactly
        // 32767); a 31-bit draw scaled as if it had 15 bits would overflow
        // and leave the range.
        for (int v = -10; v <= 9; ++v)
            EXPECT_EQ(seen.count(v), 1u) << v;
        EXPECT_NEAR(double(sum) / double(expected.size()), -0.5, 0.3);
        // ResetErrors reseeds the same way and restarts the row count.
        std::vector<uint8_t> row(3 * width, 128), out(width);
        convertor.Convert(1, row.data(), out.data());
        EXPECT_EQ(CImageConvertorInternals::RowsDone(convertor), 1u);
        const unsigned before2 = unsigned(std::time(nullptr));
        convertor.ResetErrors();
        if (unsigned(std::time(nullptr)) != before2)
            continue;
        EXPECT_EQ(CImageConvertorInternals::RowsDone(convertor), 0u);
        const std::vector<int32_t> again = bbRef::StartErrors(before2, 3 * width + 6);
        EXPECT_EQ(std::memcmp(block, again.data(), again.size() * sizeof(int32_t)), 0);
        return;
    }
    FAIL() << "the clock kept crossing second boundaries";
}

TEST(Convertor, AStartNoiseSeedReplacesTheTimeUntilCleared)
{
    std::vector<RGBQUAD> palette = FixedQuads();
    const unsigned width = 3000;
    const size_t count = 3 * width + 6;
    // Seeds far from any time a test runs at, so the clock cannot give them.
    const unsigned seeds[] = {7u, 123456u};
    for (unsigned seed : seeds) {
        SCOPED_TRACE(seed);
        CImageConvertor::SetStartNoiseSeed(seed);
        const std::vector<int32_t> expected = bbRef::StartErrors(seed, count);
        CImageConvertor a;
        a.Create(palette.data(), width);
        ASSERT_EQ(std::memcmp(CImageConvertorInternals::ErrorBlock(a), expected.data(), count * sizeof(int32_t)), 0)
            << "Create seeds with the host's seed";
        std::vector<uint8_t> row(3 * width, 77), out(width);
        a.Convert(1, row.data(), out.data());
        a.ResetErrors();
        EXPECT_EQ(std::memcmp(CImageConvertorInternals::ErrorBlock(a), expected.data(), count * sizeof(int32_t)), 0)
            << "ResetErrors seeds with it too";
    }
    // Cleared: the time seeds again.
    CImageConvertor::ClearStartNoiseSeed();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const unsigned before = unsigned(std::time(nullptr));
        CImageConvertor c;
        c.Create(palette.data(), width);
        if (unsigned(std::time(nullptr)) != before)
            continue;
        const std::vector<int32_t> expected = bbRef::StartErrors(before, count);
        EXPECT_EQ(std::memcmp(CImageConvertorInternals::ErrorBlock(c), expected.data(), count * sizeof(int32_t)), 0);
        return;
    }
    FAIL() << "the clock kept crossing second boundaries";
}

TEST(Convertor, NarrowerCreateKeepsTheRowsAndWiderCreateReallocates)
{
    std::vector<RGBQUAD> palette = FixedQuads();
    CImageConvertor c;
    c.Create(palette.data(), 200);
    int32_t* block = CImageConvertorInternals::ErrorBlock(c);
    SetAllErrors(c, 1000);
    c.Create(palette.data(), 100);
    EXPECT_EQ(CImageConvertorInternals::ErrorBlock(c), block);
    EXPECT_EQ(CImageConvertorInternals::RowWidth(c), 100u);
    EXPECT_EQ(CImageConvertorInternals::ErrorRow(c, 0)[50], 1000);
    EXPECT_EQ(CImageConvertorInternals::ErrorRow(c, 2)[99], 1000);
    c.Create(palette.data(), 50);
    EXPECT_EQ(CImageConvertorInternals::ErrorRow(c, 1)[10], 1000);
    // 100 > the current 50: a new block, new noise, even though the old
    // block had room.
    c.Create(palette.data(), 100);
    EXPECT_EQ(CImageConvertorInternals::BlockWidth(c), 100u);
    EXPECT_EQ(CImageConvertorInternals::RowWidth(c), 100u);
    for (size_t i = 0; i < 306; ++i) {
        const int32_t v = CImageConvertorInternals::ErrorBlock(c)[i];
        ASSERT_TRUE(v >= -10 && v <= 10) << "value " << i << " is " << v;
    }
}

TEST(Convertor, ResetAfterANarrowerCreateRefillsEveryRowInUse)
{
    // The rows of a narrowed object stay where the wide block put them; a
    // reset must reach all three, not just the first 3 * width + 6 values.
    std::vector<RGBQUAD> palette = FixedQuads();
    CImageConvertor c;
    c.Create(palette.data(), 200);
    SetAllErrors(c, 1000);
    c.Create(palette.data(), 50);
    c.ResetErrors();
    for (int ch = 0; ch < 3; ++ch)
        for (long k = -1; k <= 50; ++k) {
            const int32_t v = CImageConvertorInternals::ErrorRow(c, ch)[k];
            ASSERT_TRUE(v >= -10 && v <= 10) << "row " << ch << " entry " << k << " is " << v;
        }
}

TEST(Convertor, NullDestinationOrNoRowsConvertsNothing)
{
    std::vector<RGBQUAD> palette = FixedQuads();
    CImageConvertor fresh;
    std::vector<uint8_t> row(3 * 10, 7), out(10, 0xEE);
    EXPECT_EQ(fresh.Convert(3, row.data(), out.data()), 0u);   // width 0 before Create
    EXPECT_EQ(out[0], 0xEE);
    CImageConvertor c;
    c.Create(palette.data(), 10);
    EXPECT_EQ(c.Convert(3, row.data(), nullptr), 30u);
    EXPECT_EQ(c.Convert2RGB(4, row.data(), nullptr), 40u);
    EXPECT_EQ(CImageConvertorInternals::RowsDone(c), 0u);
    EXPECT_EQ(c.Convert(1, row.data(), out.data()), 10u);
    EXPECT_EQ(CImageConvertorInternals::RowsDone(c), 1u);
    EXPECT_NE(out[0], 0xEE);
    c.Create(palette.data(), 0);
    EXPECT_EQ(c.Convert(5, row.data(), out.data()), 0u);
}

TEST(Convertor, WithoutMemoryItConvertsNothingAndCountsNoPixels)
{
    std::vector<RGBQUAD> palette = FixedQuads();
    std::vector<uint8_t> row(3 * 10, 7), out(10, 0xEE);
    for (unsigned failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        // 0, 1: a buffer of the embedded CColorMath; 2: the error block.
        bbPlatform::FailAllocations(failing, 1);
        CImageConvertor c;
        c.Create(palette.data(), 10);
        bbPlatform::FailAllocations(0, 0);
        EXPECT_EQ(CImageConvertorInternals::ErrorBlock(c), nullptr);
        EXPECT_EQ(c.Convert(1, row.data(), out.data()), 0u);
        EXPECT_EQ(out[0], 0xEE);
        c.ResetErrors();   // nothing to fill, must not touch memory
    }
}
