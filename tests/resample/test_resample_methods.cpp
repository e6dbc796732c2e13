// Every method against its plain reference, byte for byte, on random rows
// of awkward widths, in one band and in many.
#include <random>
#include <string>
#include <vector>

#include "reference.h"
#include "resample/resample_internal.h"
#include "testsupport.h"

using namespace bbResampleTest;

namespace {

// Random band heights adding up to H; the first at least `firstMin`, the
// others at least `otherMin`.
std::vector<size_t> RandomBands(size_t H, size_t firstMin, size_t otherMin, uint32_t seed)
{
    // mt19937 gives the same sequence for the same seed everywhere, so a failing split can be
    // repeated from its seed.
    std::mt19937 rng(seed);
    std::vector<size_t> bands;
    size_t left = H;
    // The first height is firstMin plus 0 to 5, cut to H so that a short image becomes a single
    // band.
    size_t first = std::min(H, firstMin + rng() % 6);
    bands.push_back(first);
    left -= first;
    while (left > 0) {
        size_t h = std::min(left, otherMin + rng() % 7);
        // A remainder too short to stand alone joins the current band. With otherMin 3, 10 rows
        // left and h = 8, the 2 rows over would be too few, so h becomes 10.
        if (left - h > 0 && left - h < otherMin)
            h = left;
        bands.push_back(h);
        left -= h;
    }
    return bands;
}

// Each case runs twice: with the vector paths, and with only the plain
// loops they must agree with.
std::string ModeName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Vector" : "Plain"; }

// The exponent methods need the private directory for their trace file as well as the vector
// switch, hence the two bases. The parameter is true for the vector paths.
class ExponentMethods : public bbTest::TempCwdTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        TempCwdTest::SetUp();
        bbResample::SetVectorsForTests(GetParam());
    }
    void TearDown() override
    {
        // The switch is shared by the whole process and outlives the test, so it is put back to on
        // for whichever test runs next.
        bbResample::SetVectorsForTests(true);
        TempCwdTest::TearDown();
    }
};
// The two-thirds and custom methods write no trace, so these tests do without a directory of their
// own and just set and restore the switch.
class VectorModeTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { bbResample::SetVectorsForTests(GetParam()); }
    void TearDown() override { bbResample::SetVectorsForTests(true); }
};
// The empty types give each group a suite name of its own, which the instantiations below refer
// to.
class TwoThirdsMethods : public VectorModeTest {};
class CustomMethods : public VectorModeTest {};

struct ExpCase {
    // H is at least 2 in each case, since a first exponent band of one row gives nothing and
    // leaves no carry to continue from.
    size_t w, H;
    uint32_t exponent;
};
// Widths past the kernels' chunk sizes (512 pixels of 24 bits, 2048 of 8)
// and vector widths (16 values) with their tails.
const ExpCase kExpCases[] = {{1, 2, 1},  {2, 5, 1},   {5, 7, 2},    {13, 23, 1},  {37, 11, 3},
                             {3, 4, 9},  {7, 9, 0},   {64, 17, 2},  {33, 3, 4},   {515, 3, 1},
                             {600, 4, 3}, {2100, 3, 1}, {2049, 4, 2}, {4099, 2, 3}};

// Runs the image through method 1 (both) or 4 (vertical) in `bands`, then
// fsLast; returns the concatenated output.
Bytes RunExponent(uint32_t method, uint32_t exponent, unsigned bpp, const Bytes& img, size_t w,
                  const std::vector<size_t>& bands, size_t rowBytes)
{
    // A fresh object for each run, so that no carry from an earlier split can hide a mistake in
    // this one.
    Probe p;
    tagRESAMPLEINFO info(method, 0, 0, exponent, 0);
    p.Create(&info);
    Bytes all;
    size_t row = 0;
    for (size_t b = 0; b < bands.size(); ++b) {
        Bytes band(img.begin() + row * rowBytes, img.begin() + (row + bands[b]) * rowBytes);
        // The band copy holds exactly the rows passed in, and the stage follows from the position:
        // the first band opens the run and the others continue it.
        CallOut c = Call(p, w, bands[b], bpp, band, b == 0 ? fsFirst : fsMiddle);
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        row += bands[b];
    }
    // The bands so far gave (H - 1) * F rows, because the last source row is held back. This call
    // adds its F rows and brings the total to H * F, which is what the references produce.
    CallOut last = Call(p, w, 0, bpp, {}, fsLast);
    all.insert(all.end(), last.bytes.begin(), last.bytes.end());
    return all;
}

}  // namespace

// false runs first and is named Plain, then true as Vector. Both are held to the same references,
// so they must also agree with each other.
INSTANTIATE_TEST_SUITE_P(PlainAndVector, ExponentMethods, ::testing::Values(false, true), ModeName);
INSTANTIATE_TEST_SUITE_P(PlainAndVector, TwoThirdsMethods, ::testing::Values(false, true), ModeName);
INSTANTIATE_TEST_SUITE_P(PlainAndVector, CustomMethods, ::testing::Values(false, true), ModeName);

TEST_P(ExponentMethods, BothWays8And24MatchTheReferenceInAnyBands)
{
    // The seed moves on with each image and each split, so no two cases share their noise, yet a
    // rerun sees the same data.
    uint32_t seed = 1;
    for (const ExpCase& c : kExpCases) {
        const uint32_t F = 1u << c.exponent;
        for (unsigned bpp : {8u, 24u}) {
            const int ch = static_cast<int>(bpp / 8);
            const size_t rowBytes = c.w * ch;
            Bytes img = bbTest::RandomBytes(rowBytes * c.H, seed++);
            Bytes expected = bpp == 8 ? RefExponent8(img, c.w, c.H, F) : RefExponent24(img, c.w, c.H, F);
            const size_t outRow = F * c.w * ch;
            // The undivided image comes first: if this fails the arithmetic is wrong, while a
            // failure in the splits alone points at the carry.
            EXPECT_EQ(FirstDiff(RunExponent(1, c.exponent, bpp, img, c.w, {c.H}, rowBytes), expected, outRow, ch), "")
                << "one band, w " << c.w << " H " << c.H << " F " << F << " bpp " << bpp;
            for (uint32_t split = 0; split < 3; ++split) {
                // The first band needs 2 rows to emit anything. After that a single row is enough,
                // since the carried one pairs with it.
                auto bands = RandomBands(c.H, 2, 1, seed++);
                EXPECT_EQ(FirstDiff(RunExponent(1, c.exponent, bpp, img, c.w, bands, rowBytes), expected, outRow, ch), "")
                    << "bands, w " << c.w << " H " << c.H << " F " << F << " bpp " << bpp;
            }
        }
    }
}

TEST_P(ExponentMethods, Vertical8And24MatchTheReferenceInAnyBands)
{
    uint32_t seed = 100;
    for (const ExpCase& c : kExpCases) {
        const uint32_t F = 1u << c.exponent;
        for (unsigned bpp : {8u, 24u}) {
            const size_t rowBytes = c.w * bpp / 8;
            Bytes img = bbTest::RandomBytes(rowBytes * c.H, seed++);
            // Going down, each byte depends just on the bytes above and below it, so the reference
            // takes the row length in bytes and needs no channel count.
            Bytes expected = RefExponentV(img, rowBytes, c.H, F);
            for (uint32_t split = 0; split < 3; ++split) {
                auto bands = split == 0 ? std::vector<size_t>{c.H} : RandomBands(c.H, 2, 1, seed++);
                EXPECT_EQ(FirstDiff(RunExponent(4, c.exponent, bpp, img, c.w, bands, rowBytes), expected, rowBytes,
                                    static_cast<int>(bpp / 8)),
                          "")
                    << "w " << c.w << " H " << c.H << " F " << F << " bpp " << bpp;
            }
        }
    }
}

TEST_P(ExponentMethods, HorizontalMatchesTheReference)
{
    uint32_t seed = 200;
    for (const ExpCase& c : kExpCases) {
        const uint32_t F = 1u << c.exponent;
        for (unsigned bpp : {8u, 24u}) {
            const int ch = static_cast<int>(bpp / 8);
            Bytes img = bbTest::RandomBytes(c.w * ch * c.H, seed++);
            Probe p;
            tagRESAMPLEINFO info(3, 0, 0, c.exponent, 0);
            p.Create(&info);
            // Starting with fsMiddle is deliberate: this method keeps nothing between calls, so it
            // needs no opening band and no closing one.
            CallOut out = Call(p, c.w, c.H, bpp, img, fsMiddle);
            EXPECT_EQ(out.size.width, F * c.w);
            EXPECT_EQ(out.size.height, c.H);
            EXPECT_EQ(FirstDiff(out.bytes, RefExponentH(img, c.w, c.H, F, ch), F * c.w * ch, ch), "")
                << "w " << c.w << " F " << F << " bpp " << bpp;
        }
    }
}

// 1 bit: rows follow one another bit by bit inside a band and inside each
// call's output; every call's output starts at a whole byte.
TEST_P(ExponentMethods, OneBitMethodsRepeatPixelsInAnyBands)
{
    uint32_t seed = 300;
    struct BitCase {
        size_t w, H;
        uint32_t exponent;
    } cases[] = {{1, 2, 1}, {3, 5, 2}, {13, 9, 1}, {8, 4, 3}, {21, 12, 0}, {16, 7, 2}, {40, 10, 1}};
    for (const auto& c : cases) {
        const uint32_t F = 1u << c.exponent;
        // The image is held as one byte per pixel, and the noise is masked down to its lowest bit
        // further on. Packing into bits happens just before each call.
        BitRows img;
        Bytes noise = bbTest::RandomBytes(c.w * c.H, seed++);
        for (size_t y = 0; y < c.H; ++y)
            img.push_back(std::vector<uint8_t>(noise.begin() + y * c.w, noise.begin() + (y + 1) * c.w));
        for (auto& row : img)
            for (auto& v : row)
                v &= 1;
        for (uint32_t method : {1u, 4u, 3u}) {
            if (method == 4 && c.w % 8 != 0)
                continue;  // vertical rows must end on a byte (refused otherwise)
            // The factor applies along the directions the method enlarges: method 4 leaves the
            // width alone, method 3 the height, and method 1 changes both.
            const uint32_t Fx = method == 4 ? 1 : F, Fy = method == 3 ? 1 : F;
            const size_t W = c.w * Fx;
            BitRows expected = RefRepeat(img, Fx, Fy);
            for (uint32_t split = 0; split < 3; ++split) {
                auto bands = split == 0 ? std::vector<size_t>{c.H} : RandomBands(c.H, 2, 1, seed++);
                Probe p;
                tagRESAMPLEINFO info(method, 0, 0, c.exponent, 0);
                p.Create(&info);
                BitRows got;
                size_t row = 0;
                for (size_t b = 0; b < bands.size(); ++b) {
                    // The input layouts differ: method 3 reads rows that each start on a byte,
                    // while methods 1 and 4 read rows that run on bit after bit within the band.
                    Bytes band = method == 3 ? PackAligned(img, row, bands[b], c.w, (c.w + 7) / 8)
                                             : PackContinuous(img, row, bands[b], c.w);
                    CallOut out = Call(p, c.w, bands[b], 1, band, b == 0 ? fsFirst : fsMiddle);
                    EXPECT_EQ(out.size.width, W);
                    // The padding is added once per call, not once per row: 5 rows of 12 bits are
                    // 60 bits and take 8 bytes, where padded rows would take 10.
                    EXPECT_EQ(out.bytes.size(), (out.size.height * W + 7) / 8);
                    // Each call is unpacked separately. Joining the bytes first would put the
                    // spare bits at the end of one call between the rows of the next.
                    UnpackContinuous(out.bytes, out.size.height, W, got);
                    row += bands[b];
                }
                // The horizontal method has no held row, so a closing call belongs to the other
                // two methods.
                if (method != 3) {
                    CallOut last = Call(p, c.w, 0, 1, {}, fsLast);
                    EXPECT_EQ(last.size.height, F);
                    UnpackContinuous(last.bytes, last.size.height, W, got);
                }
                EXPECT_EQ(FirstDiffBits(got, expected), "")
                    << "method " << method << " w " << c.w << " H " << c.H << " F " << F;
            }
        }
    }
}

// ---- two-thirds ----

TEST_P(TwoThirdsMethods, MatchTheReferenceInAnyBands)
{
    uint32_t seed = 400;
    for (size_t w : {3ul, 4ul, 7ul, 31ul, 100ul, 301ul, 800ul}) {
        for (size_t H : {3ul, 10ul, 29ul, 61ul}) {
            for (unsigned bpp : {8u, 24u}) {
                const int ch = static_cast<int>(bpp / 8);
                // A row gives two pixels for each whole triple: at w = 100 that is 2 * 33 = 66,
                // and the last column is left out.
                const size_t rowBytes = w * ch, outRow = 2 * (w / 3) * ch;
                Bytes img = bbTest::RandomBytes(rowBytes * H, seed++);
                Bytes oneBand;
                for (uint32_t split = 0; split < 4; ++split) {
                    // Middle bands of at least 3 rows always complete the carried triple.
                    auto bands = split == 0 ? std::vector<size_t>{H} : RandomBands(H, 1, 3, seed++);
                    Probe p;
                    // All fields are zero because this method takes its sizes from the calls and
                    // derives nothing from the record.
                    tagRESAMPLEINFO info(0, 0, 0, 0, 0);
                    p.Create(&info);
                    Bytes got;
                    size_t row = 0;
                    for (size_t b = 0; b < bands.size(); ++b) {
                        Bytes band(img.begin() + row * rowBytes, img.begin() + (row + bands[b]) * rowBytes);
                        CallOut c = Call(p, w, bands[b], bpp, band, b == 0 ? fsFirst : fsMiddle);
                        got.insert(got.end(), c.bytes.begin(), c.bytes.end());
                        row += bands[b];
                    }
                    // The reference is told the bands as well: at 8 bits the rounding of a row
                    // triple depends on where a band starts, so another split may give other
                    // bytes.
                    EXPECT_EQ(FirstDiff(got, RefTwoThirds(img, w, bands, ch), outRow, ch), "")
                        << "w " << w << " H " << H << " bpp " << bpp << " split " << split;
                    // Triples are counted over the whole image and not per band: at H = 29 there
                    // are 9 of them and 18 output rows, however the rows are split. The 2 rows
                    // left in the carry are never output.
                    EXPECT_EQ(got.size(), outRow * 2 * (H / 3));
                    // 24 bits round jointly everywhere: any split gives the same bytes.
                    if (split == 0) {
                        // Split 0 is the undivided image and runs first, so the later splits have
                        // something to be compared with.
                        oneBand = got;
                    } else if (bpp == 24) {
                        EXPECT_EQ(FirstDiff(got, oneBand, outRow, 3), "") << "w " << w << " H " << H;
                    }
                }
            }
        }
    }
}

TEST_P(TwoThirdsMethods, OneBitKeepsFirstAndThirdPixels)
{
    uint32_t seed = 500;
    for (size_t w : {8ul, 13ul, 24ul, 29ul, 3ul}) {
        // At w = 29 there are 9 triples, so W = 18 pixels in outRow = 3 bytes, which leaves 6
        // spare bits in the last byte. At w = 13, W is 8 and nothing is spare.
        const size_t H = 20, inRow = (w + 7) / 8, W = 2 * (w / 3), outRow = (W + 7) / 8;
        BitRows img;
        Bytes noise = bbTest::RandomBytes(w * H, seed++);
        for (size_t y = 0; y < H; ++y) {
            std::vector<uint8_t> row(w);
            for (size_t x = 0; x < w; ++x)
                row[x] = noise[y * w + x] & 1;
            img.push_back(row);
        }
        for (uint32_t split = 0; split < 3; ++split) {
            auto bands = split == 0 ? std::vector<size_t>{H} : RandomBands(H, 1, 3, seed++);
            Probe p;
            tagRESAMPLEINFO info(0, 0, 0, 0, 0);
            p.Create(&info);
            BitRows got;
            size_t row = 0;
            for (size_t b = 0; b < bands.size(); ++b) {
                CallOut c = Call(p, w, bands[b], 1, PackAligned(img, row, bands[b], w, inRow), b == 0 ? fsFirst : fsMiddle);
                // This has to stop the test on failure, because the loop and the unpacking below
                // index the bytes by outRow and the height.
                ASSERT_EQ(c.bytes.size(), outRow * c.size.height);
                // The spare low bits of each output row are 0.
                for (size_t r = 0; r < c.size.height && W % 8; ++r)
                    EXPECT_EQ(c.bytes[r * outRow + outRow - 1] & (0xFF >> (W % 8)), 0) << "w " << w;
                UnpackAligned(c.bytes, c.size.height, W, outRow, got);
                row += bands[b];
            }
            EXPECT_EQ(FirstDiffBits(got, RefTwoThirdsBits(img, bands)), "") << "w " << w << " split " << split;
        }
    }
}

// ---- custom ----

TEST_P(CustomMethods, MatchTheReferenceBandByBand)
{
    uint32_t seed = 600;
    struct Case {
        size_t w, H, tw, th;
    } cases[] = {{2, 1, 4, 1},    {17, 23, 5, 7},   {17, 23, 40, 61}, {100, 64, 33, 20},
                 {9, 130, 9, 130}, {31, 47, 31, 12}, {5, 300, 12, 75}, {64, 40, 1, 1},
                 {24, 64, 6, 16}, {36, 45, 12, 15}};
    for (const Case& c : cases) {
        for (unsigned bpp : {8u, 24u}) {
            const int ch = static_cast<int>(bpp / 8);
            const size_t rowBytes = c.w * ch;
            Bytes img = bbTest::RandomBytes(rowBytes * c.H, seed++);
            for (uint32_t split = 0; split < 3; ++split) {
                // Any band height of 1 or more will do here: the custom method carries row counts
                // from band to band, not pixel rows, so even a band that yields no output is
                // accounted for.
                auto bands = split == 0 ? std::vector<size_t>{c.H} : RandomBands(c.H, 1, 1, seed++);
                Probe p;
                tagRESAMPLEINFO info(2, static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.H),
                                     static_cast<uint32_t>(c.tw), static_cast<uint32_t>(c.th));
                p.Create(&info);
                // The reference starts from the ratios Create derived, so both sides round from
                // the same doubles and a difference must come from the sampling.
                RefCustomState ref{p.ratioX, p.ratioY};
                Bytes got, expected;
                size_t row = 0;
                for (size_t b = 0; b < bands.size(); ++b) {
                    Bytes band(img.begin() + row * rowBytes, img.begin() + (row + bands[b]) * rowBytes);
                    CallOut out = Call(p, c.w, bands[b], bpp, band, b == 0 ? fsFirst : fsMiddle);
                    double spread;
                    // This moves the reference's counts forward and fills in spread, so it must
                    // run exactly once per band and in band order. Skipping it for a band without
                    // output would shift all the later ones.
                    uint32_t n = RefCustomRows(ref, bands[b], b == 0, spread);
                    EXPECT_EQ(out.size.height, n);
                    EXPECT_EQ(out.size.width, c.tw);
                    // The reference sees the rows of this band and no others, so a sample near the
                    // lower edge does not reach into the next band. That is why results are
                    // compared band by band and not with a whole-image scaling.
                    Bytes e = RefCustomBand(band.data(), c.w, bands[b], c.tw, n, ref.ratioX, spread, ch);
                    got.insert(got.end(), out.bytes.begin(), out.bytes.end());
                    expected.insert(expected.end(), e.begin(), e.end());
                    row += bands[b];
                }
                EXPECT_EQ(FirstDiff(got, expected, c.tw * ch, ch), "")
                    << "w " << c.w << " H " << c.H << " to " << c.tw << "x" << c.th << " bpp " << bpp;
                // The run's rows add up to the truncation of ratioY * H.
                EXPECT_EQ(got.size() / (c.tw * ch), static_cast<size_t>(p.ratioY * static_cast<double>(c.H)));
            }
        }
    }
}

TEST_P(CustomMethods, OneBitMatchesTheReferenceBandByBand)
{
    uint32_t seed = 700;
    struct Case {
        size_t w, H, tw, th;
    } cases[] = {{2, 1, 4, 1}, {13, 20, 5, 7}, {13, 20, 29, 41}, {64, 33, 17, 16}, {7, 9, 8, 9}};
    for (const Case& c : cases) {
        BitRows img;
        Bytes noise = bbTest::RandomBytes(c.w * c.H, seed++);
        for (size_t y = 0; y < c.H; ++y) {
            std::vector<uint8_t> row(c.w);
            for (size_t x = 0; x < c.w; ++x)
                row[x] = noise[y * c.w + x] & 1;
            img.push_back(row);
        }
        // Input and output differ in layout: source rows run on bit after bit, while each target
        // row starts on a new byte. 17 target pixels take 3 bytes, with 7 bits to spare.
        const size_t outRow = (c.tw + 7) / 8;
        for (uint32_t split = 0; split < 3; ++split) {
            auto bands = split == 0 ? std::vector<size_t>{c.H} : RandomBands(c.H, 1, 1, seed++);
            Probe p;
            tagRESAMPLEINFO info(2, static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.H),
                                 static_cast<uint32_t>(c.tw), static_cast<uint32_t>(c.th));
            p.Create(&info);
            RefCustomState ref{p.ratioX, p.ratioY};
            BitRows got, expected;
            size_t row = 0;
            for (size_t b = 0; b < bands.size(); ++b) {
                CallOut out = Call(p, c.w, bands[b], 1, PackContinuous(img, row, bands[b], c.w), b == 0 ? fsFirst : fsMiddle);
                double spread;
                uint32_t n = RefCustomRows(ref, bands[b], b == 0, spread);
                // The height is settled before the bytes are looked at, since the checks below
                // walk n rows of outRow bytes.
                ASSERT_EQ(out.size.height, n);
                ASSERT_EQ(out.bytes.size(), n * outRow);
                // Bits beyond the target width keep what the destination held (0xA5 from Call).
                for (size_t r = 0; r < n && c.tw % 8; ++r)
                    EXPECT_EQ(out.bytes[r * outRow + outRow - 1] & (0xFF >> (c.tw % 8)), 0xA5 & (0xFF >> (c.tw % 8)));
                // Just the first tw bits of each row are unpacked, so the kept filler bits checked
                // above stay out of the comparison with the reference.
                UnpackAligned(out.bytes, n, c.tw, outRow, got);
                // The reference gets the whole image together with the band's first row, so row
                // must not be advanced until after this call.
                BitRows e = RefCustomBandBits(img, row, bands[b], c.tw, n, ref.ratioX, spread);
                expected.insert(expected.end(), e.begin(), e.end());
                row += bands[b];
            }
            EXPECT_EQ(FirstDiffBits(got, expected), "") << "w " << c.w << " to " << c.tw << "x" << c.th;
        }
    }
}
