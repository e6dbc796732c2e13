// CImageResample: set-up, dispatch, refusals, the worked cases of each
// method, the carry buffer's life and the exponent methods' trace lines.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "reference.h"
#include "testsupport.h"

using namespace bbResampleTest;

namespace {

// The exponent methods build the trace logger in the current directory on
// first use; run them in a private one so no trace file is left behind.
class ResampleTest : public bbTest::TempCwdTest {};

}  // namespace

// Probe's copy is deleted; build in place instead of returning by value.
#define MADE(name, ...)                                  \
    Probe name;                                          \
    do {                                                 \
        tagRESAMPLEINFO setup_(__VA_ARGS__);             \
        ASSERT_EQ(name.Create(&setup_), 1);              \
    } while (0)

// ---- records and set-up ----

TEST(ResampleSetup, RecordsHaveTheirWidths)
{
    // These are checked at compile time, so a record that gains a field or padding breaks the
    // build before a test runs.
    static_assert(sizeof(tagRESAMPLEINFO) == 20, "five 32-bit fields");
    static_assert(sizeof(IMAGEtagSIZE) == 8, "two 32-bit fields");
    static_assert(sizeof(FilterStage) == 4 && fsFirst == 0 && fsMiddle == 1 && fsLast == 2, "stages");
    tagRESAMPLEINFO a(1, 2, 3, 4, 5), b;
    // Binding the result of the assignment to a reference shows that it yields the left-hand
    // object itself and not a copy.
    tagRESAMPLEINFO& r = (b = a);
    EXPECT_EQ(&r, &b);
    EXPECT_EQ(b.method, 1u);
    EXPECT_EQ(b.sourceWidth, 2u);
    EXPECT_EQ(b.sourceHeight, 3u);
    EXPECT_EQ(b.targetWidth, 4u);
    EXPECT_EQ(b.targetHeight, 5u);
}

TEST(ResampleSetup, StartValues)
{
    Probe p;
    EXPECT_EQ(p.info, nullptr);
    EXPECT_EQ(p.carry, nullptr);
    EXPECT_EQ(p.carryWidth, 0u);
    EXPECT_EQ(p.carryRows, 0u);
    // A factor of 1 and ratios of 1.0 are neutral: multiplying by them leaves a size as it was
    // until Create derives real ones.
    EXPECT_EQ(p.factor, 1u);
    EXPECT_EQ(p.ratioX, 1.0);
    EXPECT_EQ(p.ratioY, 1.0);
    EXPECT_EQ(p.rowsOut, 0.0);
    EXPECT_EQ(p.rowsIn, 0.0);
}

TEST(ResampleSetup, ApplyBeforeCreateIsRefused)
{
    Probe p;
    uint8_t src[4] = {1, 2, 3, 4}, dst[64] = {};
    // The sevens are markers: a refused call must leave the caller's size record untouched, not
    // zero it.
    IMAGEtagSIZE size{7, 7};
    EXPECT_EQ(p.Apply(2, 2, 8, src, fsFirst, dst, &size), kRefused);
    EXPECT_EQ(size.width, 7u);
    EXPECT_EQ(size.height, 7u);
}

TEST(ResampleSetup, CreateDerivesTheMethodsValues)
{
    {
        // The fourth argument, the target width, serves as the exponent for this method: 1 << 3 =
        // 8.
        MADE(p, 1, 0, 0, 3, 0);
        EXPECT_EQ(p.factor, 8u);
        ASSERT_NE(p.info, nullptr);
        tagRESAMPLEINFO* own = p.info;
        // 35 - 32 = 3, so the factor is again 8, while the record keeps the 35 as it was given.
        tagRESAMPLEINFO again(1, 0, 0, 35, 0);  // the exponent counts modulo 32
        EXPECT_EQ(p.Create(&again), 1);
        EXPECT_EQ(p.factor, 8u);
        EXPECT_EQ(p.info, own);  // the record is made once and reused
        EXPECT_EQ(p.info->targetWidth, 35u);
    }
    for (uint32_t m : {3u, 4u}) {
        MADE(p, m, 0, 0, 2, 0);
        EXPECT_EQ(p.factor, 4u);
    }
    {
        // Here the same fields are real sizes: 100 / 400 and 75 / 300 both give 0.25. The factor
        // keeps its start value because no exponent is involved.
        MADE(p, 2, 400, 300, 100, 75);
        EXPECT_EQ(p.ratioX, 0.25);
        EXPECT_EQ(p.ratioY, 0.25);
        EXPECT_EQ(p.factor, 1u);
    }
    {
        MADE(p, 0, 400, 300, 5, 75);  // two-thirds derives nothing
        EXPECT_EQ(p.ratioX, 1.0);
        EXPECT_EQ(p.factor, 1u);
    }
}

// A derived class may call a method's variant before any Create().
class DirectCaller : public CImageResample {
public:
    // This calls the variant directly and so passes by whatever Apply checks first. The variant
    // itself has to notice that nothing was set up.
    unsigned long Custom8(uint8_t* src, uint8_t* dst) { return ApplyCustom256(2, 1, 8, src, fsFirst, dst, nullptr); }
};

TEST(ResampleSetup, VariantWithoutSetUpIsRefused)
{
    DirectCaller d;
    uint8_t src[2] = {1, 2}, dst[16] = {};
    EXPECT_EQ(d.Custom8(src, dst), kRefused);
}

TEST(ResampleSetup, UnknownMethodIsRefusedByApply)
{
    // Create accepts the unknown number. The refusal comes from Apply, both with a destination and
    // when a null destination asks for the size alone.
    MADE(p, 7, 4, 4, 4, 4);
    uint8_t src[16] = {}, dst[64] = {};
    EXPECT_EQ(p.Apply(4, 4, 8, src, fsFirst, dst, nullptr), kRefused);
    EXPECT_EQ(p.Apply(4, 4, 8, src, fsFirst, nullptr, nullptr), kRefused);
}

TEST_F(ResampleTest, EveryMethodRefusesBadDepthsAndStages)
{
    uint8_t src[256] = {}, dst[4096];
    for (uint32_t method = 0; method <= 4; ++method) {
        // A width of 8 ends on a whole byte. That keeps the 1-bit vertical rule out of play, so
        // the refusals below come from the depth or the stage.
        MADE(p, method, 8, 8, 1, 8);
        for (unsigned bpp : {0u, 2u, 4u, 16u, 32u}) {
            // The marker is laid down afresh for each depth, so a stray write is pinned to the
            // call that made it.
            std::memset(dst, 0xEE, sizeof dst);
            EXPECT_EQ(p.Apply(8, 4, bpp, src, fsFirst, dst, nullptr), kRefused) << method << " " << bpp;
            EXPECT_EQ(dst[0], 0xEE);
        }
        // These depths are all supported, which leaves the stage value 3, one past fsLast, as the
        // reason to refuse.
        for (unsigned bpp : {1u, 8u, 24u})
            EXPECT_EQ(p.Apply(8, 4, bpp, src, static_cast<FilterStage>(3), dst, nullptr), kRefused)
                << method << " " << bpp;
        EXPECT_EQ(p.carry, nullptr);  // refused calls leave no state
    }
}

TEST(ResampleSetup, CreateLeavesTheCarryAlone)
{
    MADE(p, 0, 6, 0, 0, 0);
    Bytes band(6 * 5, 9);
    // Five rows make one triple and leave 5 - 3 = 2 rows in the carry. The second Create switches
    // the method but must neither free that buffer nor reset its counts.
    CallOut c = Call(p, 6, 5, 8, band, fsFirst);
    ASSERT_NE(p.carry, nullptr);
    unsigned char* carry = p.carry;
    tagRESAMPLEINFO other(2, 6, 6, 3, 3);
    EXPECT_EQ(p.Create(&other), 1);
    EXPECT_EQ(p.carry, carry);
    EXPECT_EQ(p.carryRows, 2u);
    EXPECT_EQ(p.carryWidth, 6u);
}

// ---- exponent: worked cases ----

TEST_F(ResampleTest, Exponent8WorkedRows)
{
    MADE(p, 1, 0, 0, 1, 0);
    uint8_t src[4] = {10, 20, 30, 40};
    uint8_t out[8];
    IMAGEtagSIZE size{};
    // Two source rows yield (2 - 1) * 2 = 2 output rows of 4 bytes, because the second row has no
    // successor yet and waits in the carry.
    ASSERT_EQ(p.Apply(2, 2, 8, src, fsFirst, out, &size), 8ul);
    EXPECT_EQ(size.width, 4u);
    EXPECT_EQ(size.height, 2u);
    // Along the first row 10 ramps to 20 through 15, and the last pixel, having no right
    // neighbour, is repeated. The second output row lies halfway to the next source row: (10 + 30)
    // / 2 = 20 and (20 + 40) / 2 = 30, with 25 between them.
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{10, 15, 20, 20, 20, 25, 30, 30}));
    // The closing call passes no rows and a null source, since the held row supplies everything.
    // With nothing below to ramp toward, it is written F = 2 times unchanged.
    ASSERT_EQ(p.Apply(2, 0, 8, nullptr, fsLast, out, &size), 8ul);
    EXPECT_EQ(size.height, 2u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{30, 35, 40, 40, 30, 35, 40, 40}));
    EXPECT_EQ(p.carry, nullptr);  // fsLast frees it for 8 bits
    EXPECT_EQ(p.carryWidth, 0u);
}

TEST_F(ResampleTest, ExponentFirstBandNeedsTwoRows)
{
    // Methods 1 and 4 both ramp downward and so need a second row to aim at. The answer is 0
    // bytes, not a refusal, and the single row is not kept: no carry is made.
    for (uint32_t method : {1u, 4u}) {
        MADE(p, method, 0, 0, 1, 0);
        uint8_t src[2] = {10, 20};
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(p.Apply(2, 1, 8, src, fsFirst, out, nullptr), 0ul);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(p.carry, nullptr);
    }
}

TEST_F(ResampleTest, ExponentFsFirstWithTwoRowsEmitsFRows)
{
    MADE(p, 1, 0, 0, 2, 0);  // F = 4
    Bytes band = {0, 40, 80, 120};
    // One source row has a successor, so (2 - 1) * 4 = 4 rows come out, each 2 * 4 = 8 pixels
    // wide. Across the first, 0 climbs to 40 in steps of 40 / 4 = 10.
    CallOut c = Call(p, 2, 2, 8, band, fsFirst);
    EXPECT_EQ(c.size.height, 4u);
    EXPECT_EQ(c.size.width, 8u);
    // Only the first source row and the ramp toward the second appear.
    EXPECT_EQ(Bytes(c.bytes.begin(), c.bytes.begin() + 8), (Bytes{0, 10, 20, 30, 40, 40, 40, 40}));
}

TEST_F(ResampleTest, ExponentLastWithRowsKeepsTheCarry)
{
    MADE(p, 1, 0, 0, 1, 0);
    uint8_t src[4] = {10, 20, 30, 40}, out[8];
    ASSERT_EQ(p.Apply(2, 2, 8, src, fsFirst, out, nullptr), 8ul);
    // For 8 bits fsLast closes the run when the height is 0. Given a row it returns 0 and keeps
    // the carry, so the proper closing call below can still deliver the held row 30, 40.
    EXPECT_EQ(p.Apply(2, 1, 8, src, fsLast, out, nullptr), 0ul);
    ASSERT_NE(p.carry, nullptr);
    ASSERT_EQ(p.Apply(2, 0, 8, nullptr, fsLast, out, nullptr), 8ul);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{30, 35, 40, 40}));
}

TEST_F(ResampleTest, ExponentFactorOneDelaysByOneRow)
{
    for (unsigned bpp : {8u, 24u}) {
        // Exponent 0 makes F = 1, so the joined output must equal the input. The calls give 2, 1
        // and 1 rows for the 3, 1 and 0 rows passed in: the last row seen is held back each time.
        MADE(p, 1, 0, 0, 0, 0);
        const size_t w = 5, ch = bpp / 8;
        Bytes img = bbTest::RandomBytes(w * ch * 4, 3);
        CallOut a = Call(p, w, 3, bpp, Bytes(img.begin(), img.begin() + 3 * w * ch), fsFirst);
        CallOut b = Call(p, w, 1, bpp, Bytes(img.begin() + 3 * w * ch, img.end()), fsMiddle);
        CallOut c = Call(p, w, 0, bpp, {}, fsLast);
        Bytes all = a.bytes;
        all.insert(all.end(), b.bytes.begin(), b.bytes.end());
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(a.size.height, 2u);
        EXPECT_EQ(b.size.height, 1u);
        EXPECT_EQ(c.size.height, 1u);
        // FirstDiff gives an empty string when the two buffers agree; otherwise its text shows up
        // in the failure message.
        EXPECT_EQ(FirstDiff(all, img, w * ch, static_cast<int>(ch)), "");
    }
}

TEST_F(ResampleTest, ExponentHorizontalIgnoresTheStage)
{
    for (unsigned bpp : {1u, 8u, 24u}) {
        MADE(p, 3, 0, 0, 2, 0);
        // The band is sized for the widest depth, 3 rows * 7 pixels * 3 bytes = 63. The narrower
        // depths need less of it.
        Bytes band = bbTest::RandomBytes(3 * 7 * 3, 5);
        Bytes first = Call(p, 7, 3, bpp, band, fsFirst).bytes;
        EXPECT_EQ(Call(p, 7, 3, bpp, band, fsMiddle).bytes, first) << bpp;
        EXPECT_EQ(Call(p, 7, 3, bpp, band, fsLast).bytes, first) << bpp;
        // Without this the comparisons above would also hold if each call had returned nothing.
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(p.carry, nullptr);  // no state at all
    }
}

TEST_F(ResampleTest, Exponent1BitRepeatsPixels)
{
    MADE(p, 1, 0, 0, 2, 0);  // F = 4
    // Two rows "1,0" (w = 2), bit-continuous: bits 1,0,1,0.
    uint8_t src[1] = {0xA0};
    uint8_t out[4];
    IMAGEtagSIZE size{};
    // The height is (2 - 1) * 4 = 4 and the width 2 * 4 = 8, one byte a row. Single bits are
    // repeated instead of ramped, so 1,0 becomes 11110000, which is 0xF0.
    ASSERT_EQ(p.Apply(2, 2, 1, src, fsFirst, out, &size), 4ul);
    EXPECT_EQ(size.width, 8u);
    EXPECT_EQ(size.height, 4u);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xF0);
    ASSERT_EQ(p.Apply(2, 5, 1, nullptr, fsLast, out, &size), 4ul);  // h is ignored for 1 bit
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xF0);
    EXPECT_NE(p.carry, nullptr);  // and the carry stays
}

TEST_F(ResampleTest, ExponentMeasuringMiddleNeedsNoCarry)
{
    MADE(p, 1, 0, 0, 1, 0);
    IMAGEtagSIZE size{};
    // A middle band counts all 3 of its rows, because the carried row would pair with the first of
    // them: 3 * 2 = 6 rows of 20 bytes. With a null destination neither source nor carry is
    // needed.
    EXPECT_EQ(p.Apply(10, 3, 8, nullptr, fsMiddle, nullptr, &size), 3ul * 2 * 20);
    EXPECT_EQ(size.width, 20u);
    EXPECT_EQ(size.height, 6u);
    EXPECT_EQ(p.carry, nullptr);
}

TEST_F(ResampleTest, ExponentRefusesWhatItCannotDoSafely)
{
    uint8_t src[64] = {}, dst[4096];
    {
        // No run in progress: nothing to continue from.
        MADE(p, 1, 0, 0, 1, 0);
        // A middle or last band ramps from the held row, so without an earlier fsFirst there is no
        // starting point and the call is refused rather than answered with 0.
        EXPECT_EQ(p.Apply(4, 2, 8, src, fsMiddle, dst, nullptr), kRefused);
        EXPECT_EQ(p.Apply(4, 0, 8, src, fsLast, dst, nullptr), kRefused);
        MADE(v, 4, 0, 0, 1, 0);
        EXPECT_EQ(v.Apply(4, 2, 24, src, fsMiddle, dst, nullptr), kRefused);
    }
    {
        // A carry of another width or depth is not continued.
        MADE(p, 1, 0, 0, 1, 0);
        ASSERT_EQ(p.Apply(4, 2, 8, src, fsFirst, dst, nullptr), 16ul);
        EXPECT_EQ(p.Apply(5, 2, 8, src, fsMiddle, dst, nullptr), kRefused);
        EXPECT_EQ(p.Apply(4, 2, 24, src, fsMiddle, dst, nullptr), kRefused);
        // The two refusals above must not disturb the run. The matching band goes on from the
        // carry and yields 2 * 2 = 4 rows of 8 bytes.
        EXPECT_EQ(p.Apply(4, 2, 8, src, fsMiddle, dst, nullptr), 32ul);
    }
    {
        // 255 * F no longer fits in 32 bits from 2^25 on.
        MADE(p, 1, 0, 0, 25, 0);
        // The destination is null here and below, so these huge factors can be tried without a
        // buffer to match.
        EXPECT_EQ(p.Apply(1, 2, 8, src, fsFirst, nullptr, nullptr), kRefused);
        MADE(q, 4, 0, 0, 24, 0);
        // One step lower still fits: 255 * 2^24 = 4278190080, under the 32-bit limit of
        // 4294967295. One source row, one byte wide, is repeated into 2^24 rows.
        EXPECT_EQ(q.Apply(1, 2, 8, src, fsFirst, nullptr, nullptr), static_cast<unsigned long>(1u << 24));
    }
    {
        // Vertical 1-bit rows must end on a byte.
        MADE(p, 4, 0, 0, 1, 0);
        EXPECT_EQ(p.Apply(12, 2, 1, src, fsFirst, dst, nullptr), kRefused);
        // 16 pixels fill exactly 2 bytes, so (2 - 1) * 2 = 2 rows take 4 bytes, whereas 12 pixels
        // would end in the middle of a byte.
        EXPECT_EQ(p.Apply(16, 2, 1, src, fsFirst, dst, nullptr), 4ul);
    }
}

// ---- two-thirds: worked cases ----

TEST(TwoThirds, WhiteBlockStaysWhite)
{
    MADE(p, 0, 3, 3, 0, 0);
    Bytes band(9, 255);
    // 255 divides evenly by 3, so weights of two thirds and one third give 170 + 85 = 255 even
    // when each part is truncated alone.
    CallOut c = Call(p, 3, 3, 8, band, fsFirst);
    EXPECT_EQ(c.bytes, Bytes(4, 255));
    EXPECT_EQ(c.size.width, 2u);
    EXPECT_EQ(c.size.height, 2u);
}

TEST(TwoThirds, SplitAndJointRounding)
{
    const Bytes block = {10, 11, 12, 10, 11, 12, 10, 11, 12};
    MADE(p, 0, 3, 0, 0, 0);
    // Split rounding truncates each part before adding. Across: 20/3 + 11/3 = 6 + 3 = 9 and 11/3 +
    // 24/3 = 3 + 8 = 11. Down: 18/3 + 9/3 = 9 and 22/3 + 11/3 = 7 + 3 = 10.
    EXPECT_EQ(Call(p, 3, 3, 8, block, fsFirst).bytes, (Bytes{9, 10, 9, 10}));
    // The first triple of a middle band is rounded jointly in both passes,
    // also when no rows were carried.
    EXPECT_EQ(p.carryRows, 0u);
    // Joint rounding adds before it divides: (20 + 11) / 3 = 10 and (11 + 24) / 3 = 11, and the
    // downward pass over equal rows then loses nothing.
    EXPECT_EQ(Call(p, 3, 3, 8, block, fsMiddle).bytes, (Bytes{10, 11, 10, 11}));
    // The band's own triples: split horizontally, joint vertically:
    // rows (9, 11); vertical joint (2*9+9)/3 = 9, (2*11+11)/3 = 11.
    Bytes two = block;
    two.insert(two.end(), block.begin(), block.end());
    CallOut c = Call(p, 3, 6, 8, two, fsMiddle);
    EXPECT_EQ(c.bytes, (Bytes{10, 11, 10, 11, 9, 11, 9, 11}));
}

TEST(TwoThirds, OddWidthDropsTheLastColumns)
{
    MADE(p, 0, 7, 3, 0, 0);
    Bytes band = bbTest::RandomBytes(21, 1);
    CallOut c = Call(p, 7, 3, 8, band, fsFirst);
    // Seven columns hold two whole triples, and each gives two pixels: 2 * (7 / 3) = 4.
    EXPECT_EQ(c.size.width, 4u);
    Bytes changed = band;
    for (int r = 0; r < 3; ++r)
        changed[r * 7 + 6] ^= 0xFF;  // column 6 does not count
    MADE(q, 0, 7, 3, 0, 0);
    EXPECT_EQ(Call(q, 7, 3, 8, changed, fsFirst).bytes, c.bytes);
}

TEST(TwoThirds, BandsOf128CarryTwoOneZero)
{
    for (unsigned bpp : {1u, 8u, 24u}) {
        MADE(p, 0, 64, 0, 0, 0);
        const size_t rowBytes = bpp == 1 ? 8 : 64 * bpp / 8;
        Bytes band = bbTest::RandomBytes(128 * rowBytes, 9);
        CallOut a = Call(p, 64, 128, bpp, band, fsFirst);
        // 128 = 42 * 3 + 2, so 42 triples give 84 rows and 2 rows wait. With those, the next band
        // has 130 = 43 * 3 + 1 rows to work on, and the third has 1 + 128 = 129 = 43 * 3, which
        // empties the carry.
        EXPECT_EQ(a.size.height, 84u);
        EXPECT_EQ(p.carryRows, 2u);
        CallOut b = Call(p, 64, 128, bpp, band, fsMiddle);
        EXPECT_EQ(b.size.height, 86u);
        EXPECT_EQ(p.carryRows, 1u);
        CallOut c = Call(p, 64, 128, bpp, band, fsMiddle);
        EXPECT_EQ(c.size.height, 86u);
        EXPECT_EQ(p.carryRows, 0u);
        EXPECT_EQ(Call(p, 64, 0, bpp, {}, fsLast).result, 0ul);
    }
}

TEST(TwoThirds, TooShortMiddleBandIsNotTaken)
{
    MADE(p, 0, 6, 0, 0, 0);
    Bytes four = bbTest::RandomBytes(24, 2);
    Call(p, 6, 4, 8, four, fsFirst);
    ASSERT_EQ(p.carryRows, 1u);
    Bytes carried(p.carry, p.carry + 6);
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    IMAGEtagSIZE size{};
    // The carried row and this one make 2, short of a triple. The call returns 0 and does not add
    // the row to the carry, so a caller must not count it as consumed.
    EXPECT_EQ(p.Apply(6, 1, 8, four.data(), fsMiddle, out, &size), 0ul);
    EXPECT_EQ(size.height, 0u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(p.carryRows, 1u);
    EXPECT_EQ(Bytes(p.carry, p.carry + 6), carried);
    // Another width is not taken either.
    EXPECT_EQ(p.Apply(9, 3, 8, four.data(), fsMiddle, out, &size), 0ul);
    EXPECT_EQ(p.carryRows, 1u);
}

TEST(TwoThirds, ShortFirstBandIsCarried)
{
    MADE(p, 0, 3, 0, 0, 0);
    const Bytes rows = {10, 11, 12, 10, 11, 12, 10, 11, 12};
    // A first band, unlike a middle one, may be too short for a triple: its rows are stored and
    // the call returns 0. One more row then completes the triple.
    CallOut a = Call(p, 3, 2, 8, Bytes(rows.begin(), rows.begin() + 6), fsFirst);
    EXPECT_EQ(a.result, 0ul);
    EXPECT_EQ(a.size.height, 0u);
    EXPECT_EQ(p.carryRows, 2u);
    // The triple begins with carried rows and is rounded jointly, so the result is 10, 11 and not
    // the 9, 10 that a first band of three rows gives.
    CallOut b = Call(p, 3, 1, 8, Bytes(rows.begin() + 6, rows.end()), fsMiddle);
    EXPECT_EQ(b.bytes, (Bytes{10, 11, 10, 11}));
}

TEST(TwoThirds, ScratchFailureIsRefusedAndChangesNothing)
{
    MADE(p, 0, 6, 0, 0, 0);
    Bytes band = bbTest::RandomBytes(6 * 4, 4);
    Call(p, 6, 4, 8, band, fsFirst);
    unsigned char* carry = p.carry;
    // The whole buffer is saved, not just the one row in use, so that a write anywhere in the
    // carry would show.
    Bytes kept(p.carry, p.carry + p.carryBytes);
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    bbPlatform::FailAllocations(0, 1);
    EXPECT_EQ(p.Apply(6, 5, 8, band.data(), fsMiddle, out, nullptr), kRefused);
    // The failure is switched off straight after the one call it is meant for, before the state is
    // examined.
    bbPlatform::FailAllocations(0, 0);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(p.carry, carry);
    EXPECT_EQ(p.carryRows, 1u);
    EXPECT_EQ(Bytes(p.carry, p.carry + p.carryBytes), kept);
    // fsFirst needing a new carry that cannot be had is refused too.
    MADE(q, 0, 6, 0, 0, 0);
    bbPlatform::FailAllocations(1, 1);
    EXPECT_EQ(q.Apply(6, 4, 8, band.data(), fsFirst, out, nullptr), kRefused);
    bbPlatform::FailAllocations(0, 0);
    // A refused first band leaves the pointer null, so a later call cannot mistake a failed start
    // for a run in progress.
    EXPECT_EQ(q.carry, nullptr);
}

// A carry buffer left by a run of another depth or method with the same
// width was reused and then overrun; it must be made anew at its own size.
TEST_F(ResampleTest, CarryBufferIsRemadeForAnotherDepthOrMethod)
{
    MADE(p, 0, 30, 0, 0, 0);
    Call(p, 30, 5, 8, bbTest::RandomBytes(30 * 5, 1), fsFirst);
    // The buffer has room for three rows of the source: 3 * 30 = 90 bytes at 8 bits and 3 * 90 =
    // 270 at 24.
    EXPECT_EQ(p.carryBytes, 90ul);
    Call(p, 30, 5, 24, bbTest::RandomBytes(90 * 5, 2), fsFirst);  // same width, 24 bits
    EXPECT_EQ(p.carryBytes, 270ul);
    EXPECT_EQ(p.carryRows, 2u);
    // A 24-bit middle band on the 8-bit carry is not taken.
    MADE(q, 0, 30, 0, 0, 0);
    Call(q, 30, 5, 8, bbTest::RandomBytes(30 * 5, 1), fsFirst);
    uint8_t out[1024];
    // The width is the same, so the width alone cannot tell the two runs apart; the depth has to
    // be compared as well. The band is passed over with 0.
    EXPECT_EQ(q.Apply(30, 5, 24, bbTest::RandomBytes(90 * 5, 3).data(), fsMiddle, out, nullptr), 0ul);

    // After an exponent run (carry of W bytes) with the same width.
    MADE(e, 1, 0, 0, 1, 0);
    Call(e, 30, 3, 8, bbTest::RandomBytes(90, 4), fsFirst);
    // The exponent carry holds one widened row, 30 * 2 = 60 bytes. Create below leaves it in
    // place, so the two-thirds run starts with a buffer of equal carryWidth that is far smaller
    // than the 270 bytes it needs.
    EXPECT_EQ(e.carryBytes, 60ul);
    tagRESAMPLEINFO t(0, 30, 0, 0, 0);
    e.Create(&t);
    Call(e, 30, 5, 24, bbTest::RandomBytes(90 * 5, 5), fsFirst);
    EXPECT_EQ(e.carryBytes, 270ul);
    EXPECT_EQ(e.carryWidth, 30u);
}

// ---- custom: worked cases ----

TEST(Custom, WorkedRow)
{
    MADE(p, 2, 2, 1, 4, 1);
    // The ratio is 4 / 2 = 2, so the columns sample at 0, 0.5, 1 and 1.5. At 0.5 the value is
    // midway, 50; at 1.5 there is no pixel to the right and the last one, 100, is used.
    CallOut c = Call(p, 2, 1, 8, Bytes{0, 100}, fsFirst);
    EXPECT_EQ(c.bytes, (Bytes{0, 50, 100, 100}));
    EXPECT_EQ(c.size.width, 4u);
    EXPECT_EQ(c.size.height, 1u);
    EXPECT_EQ(Call(p, 2, 0, 8, {}, fsLast).result, 0ul);
}

TEST(Custom, QuarterHeightSharesRowsAcrossBands)
{
    MADE(p, 2, 4, 1000, 1, 250);
    EXPECT_EQ(p.ratioY, 0.25);
    Bytes band(4 * 128, 7);
    EXPECT_EQ(Call(p, 4, 128, 8, band, fsFirst).size.height, 32u);
    EXPECT_EQ(Call(p, 4, 128, 8, band, fsMiddle).size.height, 32u);
    // A band of 3 rows gives no row, but counts toward the next band.
    CallOut three = Call(p, 4, 3, 8, Bytes(12, 7), fsMiddle);
    EXPECT_EQ(three.result, 0ul);
    EXPECT_EQ(p.rowsIn, 259.0);
    EXPECT_EQ(p.rowsOut, 64.0);
    // (259 + 128) * 0.25 - 64 = 32.75: 32 rows; the next 129 rows bring 33.
    EXPECT_EQ(Call(p, 4, 128, 8, band, fsMiddle).size.height, 32u);
    // By now 387 rows are in and 96 are out: (387 + 129) * 0.25 - 96 = 33. The extra row is made
    // up of the fractions that earlier bands left over.
    EXPECT_EQ(Call(p, 4, 129, 8, Bytes(4 * 129, 7), fsMiddle).size.height, 33u);
    EXPECT_EQ(p.rowsOut, 129.0);
}

TEST(Custom, MeasuringMiddleKeepsTheCounts)
{
    MADE(p, 2, 4, 100, 2, 50);
    Bytes band(4 * 10, 1);
    Call(p, 4, 10, 8, band, fsFirst);
    const double in = p.rowsIn, out = p.rowsOut;
    IMAGEtagSIZE size{};
    // The null destination makes this a measuring call even though a source is given. It must
    // predict the size without moving the counts, or the real call after it would count the band
    // twice.
    unsigned long m = p.Apply(4, 7, 8, band.data(), fsMiddle, nullptr, &size);
    EXPECT_EQ(p.rowsIn, in);
    EXPECT_EQ(p.rowsOut, out);
    EXPECT_EQ(size.height, 3u);  // (10 + 7) * 0.5 - 5 = 3.5
    uint8_t dst[64];
    EXPECT_EQ(p.Apply(4, 7, 8, band.data(), fsMiddle, dst, &size), m);
    EXPECT_EQ(p.rowsIn, 17.0);
    // The first band gave 10 * 0.5 = 5 rows and this one 3, so 8 are out for 17 in.
    EXPECT_EQ(p.rowsOut, 8.0);
}

TEST(Custom, MeasuringFirstSetsOnlyRowsIn)
{
    MADE(p, 2, 4, 100, 2, 50);
    // A planted value, to show that measuring a first band does not reset rowsOut.
    p.rowsOut = 11.0;
    IMAGEtagSIZE size{};
    EXPECT_EQ(p.Apply(4, 100, 24, nullptr, fsFirst, nullptr, &size), 2ul * 3 * 50);
    EXPECT_EQ(size.width, 2u);
    EXPECT_EQ(size.height, 50u);
    EXPECT_EQ(p.rowsIn, 100.0);
    EXPECT_EQ(p.rowsOut, 11.0);
}

TEST(Custom, OneBitTiesGoToTheLowerIndex)
{
    // w = 2, target 4: sx = 0, 0.5, 1, 1.5. At 0.5 the left pixel counts.
    MADE(p, 2, 2, 1, 4, 1);
    uint8_t src[1] = {0x40};  // pixels 0, 1
    // The target fills the upper four bits, which become 0011. The lower four stay 1111, and
    // together they read 0x3F.
    uint8_t out[1] = {0x0F};  // the bits beyond the target width are kept
    IMAGEtagSIZE size{};
    ASSERT_EQ(p.Apply(2, 1, 1, src, fsFirst, out, &size), 1ul);
    // Columns: 0 -> px0 (0), 0.5 -> px0 (0), 1 -> px1 (1), 1.5 -> px1 (1).
    EXPECT_EQ(out[0], 0x3F);
}

TEST(Custom, NullSizeIsAccepted)
{
    uint8_t src[64] = {}, dst[4096];
    MADE(c, 2, 4, 4, 3, 3);
    // The return value is the sole report of the size when no record is passed: 3 * 3 = 9 bytes
    // here, and (2 * 2) * 2 = 8 for the two-thirds case below.
    EXPECT_EQ(c.Apply(4, 4, 8, src, fsFirst, dst, nullptr), 9ul);
    MADE(t, 0, 6, 3, 0, 0);
    EXPECT_EQ(t.Apply(6, 3, 8, src, fsFirst, dst, nullptr), 8ul);
}

// ---- the small ramp helpers ----

TEST(ResampleHelpers, CreateAndCopyPixels)
{
    MADE(p, 1, 0, 0, 2, 0);  // F = 4
    uint8_t ramp[4];
    // The ramp has F = 4 steps of 100 / 4 = 25 and stops before its end value. The 100 belongs to
    // the next pixel's ramp, so writing it here would double it.
    p.CopyPixels8bpp(ramp, 0, 100);
    EXPECT_EQ(Bytes(ramp, ramp + 4), (Bytes{0, 25, 50, 75}));
    p.CopyPixels8bpp(ramp, 7, 7);
    EXPECT_EQ(Bytes(ramp, ramp + 4), (Bytes{7, 7, 7, 7}));

    // The rows are 6 bytes apart but just F = 4 bytes wide, which leaves two spare columns that
    // show a write past the end.
    uint8_t rows[4 * 6] = {};
    const uint8_t first[4] = {100, 0, 255, 3}, next[4] = {0, 100, 1, 3};
    std::memcpy(rows, first, 4);
    p.CreatePixels8bpp(rows, const_cast<uint8_t*>(next), 6);
    // Row 0 is the input, so checking starts at row 1. Row j takes (4 - j) quarters of the first
    // row and j quarters of the next.
    for (uint32_t j = 1; j < 4; ++j)
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(rows[j * 6 + k], static_cast<uint8_t>(first[k] * (4 - j) / 4 + j * next[k] / 4)) << j << k;
    EXPECT_EQ(rows[1 * 6 + 3], 2);  // 3*3/4 + 1*3/4 = 2 + 0: each quotient truncated alone
    std::memcpy(rows, first, 4);
    p.CreatePixels8bpp(rows, nullptr, 6);
    // With no next row the value comes from the first row alone: 100 * (4 - 2) / 4 = 50.
    EXPECT_EQ(rows[2 * 6 + 0], 50);
    EXPECT_EQ(rows[1 * 6 + 4], 0);  // past the first F bytes nothing is written
}

// ---- trace lines ----

namespace {
std::string ReadAll(const char* path)
{
    // Binary mode keeps the carriage returns, which the expected text spells out. A file that
    // cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST_F(ResampleTest, ExponentCallsAreTraced)
{
    // The settings must be on disk before the first exponent call, because that call builds the
    // logger. The temporary stream closes at the end of this statement, so the text is complete by
    // then.
    std::ofstream("Debug.plist") << "[Modules]\nImageProcessing=2\n";
    MADE(p, 1, 0, 0, 1, 0);
    uint8_t src[4] = {10, 20, 30, 40}, out[8];
    ASSERT_EQ(p.Apply(2, 2, 8, src, fsFirst, out, nullptr), 8ul);
    // The header and the four inputs are logged before the stage is rejected, so the trace shows
    // BadCast and no result line. The one-row call after it leaves none either.
    EXPECT_EQ(p.Apply(2, 2, 8, src, static_cast<FilterStage>(3), out, nullptr), kRefused);
    EXPECT_EQ(p.Apply(2, 1, 8, src, fsFirst, out, nullptr), 0ul);
    MADE(v, 4, 0, 0, 1, 0);
    // A measuring call is traced too: 2 rows * 2 = 4 rows of 2 * 3 = 6 bytes give the 24 in the
    // log.
    ASSERT_EQ(v.Apply(2, 2, 24, nullptr, fsMiddle, nullptr, nullptr), 24ul);
    MADE(h, 3, 0, 0, 1, 0);
    ASSERT_EQ(h.Apply(2, 1, 1, src, fsLast, out, nullptr), 1ul);
    // The text is compared whole, so the order of the calls above, the blank lines and each mix of
    // line ends count. Changing a trace format means changing it here as well.
    const std::string expected =
        "-------------------- _CImageResample::ApplyExponent -----------------\r\n"
        " sourceWidth:2\n\r\n sourceHeight:2\n\r\n sourceBitsPixel:8\n\r\n stage:fsFirst\n\r\n"
        " Result: 4 * 2 (8 bytes)\n\r\n"
        "-------------------- _CImageResample::ApplyExponent -----------------\r\n"
        " sourceWidth:2\n\r\n sourceHeight:2\n\r\n sourceBitsPixel:8\n\r\n stage:BadCast\n\r\n"
        "-------------------- _CImageResample::ApplyExponent -----------------\r\n"
        " sourceWidth:2\n\r\n sourceHeight:1\n\r\n sourceBitsPixel:8\n\r\n stage:fsFirst\n\r\n"
        "-------------------- _CImageResample::ApplyExponentV -----------------\r\n"
        " sourceWidth:2\n\r\n sourceHeight:2\n\r\n sourceBitsPixel:24\n\r\n stage:fsMiddle\n\r\n"
        " Result: 2 * 4 (24 bytes)\n\r\n"
        "-------------------- _CImageResample::ApplyExponentH -----------------\r\n"
        " sourceWidth:2\n\r\n sourceHeight:1\n\r\n sourceBitsPixel:1\n\r\n stage:fsLast\n\r\n"
        " Result: 4 * 1 (1 bytes)\n\r\n";
    EXPECT_EQ(ReadAll("QMTest.log"), expected);
}

TEST_F(ResampleTest, TwoThirdsAndCustomAreNotTraced)
{
    std::ofstream("Debug.plist") << "[Modules]\nImageProcessing=2\n";
    uint8_t src[64] = {}, out[4096];
    MADE(t, 0, 6, 3, 0, 0);
    EXPECT_EQ(t.Apply(6, 3, 8, src, fsFirst, out, nullptr), 8ul);
    MADE(c, 2, 4, 4, 2, 2);
    EXPECT_EQ(c.Apply(4, 4, 8, src, fsFirst, out, nullptr), 4ul);
    MADE(e, 1, 0, 0, 0, 0);  // the first exponent call builds the logger
    e.Apply(1, 2, 8, src, fsFirst, nullptr, nullptr);
    const std::string log = ReadAll("QMTest.log");
    // Searching backwards from position 0 can match there alone, so this asks whether the log
    // starts with the exponent header.
    EXPECT_EQ(log.rfind("-------------------- _CImageResample::ApplyExponent ---", 0), 0u) << log;
    // Offset 40 lies past the class name in that first header, so any further hit would mean a
    // second traced call.
    EXPECT_EQ(log.find("_CImageResample", 40), std::string::npos) << log;
}

TEST_F(ResampleTest, FirstExponentCallWithoutSettingsLeavesAnEmptyTraceFile)
{
    MADE(p, 1, 0, 0, 1, 0);
    uint8_t src[4] = {10, 20, 30, 40}, out[8];
    ASSERT_EQ(p.Apply(2, 2, 8, src, fsFirst, out, nullptr), 8ul);
    std::ifstream in("QMTest.log", std::ios::binary);
    // The file has to be opened on its own first, since ReadAll gives an empty string for a
    // missing file as well.
    ASSERT_TRUE(in.good());
    EXPECT_EQ(ReadAll("QMTest.log"), "");
}
