// CColorMath: the nearest-colour table and the exact search.
#include <climits>
#include <cstring>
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

// Checks the 256-entry palette matcher against a slow reference. A test loads a palette with
// SetPalette, which builds a table of 65536 cells, and then compares the whole table or single
// answers. Colours with every channel in 0..255 are answered from the table, the rest by an exact
// search in GetNearestColor or by clamping in GetNearestColorUI, so the two kinds need different
// expected values. The parameterised tests run once per search path, chosen by a switch that lives
// outside the object.
std::vector<RGBQUAD> RandomPalette(uint32_t seed)
{
    // Four bytes per entry: the fourth, unused by the distance, is random too, so the whole-entry
    // comparisons in the index test cover it.
    const std::vector<uint8_t> bytes = bbTest::RandomBytes(1024, seed);
    std::vector<RGBQUAD> p(256);
    for (unsigned i = 0; i < 256; ++i)
        p[i] = RGBQUAD{bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], bytes[4 * i + 3]};
    return p;
}

// The tests overwrite a few entries of this; the remaining copies all tie, so the lowest index
// among them is the one expected.
std::vector<RGBQUAD> Uniform(RGBQUAD c) { return std::vector<RGBQUAD>(256, c); }

// "cell (r, g, b)" for a failure message.
std::string CellName(unsigned cell)
{
    // Undoes blue * 2048 + green * 32 + red: cell 6311 gives red 6311 % 32 = 7, green 197 % 64 =
    // 5, blue 6311 / 2048 = 3. These are cell coordinates, not colour values.
    return "cell " + std::to_string(cell) + " (red " + std::to_string(cell % 32) + ", green " +
           std::to_string(cell / 32 % 64) + ", blue " + std::to_string(cell / 2048) + ")";
}

void ExpectTableMatchesReference(CColorMath& math, const std::vector<RGBQUAD>& palette)
{
    const std::vector<uint8_t> expected = bbRef::Table(palette.data());
    const uint8_t* table = CColorMathInternals::Table(math);
    const long long at = bbTest::FirstDifference(expected.data(), table, expected.size());
    // The message indexes with `at`, which is -1 on a match; gtest evaluates the streamed part
    // only on failure. ASSERT leaves just this helper, not the calling test.
    ASSERT_EQ(at, -1) << "first difference at " << CellName(unsigned(at)) << ": reference "
                      << int(expected[size_t(at)]) << ", table " << int(table[at]);
}

}  // namespace

class ColorMathPaths : public ::testing::TestWithParam<bool> {
protected:
    // Runs before the test body, so the path is already chosen when the body builds its CColorMath
    // and fills the table.
    void SetUp() override { UseSSE2SearchOnly(GetParam()); }
    // The setting outlives the fixture; without this reset, later tests would run on the SSE2 path
    // too.
    void TearDown() override { UseSSE2SearchOnly(false); }
};
INSTANTIATE_TEST_SUITE_P(SearchPath, ColorMathPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SSE2" : "Best"; });

TEST_P(ColorMathPaths, TableEqualsPlainSearchOfEachCellsHighestCorner)
{
    struct Case {
        const char* name;
        std::vector<RGBQUAD> palette;
    };
    std::vector<RGBQUAD> duplicates = RandomPalette(5);
    for (unsigned i = 0; i < 256; i += 2)
        duplicates[i + 1] = duplicates[i];   // every pair tied: the even index must win
    // RGBQUAD lists blue first, so entry 100 is red 255, green 128, blue 0. White fills the rest,
    // and its lowest index, 0, must win all those ties.
    std::vector<RGBQUAD> sparse = Uniform(RGBQUAD{255, 255, 255, 0});
    sparse[200] = RGBQUAD{0, 0, 0, 0};
    sparse[100] = RGBQUAD{0, 128, 255, 0};
    const Case cases[] = {
        {"fixed", FixedQuads()},       {"random 1", RandomPalette(1)},  {"random 2", RandomPalette(2)},
        {"random 3", RandomPalette(3)}, {"pairs tied", duplicates},       {"three colours", sparse},
        {"all grey", Uniform(RGBQUAD{128, 128, 128, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CColorMath math;
        // SetPalette gets a copy, and the reference reads the untouched c.palette, so the expected
        // table cannot depend on what the call does to its argument.
        std::vector<RGBQUAD> palette = c.palette;
        math.SetPalette(palette.data());
        ExpectTableMatchesReference(math, c.palette);
    }
}

TEST(ColorMath, TableCellStandsForItsHighestCornerNotTheColour)
{
    std::vector<RGBQUAD> palette = Uniform(RGBQUAD{255, 255, 255, 0});
    palette[0] = RGBQUAD{0, 0, 0, 0};
    palette[1] = RGBQUAD{8, 8, 8, 0};
    CColorMath math;
    math.SetPalette(palette.data());
    // Cell (0, 0, 0) stands for (7, 3, 7), nearer to (8, 8, 8) than to black.
    EXPECT_EQ(math.GetNearestColor(0, 0, 0), 1);
    // The exact search measures from the colour itself: black is at distance 0, (8, 8, 8) at 3 *
    // 64 = 192.
    EXPECT_EQ(CColorMathInternals::FullSearch(math, 0, 0, 0), 0);
    // Out of the cube: GetNearestColor searches (-1, 0, 0) exactly, the
    // clamped lookup reads cell (0, 0, 0).
    EXPECT_EQ(math.GetNearestColor(-1, 0, 0), 0);
    EXPECT_EQ(math.GetNearestColorUI(-1, 0, 0), 1);
    EXPECT_EQ(math.GetNearestColorUI(-1000, -5, INT_MIN), 1);
    EXPECT_EQ(math.GetNearestColorUI(300, 256, INT_MAX), 2);   // clamped to white: first white entry
}

TEST(ColorMath, WhiteIsAnsweredByTheTableAndOutsideColoursByTheLiveEntries)
{
    std::vector<RGBQUAD> palette = Uniform(RGBQUAD{0, 0, 0, 0});
    palette[7] = RGBQUAD{255, 255, 255, 0};
    CColorMath math;
    math.SetPalette(palette.data());
    ASSERT_EQ(math.GetNearestColor(255, 255, 255), 7);
    // A change through GetPalette reaches the search at once, the table only
    // at the next SetPalette.
    math.GetPalette()[7] = RGBQUAD{0, 0, 0, 0};
    math.GetPalette()[9] = RGBQUAD{250, 250, 250, 0};
    EXPECT_EQ(math.GetNearestColor(255, 255, 255), 7);   // the table, not a search
    EXPECT_EQ(math.GetNearestColor(256, 255, 255), 9);   // a search of the live entries
    math.SetPalette(nullptr);
    // A null palette rebuilds the table from the object's current entries, so the edit to entry 9
    // now shows.
    EXPECT_EQ(math.GetNearestColor(255, 255, 255), 9);
    // Repeats the edits made through GetPalette in the local copy, which the reference table is
    // built from.
    palette[7] = RGBQUAD{0, 0, 0, 0};
    palette[9] = RGBQUAD{250, 250, 250, 0};
    ExpectTableMatchesReference(math, palette);
}

TEST(ColorMath, IdenticalEntriesAnswerTheLowerIndex)
{
    std::vector<RGBQUAD> palette = Uniform(RGBQUAD{0, 0, 0, 0});
    palette[10] = palette[20] = RGBQUAD{40, 200, 90, 0};
    CColorMath math;
    math.SetPalette(palette.data());
    EXPECT_EQ(math.GetNearestColor(90, 200, 40), 10);
    EXPECT_EQ(math.GetNearestColorUI(90, 200, 40), 10);
    // Blue 300 forces the search: entry 10 is 260 squared = 67600 away, black 8100 + 40000 + 90000
    // = 138100.
    EXPECT_EQ(math.GetNearestColor(90, 200, 300), 10);
    EXPECT_EQ(CColorMathInternals::SnapshotSearch(math, 90, 200, 300), 10);
    // And all-black entries 0..9, 11..19, 21..: black queries answer 0.
    EXPECT_EQ(math.GetNearestColor(-3, 0, 0), 0);
}

TEST_P(ColorMathPaths, ExactSearchesAgreeWithThePlainSearchOutsideTheCube)
{
    const std::vector<RGBQUAD> palettes[] = {FixedQuads(), RandomPalette(11), RandomPalette(12)};
    for (const auto& p : palettes) {
        std::vector<RGBQUAD> palette = p;
        CColorMath math;
        math.SetPalette(palette.data());
        const std::vector<uint8_t> noise = bbTest::RandomBytes(6 * 4000, 99);
        for (unsigned i = 0; i < 4000; ++i) {
            // Just outside the cube, far outside, and one channel past the
            // packed search's 16-bit range (the plain search takes those).
            const int spans[] = {300, 3000, 300};
            const int span = spans[i % 3];
            auto value = [&](unsigned j) {
                const int raw = noise[6 * i + 2 * j] | noise[6 * i + 2 * j + 1] << 8;
                // Gives -span..span + 255, so the cube is overshot equally on both sides: for span
                // 300, raw % 856 - 300 is -300..555.
                int v = raw % (2 * span + 256) - span;
                // In every third colour, i % 9 is 2, 5 or 8, so i % 9 / 3 picks red, green and
                // blue in turn. That channel becomes 32001..36000 with either sign.
                if (i % 3 == 2 && j == i % 9 / 3)
                    v = (raw & 1 ? -1 : 1) * (32001 + raw % 4000);
                return v;
            };
            const int r = value(0), g = value(1), b = value(2);
            const unsigned expected = bbRef::Nearest(palette.data(), r, g, b);
            const bool inside = r >= 0 && r <= 255 && g >= 0 && g <= 255 && b >= 0 && b <= 255;
            // Inside the cube GetNearestColor answers for the cell's corner, which may differ from
            // the exact nearest entry; the two searches below are exact everywhere.
            if (!inside) {
                ASSERT_EQ(math.GetNearestColor(r, g, b), expected) << r << "," << g << "," << b;
            }
            ASSERT_EQ(CColorMathInternals::FullSearch(math, r, g, b), expected) << r << "," << g << "," << b;
            ASSERT_EQ(CColorMathInternals::SnapshotSearch(math, r, g, b), expected) << r << "," << g << "," << b;
        }
    }
}

TEST(ColorMath, ColoursFartherThanTheSearchStartAnswerZero)
{
    // The search starts from a best distance of 2^31 - 1 with answer 0: a
    // colour at least that far from every entry keeps answer 0.
    std::vector<RGBQUAD> palette = FixedQuads();
    CColorMath math;
    math.SetPalette(palette.data());
    // Even white is 3 * 27745 squared, about 2.31e9, away, more than 2^31 - 1 (about 2.15e9). A
    // sum kept in a signed 32-bit integer would not hold it.
    EXPECT_EQ(math.GetNearestColor(28000, 28000, 28000), 0);
    EXPECT_EQ(math.GetNearestColor(26000, 26000, 0), 235 - 5);   // 1.35e9 from entry 230: found
    EXPECT_EQ(CColorMathInternals::SnapshotSearch(math, 28000, 28000, 28000), 0);
    EXPECT_EQ(CColorMathInternals::SnapshotSearch(math, 26000, 26000, 0), 230);
}

TEST(ColorMath, InRangeQueriesReadTheirCell)
{
    std::vector<RGBQUAD> palette = RandomPalette(21);
    CColorMath math;
    math.SetPalette(palette.data());
    const std::vector<uint8_t> table = bbRef::Table(palette.data());
    const std::vector<uint8_t> c = bbTest::RandomBytes(3 * 5000, 22);
    for (unsigned i = 0; i < 5000; ++i) {
        const int r = c[3 * i], g = c[3 * i + 1], b = c[3 * i + 2];
        // Both lookups must agree here, since clamping changes nothing for channels in 0..255.
        ASSERT_EQ(math.GetNearestColor(r, g, b), table[bbRef::Cell(r, g, b)]);
        ASSERT_EQ(math.GetNearestColorUI(r, g, b), table[bbRef::Cell(r, g, b)]);
    }
}

TEST(ColorMath, IndexOutsideThePaletteIsClamped)
{
    std::vector<RGBQUAD> palette = RandomPalette(31);
    CColorMath math;
    math.SetPalette(palette.data());
    // Compares all four bytes, the reserved one included.
    auto same = [](RGBQUAD a, RGBQUAD b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    EXPECT_TRUE(same(math[0], palette[0]));
    EXPECT_TRUE(same(math[137], palette[137]));
    EXPECT_TRUE(same(math[255], palette[255]));
    EXPECT_TRUE(same(math[-1], palette[0]));
    EXPECT_TRUE(same(math[INT_MIN], palette[0]));
    EXPECT_TRUE(same(math[256], palette[255]));
    EXPECT_TRUE(same(math[INT_MAX], palette[255]));
    // GetPalette is the object's own copy.
    EXPECT_NE(math.GetPalette(), palette.data());
    EXPECT_EQ(std::memcmp(math.GetPalette(), palette.data(), 1024), 0);
}

TEST(ColorMath, WithoutItsBuffersTheObjectAnswersZeroAndStaysSafe)
{
    // Makes the first allocation fail. It is armed only around the constructor and switched off
    // before the palette is loaded.
    bbPlatform::FailAllocations(0, 1);
    CColorMath math;
    bbPlatform::FailAllocations(0, 0);
    EXPECT_FALSE(CColorMathInternals::Ready(math));
    std::vector<RGBQUAD> palette = RandomPalette(41);
    math.SetPalette(palette.data());
    // SetPalette does not make up for the missing buffers: the object still has no palette after
    // it.
    EXPECT_EQ(math.GetPalette(), nullptr);
    EXPECT_EQ(math.GetNearestColor(1, 2, 3), 0);
    EXPECT_EQ(math.GetNearestColor(-1, 2, 3), 0);
    EXPECT_EQ(math.GetNearestColorUI(1, 2, 3), 0);
    // An index within 0..255 must also work without a palette, giving an entry whose red is 0.
    EXPECT_EQ(math[5].rgbRed, 0);
}
