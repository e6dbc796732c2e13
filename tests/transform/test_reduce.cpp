// CreateReduced against a plain reference of its two methods, worked cases,
// its limits, its format round trips, progress and cancel.
#include <cmath>

#include "geometry_testing.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"
#include "transform/reduce_internal.h"

using namespace geoTest;
using bbTransformations::CreateReduced;
using bbTransformations::rdArea;
using bbTransformations::rdLanczos3;
using bbTransformations::reduceType;

namespace {

// Gives bytes per pixel only for the formats RefReduce is fed, RGB and Gray. Other formats would
// also yield 1 here, so the reference must not be used on them.
unsigned Bpp(ImageFormat f) { return f == RGB ? 3 : 1; }

// The Q14 weights of result position i over every source position 0 .. S-1.
std::vector<int64_t> RefWeights(uint32_t S, uint32_t D, uint32_t i, reduceType type)
{
    // Positions a result pixel does not draw on keep weight 0, so callers can sum over the whole
    // source without knowing the filter's reach.
    std::vector<int64_t> q(S, 0);
    if (type == rdArea) {
        // Shared length of source pixel j, [j D, (j + 1) D), with the result
        // pixel, [i S, (i + 1) S), in 1/D pixels; the running sum of the
        // lengths over S rounded half up to Q14.
        uint64_t running = 0, previous = 0;
        for (uint64_t j = 0; j < S; ++j) {
            // Scaling both axes to 1/D pixels keeps the overlap in whole numbers. For a source
            // pixel outside the result pixel hi falls below lo, and the clamp on the next line
            // turns that negative length into 0.
            const int64_t lo = std::max<int64_t>(j * D, int64_t(i) * S), hi = std::min<int64_t>((j + 1) * D, (int64_t(i) + 1) * S);
            running += uint64_t(std::max<int64_t>(0, hi - lo));
            // Rounding the running sum instead of each weight keeps the total exact: once running
            // reaches S, the quotient is 16384. With S = 3, D = 2, i = 0 the lengths are 2, 1, 0;
            // the running sum rounds to 10923, then 16384, so the weights are 10923, 5461 and 0.
            const uint64_t now = (running * 32768 + S) / (2 * uint64_t(S));
            q[j] = int64_t(now - previous);
            previous = now;
        }
        return q;
    }
    const double pi = 3.14159265358979323846;
    // A reduction stretches the kernel by S / D so that it covers all source pixels merged into
    // one result pixel. An enlargement keeps it at its natural width, because the scale does not
    // drop below 1.
    const double scale = std::max(1.0, double(S) / D);
    // Maps the centre of result pixel i to source coordinates in which pixel centres are whole
    // numbers. With S = 4, D = 2, i = 0 this is 0.5 * 2 - 0.5 = 0.5, midway between source pixels
    // 0 and 1.
    const double c = (i + 0.5) * double(S) / D - 0.5;
    auto kernel = [&](double x) {
        // The limit at the centre is 1; the formula below would divide zero by zero there.
        if (x == 0)
            return 1.0;
        if (std::fabs(x) >= 3)
            return 0.0;
        const double px = pi * x;
        return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    };
    // Every position within the kernel's reach, folded onto the edge pixel
    // when outside the source.
    const int64_t first = int64_t(std::floor(c - 3 * scale)) + 1, last = int64_t(std::ceil(c + 3 * scale)) - 1;
    std::vector<double> w(S, 0.0);
    double sum = 0;
    for (int64_t k = first; k <= last; ++k) {
        const double v = kernel((double(k) - c) / scale);
        w[size_t(std::clamp<int64_t>(k, 0, int64_t(S) - 1))] += v;
        // The sum includes the folded positions, so dividing by it makes the weights add up to 1
        // at the edges as well.
        sum += v;
    }
    // Normalised, then the running sum rounded to Q14; the last position in
    // reach closes the sum at exactly 16384.
    const int64_t end = std::clamp<int64_t>(last, 0, int64_t(S) - 1);
    double running = 0;
    int64_t previous = 0;
    for (int64_t j = std::clamp<int64_t>(first, 0, int64_t(S) - 1); j <= end; ++j) {
        running += w[size_t(j)] / sum;
        // The kernel has negative lobes, so the running sum may fall below zero or rise above 1.
        // Using floor after adding 0.5 rounds half up for either sign, where a plain cast would
        // truncate negative values toward zero. Forcing the last value to 16384 keeps
        // floating-point error out of the total.
        const int64_t now = j == end ? 16384 : int64_t(std::floor(running * 16384 + 0.5));
        q[size_t(j)] = now - previous;
        previous = now;
    }
    return q;
}

// Columns then rows of Q14 weights; per result pixel the rows' weighted sum
// rounded to 1/64, then the columns' weighted sum rounded to a byte and
// clamped.
Pixels RefReduce(const Pixels& s, uint32_t w, uint32_t h, reduceType type)
{
    Pixels r;
    r.width = w;
    r.height = h;
    r.format = s.format;
    const unsigned b = Bpp(s.format);
    r.stride = size_t(w) * b;
    r.bytes.assign(r.stride * h, 0);
    // Column weights depend only on x, so they are built once and reused for every result row.
    std::vector<std::vector<int64_t>> cols(w);
    for (uint32_t x = 0; x < w; ++x)
        cols[x] = RefWeights(s.width, w, x, type);
    // Holds one result row still at full source width, between the vertical and the horizontal
    // pass.
    std::vector<int64_t> v(size_t(s.width) * b);
    for (uint32_t y = 0; y < h; ++y) {
        const std::vector<int64_t> rows = RefWeights(s.height, h, y, type);
        for (size_t k = 0; k < v.size(); ++k) {
            int64_t acc = 0;
            for (uint32_t j = 0; j < s.height; ++j)
                acc += rows[j] * s.Row(j)[k];
            // Dropping 8 of the 14 fraction bits leaves 6, with 128 as the rounding half. The
            // value is not clamped here: Lanczos overshoot must survive into the second pass, or
            // the bytes would differ. A constant 200 becomes 200 * 16384 / 256 = 12800, which is
            // 200 * 64.
            v[k] = (acc + 128) >> 8;
        }
        for (uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < b; ++c) {
                // The product of 6-bit and 14-bit fractions has 20 fraction bits, so the sum
                // starts at half of 1 << 20 and is shifted by 20. The 12800 from a constant 200
                // comes back as 200.
                int64_t acc = 1 << 19;
                for (uint32_t j = 0; j < s.width; ++j)
                    acc += cols[x][j] * v[size_t(j) * b + c];
                r.Row(y)[x * b + c] = uint8_t(std::clamp<int64_t>(acc >> 20, 0, 255));
            }
    }
    return r;
}

// Source width and height, followed by the requested width and height.
struct SizeCase {
    uint32_t sw, sh, w, h;
};

// One pixel, one row, one column (of source and of result), reductions by
// whole and broken factors, enlargements, nearly equal sizes; images of
// many bands (several blocks per worker, store-mode sources read band by
// band) and of long rows.
const SizeCase kSizes[] = {
    {1, 1, 1, 1},      {1, 1, 5, 3},      {37, 1, 9, 1},     {1, 29, 1, 11},   {37, 1, 80, 2},
    {97, 61, 13, 9},   {13, 11, 101, 67}, {64, 48, 16, 12},  {15, 9, 45, 27},  {200, 3, 31, 2},
    {3, 200, 2, 31},   {123, 77, 122, 78}, {1000, 9, 1, 1},  {50, 50, 1, 50},  {7, 300, 7, 1},
    {400, 700, 50, 60}, {700, 300, 333, 290}, {60, 90, 300, 1100}, {2000, 40, 40, 3}, {96, 1500, 24, 375},
};

class ReduceTest : public bbTest::TempFolderTest {};

}  // namespace

// Runs each of its tests twice, once per kernel setting, against the same reference, so both
// settings have to give identical bytes.
class ReduceKernelTest : public bbTest::TempFolderTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        // The override replaces the base SetUp, so the base has to be called explicitly for the
        // temporary folder fixture to be prepared.
        TempFolderTest::SetUp();
        bbGeometry::SetVectorKernelsForTests(GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(PlainAndVector, ReduceKernelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Vector" : "Plain"; });

TEST_P(ReduceKernelTest, BothMethodsMatchTheReferenceInBothModesSequentialAndParallel)
{
    uint32_t seed = 1;
    for (const SizeCase& sc : kSizes) {
        for (ImageFormat f : {Gray, RGB}) {
            for (bool inMemory : {true, false}) {
                Image src = RandomImage(sc.sw, sc.sh, f, inMemory, seed++);
                ASSERT_TRUE(src);
                const Pixels s = Read(*src);
                for (reduceType type : {rdArea, rdLanczos3}) {
                    // One reference serves both the sequential and the parallel run, since
                    // threading and storage mode must not influence the pixels.
                    const Pixels ref = RefReduce(s, sc.w, sc.h, type);
                    for (bool parallel : {false, true}) {
                        SCOPED_TRACE(::testing::Message()
                                     << (type == rdArea ? "area" : "lanczos3") << (parallel ? " parallel " : " sequential ")
                                     << sc.sw << "x" << sc.sh << " -> " << sc.w << "x" << sc.h << " format " << f
                                     << (inMemory ? " memory" : " store"));
                        Image out(CreateReduced(src.get(), sc.w, sc.h, type, parallel, nullptr, inMemory));
                        ASSERT_TRUE(out);
                        EXPECT_EQ(out->Format(), f);
                        EXPECT_EQ(out->InMemory(), inMemory);
                        EXPECT_TRUE(SamePixels(ref, Read(*out)));
                    }
                }
            }
        }
    }
}

// Far-reaching taps: a reduction by 400 and more (hundreds of rows per
// result row, many more than one vector step) and a fraction just off 1.
TEST_P(ReduceKernelTest, LongAndOddTapsMatchTheReference)
{
    // The first case reduces by 480 across and 400.25 down. There the Lanczos reach of 3 * 480 =
    // 1440 pixels to each side extends past the 2400-pixel row for every result pixel, so edge
    // folding is exercised throughout.
    const SizeCase cases[] = {{2400, 1601, 5, 4}, {801, 799, 800, 800}, {5, 3000, 5, 7}};
    uint32_t seed = 50;
    for (const SizeCase& sc : cases)
        for (reduceType type : {rdArea, rdLanczos3}) {
            SCOPED_TRACE(::testing::Message() << type << " " << sc.sw << "x" << sc.sh << " -> " << sc.w << "x" << sc.h);
            Image src = RandomImage(sc.sw, sc.sh, Gray, true, seed++);
            Image out(CreateReduced(src.get(), sc.w, sc.h, type, true, nullptr, true));
            ASSERT_TRUE(out);
            EXPECT_TRUE(SamePixels(RefReduce(Read(*src), sc.w, sc.h, type), Read(*out)));
        }
}

// Compares the two runs only with each other; that the values themselves are right is left to the
// reference tests above.
TEST_F(ReduceTest, ManyRowsGiveTheSameBytesOnOneThreadAndMany)
{
    Image src = RandomImage(1301, 3003, RGB, true, 77);
    for (reduceType type : {rdArea, rdLanczos3})
        for (bool inMemory : {true, false}) {
            Image a(CreateReduced(src.get(), 419, 1201, type, false, nullptr, inMemory));
            Image b(CreateReduced(src.get(), 419, 1201, type, true, nullptr, inMemory));
            ASSERT_TRUE(a && b);
            EXPECT_TRUE(SamePixels(Read(*a), Read(*b))) << type << " " << inMemory;
        }
}

TEST_F(ReduceTest, AreaOfWholeBlocksIsTheirMeanRoundedHalfUp)
{
    // 8 x 4 grey -> 2 x 1: two 4 x 4 blocks with sums 24 (mean 1.5 -> 2) and
    // 23 (1.4375 -> 1).
    Image src(bbImage::NewImage(8u, 4u, 8u, Gray, 72, 0, nullptr, true));
    unsigned char* rows = src->Lock(0, 4);
    for (int i = 0; i < 32; ++i)
        rows[i] = 0;
    rows[0] = 24;
    // With 8 bytes per row, index 12 is row 1, column 4 and index 31 is row 3, column 7, both in
    // the right-hand block. The left block hits the tie exactly: in the reference arithmetic 24
    // becomes 384 after the rows, and (384 * 4096 + 524288) >> 20 is 2.
    rows[8 + 4] = 20, rows[3 * 8 + 7] = 3;
    src->Unlock(rows);
    Image out(CreateReduced(src.get(), 2, 1, rdArea, false, nullptr, true));
    ASSERT_TRUE(out);
    const Pixels p = Read(*out);
    EXPECT_EQ(p.Row(0)[0], 2);
    EXPECT_EQ(p.Row(0)[1], 1);
}

// At equal sizes each result pixel is centred on its own source pixel, where the area overlap is
// complete and the Lanczos kernel is zero at every other whole distance. Flat images stay flat
// because the weights add up to exactly 16384, so even levels 1 and 254 may not drift by one.
TEST_F(ReduceTest, EqualSizesGiveTheSourceAndConstantsStayConstant)
{
    Image src = RandomImage(61, 43, RGB, true, 13);
    for (reduceType type : {rdArea, rdLanczos3}) {
        Image same(CreateReduced(src.get(), 61, 43, type, true, nullptr, true));
        ASSERT_TRUE(same);
        EXPECT_TRUE(SamePixels(Read(*src), Read(*same))) << type;
    }
    for (uint8_t level : {0, 1, 128, 254, 255}) {
        Image flat(bbImage::NewImage(97u, 53u, 97u, Gray, 72, 0, nullptr, true));
        unsigned char* rows = flat->Lock(0, 53);
        std::memset(rows, level, 97 * 53);
        flat->Unlock(rows);
        for (reduceType type : {rdArea, rdLanczos3})
            for (auto [w, h] : {std::pair<uint32_t, uint32_t>{13, 7}, {31, 50}, {200, 111}}) {
                Image out(CreateReduced(flat.get(), w, h, type, true, nullptr, true));
                ASSERT_TRUE(out);
                const Pixels p = Read(*out);
                for (uint8_t v : p.bytes)
                    ASSERT_EQ(v, level) << type << " " << w << "x" << h;
            }
    }
}

TEST_F(ReduceTest, WeightsOfEveryPositionSumToOneAndStayInsideTheSource)
{
    for (reduceType type : {rdArea, rdLanczos3})
        for (auto [s, d] : {std::pair<uint32_t, uint32_t>{1, 7}, {7, 1}, {6000, 1500}, {1500, 6000}, {1001, 3}, {3, 2},
                            {2, 3}, {3, 7}, {5, 9}}) {
            // The taps are stored as one block of t.taps weights per result position, with
            // first[i] naming the source position that the block starts at.
            const bbReduce::FilterTaps t = bbReduce::BuildTaps(s, d, type);
            ASSERT_EQ(t.count, d);
            ASSERT_LE(t.taps, s);
            for (uint32_t i = 0; i < d; ++i) {
                EXPECT_LE(t.first[i] + t.taps, s);
                int sum = 0, positive = 0;
                for (uint32_t k = 0; k < t.taps; ++k) {
                    const int w = t.weight[size_t(i) * t.taps + k];
                    sum += w;
                    // Only positive weights can push a row value to its maximum. At 21000 and a
                    // byte of 255 the rounded value is 20918, and the negative weights, then
                    // totalling -4616, reach about -4598; both fit a signed 16-bit number.
                    positive += w > 0 ? w : 0;
                }
                EXPECT_EQ(sum, 16384) << type << " " << s << " -> " << d << " at " << i;
                // The bound the 16-bit rows between the passes rely on.
                EXPECT_LE(positive, 21000) << type << " " << s << " -> " << d << " at " << i;
            }
        }
}

TEST_F(ReduceTest, SizeLimitsAreThoseOfResizeWithNoLowerLimit)
{
    Image src = RandomImage(16, 16, Gray, true, 3);
    struct Case {
        uint32_t w, h;
        const char* key;
    } cases[] = {
        {20001, 20000, "Error:##err_image_too_large##"},
        {40001, 1, "Error:##err_image_too_large##"},
        {1, 40001, "Error:##err_image_too_large##"},
    };
    for (const Case& c : cases)
        for (reduceType type : {rdArea, rdLanczos3}) {
            bbTest::StderrCapture err;
            Image out(CreateReduced(src.get(), c.w, c.h, type, true, nullptr, true));
            EXPECT_FALSE(out) << c.w << "x" << c.h;
            EXPECT_NE(err.Text().find(c.key), std::string::npos) << c.w << "x" << c.h;
        }
    // A zero width or height is a valid request that yields an empty image, not null.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {7, 3}, {3, 0}, {0, 5}}) {
        Image out(CreateReduced(src.get(), w, h, rdLanczos3, false, nullptr, true));
        ASSERT_TRUE(out) << w << "x" << h;
        EXPECT_EQ(out->Width(), w);
        EXPECT_EQ(out->Height(), h);
    }
}

// Null alone could also mean a refused size, so the empty error output and the consumed cancel
// event together show that the size passed and a progress step stopped the work.
TEST_F(ReduceTest, TwentyThousandSquaredIsAcceptedAndStopsAtACancelOfItsFirstStep)
{
    Image src = RandomImage(10, 10, Gray, true, 4);
    PendingCancel cancel;
    bbTest::StderrCapture err;
    Image out(CreateReduced(src.get(), 20000, 20000, rdLanczos3, true, &cancel.record, false));
    EXPECT_FALSE(out);
    EXPECT_EQ(err.Text(), "");
    EXPECT_FALSE(cancel.StillSet());
    EXPECT_FALSE(cancel.record.keep_going);
    EXPECT_TRUE(TempEntries().empty());
}

TEST_F(ReduceTest, UnknownTypeGivesNullWithNoReport)
{
    Image src = RandomImage(16, 16, RGB, true, 6);
    bbTest::StderrCapture err;
    // The value 2 stands for neither method. Unlike a refused size or format, this failure must
    // stay silent.
    Image out(CreateReduced(src.get(), 8, 8, reduceType(2), false, nullptr, true));
    EXPECT_FALSE(out);
    EXPECT_EQ(err.Text(), "");
}

TEST_F(ReduceTest, FormatsWithoutAWorkingFormAreRefusedWithDetail)
{
    for (ImageFormat f : {RGBA, GrayAlpha, Raw24}) {
        Image src = RandomImage(16, 16, f, true, 7);
        bbTest::StderrCapture err;
        Image out(CreateReduced(src.get(), 8, 8, rdArea, false, nullptr, true));
        EXPECT_FALSE(out) << f;
        const std::string text = err.Text();
        EXPECT_NE(text.find("Error:##err_unsupported_image_format##"), std::string::npos) << f;
        EXPECT_NE(text.find("Only RGB, Gray, BW and RGB256 images is allowed."), std::string::npos) << f;
    }
}

TEST_F(ReduceTest, BWAndPaletteImagesComeBackInTheirFormatFromTheStore)
{
    Image bw = RandomImage(45, 30, BW, true, 8);
    Image gray(bbTransformations::CreateGray(bw.get(), nullptr));
    Image a(CreateReduced(bw.get(), 21, 17, rdLanczos3, true, nullptr, true));
    ASSERT_TRUE(a && gray);
    EXPECT_EQ(a->Format(), BW);
    EXPECT_EQ(a->Width(), 21u);
    // One bit per pixel, so 21 pixels take 3 bytes, the last one partly filled.
    EXPECT_EQ(a->BytesPerRow(), 3u);
    // The call asks for an in-memory result, but the conversion back to the source format delivers
    // one from the store.
    EXPECT_FALSE(a->InMemory());
    // Through grey and back: the dither of the filtered grey image.
    Image viaGray(CreateReduced(gray.get(), 21, 17, rdLanczos3, true, nullptr, true));
    Image back(bbTransformations::CreateBW(viaGray.get(), nullptr));
    EXPECT_TRUE(SamePixels(Read(*back), Read(*a)));

    Image pal = RandomImage(33, 20, RGB256, true, 9);
    Image b(CreateReduced(pal.get(), 19, 9, rdArea, false, nullptr, true));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Format(), RGB256);
    EXPECT_FALSE(b->InMemory());
    // The fixed palette, not the source's: entry 236 is the first grey, 12.
    EXPECT_EQ(b->Palette().count, 256);
    EXPECT_EQ(b->Palette().colors[236][0], 12);
}

TEST_F(ReduceTest, ResolutionKeepsThePhysicalWidth)
{
    Image src = RandomImage(1000, 8, Gray, true, 10, 0, 300);
    Image out(CreateReduced(src.get(), 333, 3, rdArea, false, nullptr, true));
    ASSERT_TRUE(out);
    // 300 * 333 / 1000 is 99.9, and the expected 99 shows that the result is truncated, not
    // rounded.
    EXPECT_EQ(out->Resolution(), 99);
}

TEST_F(ReduceTest, CancelReturnsNullAndLeavesNothingBehind)
{
    Image src = RandomImage(300, 900, RGB, true, 5);
    for (reduceType type : {rdArea, rdLanczos3})
        for (bool parallel : {false, true}) {
            // A fresh pending cancel is needed for each run, because the poll that sees the event
            // also resets it.
            PendingCancel cancel;
            bbTest::StderrCapture err;
            Image out(CreateReduced(src.get(), 100, 300, type, parallel, &cancel.record, false));
            EXPECT_FALSE(out) << type << parallel;
            EXPECT_EQ(err.Text(), "");
            EXPECT_TRUE(TempEntries().empty());
        }
}

TEST_F(ReduceTest, ProgressCountsFinishedRowsUpToNinetyNine)
{
    Image src = RandomImage(80, 400, RGB, true, 12);
    for (reduceType type : {rdArea, rdLanczos3}) {
        // Pacing is shared by the whole process, so a 10 percent left by an earlier test could
        // hold back the first report here.
        bbProgress::ResetPacingForTests();
        ProgressRecorder progress;
        Image out(CreateReduced(src.get(), 50, 200, type, true, progress.Record(), true));
        ASSERT_TRUE(out);
        const std::vector<std::string> texts = progress.Texts();
        // Reports go out at every ten points and the count stops at 99, so there are nine, from 10
        // to 90, and no 100 even though the image is finished.
        ASSERT_EQ(texts.size(), 9u) << type;
        EXPECT_EQ(texts.front(), "geo:%10");
        EXPECT_EQ(texts.back(), "geo:%90");
        EXPECT_EQ(progress.Record()->last_polled, 99);
    }
}

TEST_F(ReduceTest, AnEmptySourceIsRefusedUnlessNothingIsAsked)
{
    Image empty(bbImage::NewImage(0u, 5u, 0u, Gray, 72, 0, nullptr, true));
    {
        bbTest::StderrCapture err;
        Image out(CreateReduced(empty.get(), 10, 10, rdArea, false, nullptr, true));
        EXPECT_FALSE(out);
        EXPECT_NE(err.Text().find("Error:##err_image_too_small##"), std::string::npos);
    }
    // The same empty source is accepted when no rows are requested, so the check for an empty
    // result has to take effect before the source is refused.
    Image none(CreateReduced(empty.get(), 10, 0, rdArea, false, nullptr, true));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Height(), 0u);
}
