// Rotation by any angle against a plain per-pixel evaluation of its formula.
#include <signal.h>
#include <sys/resource.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <csignal>

#include "../reliability/reliability_support.h"
#include "geometry_testing.h"
#include "transform/geometry_internal.h"

using namespace geoTest;

namespace {

// The position of result pixel (j, i), written as plainly as possible.
void Position(uint32_t W, uint32_t H, uint32_t Wr, uint32_t Hr, double r, uint32_t j, uint32_t i, double& sx,
              double& sy)
{
    const double theta = r * 3.141592653589793 / 180;
    const double c = std::cos(theta), s = std::sin(theta);
    const int cx = int(W / 2), cy = int(H / 2), hx = int(Wr / 2), hy = int(Hr / 2);
    const double dx = double(int(j) - hx), dy = double(int(i) - hy);
    sx = cx + c * dx + s * dy;
    sy = cy + c * dy - s * dx;
}

bool Exchanged(double r) { return (r >= 45 && r <= 135) || (r >= -135 && r <= -45); }

Pixels Reference(const Pixels& src, double r, unsigned char paletteWhite = 0)
{
    Pixels out;
    out.format = src.format;
    out.width = Exchanged(r) ? src.height : src.width;
    out.height = Exchanged(r) ? src.width : src.height;
    out.stride = PackedStride(out.width, src.format);
    out.bytes.assign(out.stride * out.height, 0);
    const int bits = BitsPerPixel(src.format);
    const int W = int(src.width), H = int(src.height);
    for (uint32_t i = 0; i < out.height; ++i)
        for (uint32_t j = 0; j < out.width; ++j) {
            double sx, sy;
            Position(src.width, src.height, out.width, out.height, r, j, i, sx, sy);
            const double tf = std::floor(sx), uf = std::floor(sy);
            const double fx = sx - tf, fy = sy - uf;
            const int t = int(tf), u = int(uf);
            const bool inside = t >= 0 && t < W && u >= 0 && u < H;
            if (bits == 1) {
                if (!inside || src.Bit(uint32_t(t), uint32_t(u)))
                    out.Row(i)[j >> 3] |= uint8_t(0x80 >> (j & 7));
            } else if (src.format == RGB256) {
                out.Row(i)[j] = inside ? src.Row(uint32_t(u))[t] : paletteWhite;
            } else {
                const int b = bits / 8;
                for (int c = 0; c < b; ++c) {
                    auto P = [&](int x, int y) -> double {
                        if (x < 0 || x >= W || y < 0 || y >= H)
                            return 255;
                        return src.Row(uint32_t(y))[x * b + c];
                    };
                    const double v = (1 - fx) * (1 - fy) * P(t, u) + fx * (1 - fy) * P(t + 1, u) +
                                     (1 - fx) * fy * P(t, u + 1) + fx * fy * P(t + 1, u + 1) + 0.5;
                    out.Row(i)[j * b + c] = uint8_t(int(v));
                }
            }
        }
    return out;
}

// The palette entry closest to white, the outside of a turned palette image.
unsigned char PaletteWhite(const kro_palette& palette)
{
    unsigned char white = 0;
    long best = -1;
    for (int i = 0; i < 256; ++i) {
        long d = 0;
        for (int c = 0; c < 3; ++c)
            d += long(255 - palette.colors[i][c]) * (255 - palette.colors[i][c]);
        if (best < 0 || d < best)
            best = d, white = (unsigned char)i;
    }
    return white;
}

class RotateAnyTest : public bbTest::TempFolderTest {
protected:
    void TearDown() override
    {
        bbGeometry::SetRotationTilesForTests(0, -1, -1);
        bbTest::TempFolderTest::TearDown();
    }
};

}  // namespace

TEST_F(RotateAnyTest, EveryFormatMatchesThePlainFormula)
{
    const double angles[] = {30, -30, 45, 135, -45, -100, 44.9, 136, 7.25, -180, 179.5, 0.001};
    struct Size {
        uint32_t w, h;
    } sizes[] = {{37, 23}, {20, 20}, {1, 9}, {9, 1}, {45, 16}};
    uint32_t seed = 300;
    for (Size sz : sizes)
        for (ImageFormat f : {Gray, RGB, RGBA, GrayAlpha, BW})
            for (bool inMemory : {true, false}) {
                Image src = RandomImage(sz.w, sz.h, f, inMemory, seed++);
                const Pixels s = Read(*src);
                for (double r : angles) {
                    const Pixels expected = Reference(s, r);
                    // The plain loops and, where the processor has them, the vector ones.
                    for (bool vector : {false, true}) {
                        bbGeometry::SetVectorKernelsForTests(vector);
                        Image out(bbGeometry::RotateAny(*src, r, nullptr));
                        ASSERT_TRUE(out);
                        EXPECT_EQ(out->ColorCount(), 0);
                        EXPECT_TRUE(SamePixels(expected, Read(*out)))
                            << r << " degrees, " << sz.w << "x" << sz.h << " format " << f
                            << (vector ? " vector" : " plain");
                    }
                }
            }
}

TEST_F(RotateAnyTest, FrameExchangesWidthAndHeightFromFortyFiveToOneThirtyFive)
{
    Image src = RandomImage(12, 30, Gray, true, 1);
    const std::pair<double, bool> cases[] = {{45, true},   {135, true},  {-45, true},  {-100, true},
                                             {44.9, false}, {136, false}, {-30, false}, {-135.5, false}};
    for (auto [r, exchanged] : cases) {
        Image out(bbTransformations::CreateRotated(src.get(), r, nullptr));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->Width(), exchanged ? 30u : 12u) << r;
        EXPECT_EQ(out->Height(), exchanged ? 12u : 30u) << r;
        EXPECT_EQ(out->BytesPerRow(), out->Width()) << r;
    }
}

TEST_F(RotateAnyTest, AFullTurnCopiesGrayAndRGBExactlyWithoutPalette)
{
    for (ImageFormat f : {Gray, RGB}) {
        Image src = RandomImage(31, 17, f, false, 2);
        Image out(bbTransformations::CreateRotated(src.get(), 360, nullptr));
        ASSERT_TRUE(out);
        EXPECT_TRUE(SamePixels(Read(*src), Read(*out)));
        EXPECT_EQ(out->ColorCount(), 0);
        EXPECT_EQ(out->Palette().count, 0);
    }
}

TEST_F(RotateAnyTest, MinusOneEightyIsResampledNotTiled)
{
    // With an even width the centre is between pixels: the formula maps
    // result column 0 onto source column W, outside, so it is white; the
    // tiled half turn would have copied source column W - 1 there.
    Image src = RandomImage(10, 6, Gray, true, 3);
    Image out(bbTransformations::CreateRotated(src.get(), -180, nullptr));
    ASSERT_TRUE(out);
    const Pixels p = Read(*out), s = Read(*src);
    for (uint32_t y = 0; y < 6; ++y)
        EXPECT_EQ(p.Row(y)[0], 255) << y;
    EXPECT_EQ(p.Row(1)[1], s.Row(5)[9]);   // (1, 1) <- (W - 1, H - 1)
}

TEST_F(RotateAnyTest, OutsideIsWhiteInEveryByteAndEveryBit)
{
    // A black picture turned by 45 degrees: the corners of the frame are
    // outside the turned source.
    for (ImageFormat f : {RGBA, GrayAlpha, RGB, BW}) {
        const uint32_t w = 40, h = 40;
        const size_t stride = PackedStride(w, f);
        Image src(bbImage::NewImage(w, h, unsigned(stride), f, 72, 0, nullptr, true));  // all 0: black
        Image out(bbTransformations::CreateRotated(src.get(), 45, nullptr));
        ASSERT_TRUE(out);
        const Pixels p = Read(*out);
        if (f == BW) {
            EXPECT_EQ(p.Bit(0, 0), 1u);
            EXPECT_EQ(p.Bit(39, 39), 1u);
            EXPECT_EQ(p.Bit(20, 20), 0u);
        } else {
            for (size_t c = 0; c < size_t(BitsPerPixel(f) / 8); ++c) {
                EXPECT_EQ(p.Row(0)[c], 255) << f << " channel " << c;
                EXPECT_EQ(p.Row(20)[20 * (BitsPerPixel(f) / 8) + c], 0) << f << " channel " << c;
            }
        }
    }
}

TEST_F(RotateAnyTest, PaletteImagesAreSampledAndKeepTheirPalette)
{
    Image src = RandomImage(23, 19, RGB256, true, 4);
    const Pixels s = Read(*src);
    // The entry closest to white fills the outside.
    const unsigned char white = PaletteWhite(src->Palette());
    for (double r : {30.0, -72.5}) {
        Image out(bbTransformations::CreateRotated(src.get(), r, nullptr));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->ColorCount(), 256);
        EXPECT_EQ(0, std::memcmp(&out->Palette(), &src->Palette(), sizeof(kro_palette)));
        EXPECT_TRUE(SamePixels(Reference(s, r, white), Read(*out))) << r;
    }
}

TEST_F(RotateAnyTest, CancelAtTheFirstRowReturnsNullBeforeAnyRowIsWritten)
{
    Image src = RandomImage(50, 40, RGB, true, 5);
    PendingCancel cancel;
    cancel.record.last_polled = 0;
    cancel.record.last_reported = -10;   // the first step reports, and polls first
    bbTest::StderrCapture err;
    Image out(bbTransformations::CreateRotated(src.get(), 30, &cancel.record));
    EXPECT_FALSE(out);
    EXPECT_EQ(err.Text(), "");
    EXPECT_FALSE(cancel.StillSet());
    EXPECT_TRUE(TempEntries().empty());
}

TEST_F(RotateAnyTest, AProgressStepComesBeforeEachRow)
{
    Image src = RandomImage(20, 100, Gray, true, 6);
    ProgressRecorder progress;
    Image out(bbTransformations::CreateRotated(src.get(), 10, progress.Record()));
    ASSERT_TRUE(out);
    EXPECT_EQ(progress.Texts().size(), 9u);
    EXPECT_EQ(progress.Record()->last_polled, 99);
}

TEST_F(RotateAnyTest, ASourceThatCannotBeHeldWholeFailsWithNoMemory)
{
    Image src = RandomImage(64, 64, RGB, true, 7);
    // The result image and its store come first; the whole-source read is
    // the allocation after them.
    for (unsigned skip = 0; skip < 40; ++skip) {
        bbTest::StderrCapture err;
        bbPlatform::FailAllocations(skip, 1);
        Image out(bbTransformations::CreateRotated(src.get(), 30, nullptr));
        bbPlatform::FailAllocations(0, 0);
        const std::string text = err.Text();
        if (out)
            continue;   // the failed allocation was not one that matters
        EXPECT_NE(text.find("Error:##err_no_memory##"), std::string::npos) << "allocation " << skip;
    }
    EXPECT_TRUE(TempEntries().empty());
}

TEST_F(RotateAnyTest, VectorAndPlainLoopsAgreeAcrossBandsColumnBlocksAndTheLastSourceRow)
{
    // Results of several store bands, more than one block of columns, row
    // counts that are not a multiple of the row groups, widths that are not
    // a multiple of four pixels, and rows of exactly width x bytes per
    // pixel, so that the last source row's last pixels are sampled with no
    // slack behind them (angles near 0 and 180 sample the whole edge).
    struct Case {
        uint32_t w, h;
        ImageFormat format;
        bool inMemory;
    } cases[] = {{263, 301, RGB, true},   {517, 131, RGB, false}, {258, 129, RGBA, true},
                 {301, 263, Gray, true},  {130, 257, GrayAlpha, true}, {9, 300, RGB, true},
                 {300, 9, RGBA, false},   {3, 140, Gray, true},   {41, 1300, RGB, false},
                 {1300, 23, Gray, true}};
    const double angles[] = {30, -30, 0.001, 179.999, -100, 135, 7.25, -44.9};
    uint32_t seed = 900;
    for (const Case& k : cases) {
        Image src = RandomImage(k.w, k.h, k.format, k.inMemory, seed++);
        const Pixels s = Read(*src);
        for (double r : angles) {
            bbGeometry::SetVectorKernelsForTests(false);
            Image plain(bbGeometry::RotateAny(*src, r, nullptr));
            bbGeometry::SetVectorKernelsForTests(true);
            Image vector(bbGeometry::RotateAny(*src, r, nullptr));
            ASSERT_TRUE(plain);
            ASSERT_TRUE(vector);
            const Pixels p = Read(*plain);
            EXPECT_TRUE(SamePixels(p, Read(*vector)))
                << "vector against plain, " << r << " degrees, " << k.w << "x" << k.h << " format " << k.format;
            EXPECT_TRUE(SamePixels(Reference(s, r), p))
                << "plain against the formula, " << r << " degrees, " << k.w << "x" << k.h << " format "
                << k.format;
        }
    }
}

TEST_F(RotateAnyTest, ARowStrideWiderThanThePixelsIsReadAsRowsOfThatStride)
{
    // Host images may pad their rows; only the pixels are sampled.
    for (ImageFormat f : {Gray, RGB, RGBA}) {
        const uint32_t w = 101, h = 150;
        Image src = RandomImage(w, h, f, true, 40 + f, PackedStride(w, f) + 5);
        const Pixels s = Read(*src);
        for (double r : {30.0, -1.5}) {
            for (bool vector : {false, true}) {
                bbGeometry::SetVectorKernelsForTests(vector);
                Image out(bbGeometry::RotateAny(*src, r, nullptr));
                ASSERT_TRUE(out);
                EXPECT_EQ(out->BytesPerRow(), PackedStride(w, f));
                EXPECT_TRUE(SamePixels(Reference(s, r), Read(*out)))
                    << r << " degrees, format " << f << (vector ? " vector" : " plain");
            }
        }
    }
}

TEST_F(RotateAnyTest, ACancelWhileABandIsBeingWrittenLeavesNothingBehind)
{
    // The first poll comes at 61 %, row 793 of 1300: the first rows have
    // been handed to the store and later ones are being filled.
    Image src = RandomImage(50, 1300, RGB, true, 8);
    PendingCancel cancel;
    cancel.record.last_reported = 60;
    cancel.record.last_polled = 60;
    bbTest::StderrCapture err;
    Image out(bbTransformations::CreateRotated(src.get(), 30, &cancel.record));
    EXPECT_FALSE(out);
    EXPECT_EQ(err.Text(), "");
    EXPECT_FALSE(cancel.StillSet());
    EXPECT_EQ(cancel.record.last_polled, 61);
    EXPECT_TRUE(TempEntries().empty());
}

TEST_F(RotateAnyTest, AResultIsExactOrNullWhateverAllocationFails)
{
    // Eleven result bands, ten whole ones that the store compresses on its
    // own and a partial one, in several hand-overs. Whichever allocation
    // fails (the result, the source copy, a copy of result rows, a band's
    // compression buffer, on this thread or the one writing to the store),
    // the call gives either the exact picture or null with the failure
    // reported, and leaves no store behind.
    Image src = RandomImage(30, 1300, RGB, true, 9);
    const Pixels expected = Reference(Read(*src), 30);
    unsigned failures = 0;
    bool lastGaveAResult = false;
    for (unsigned skip = 0; skip < 150; ++skip) {
        bbTest::StderrCapture err;
        bbPlatform::FailAllocations(skip, 1);
        Image out(bbTransformations::CreateRotated(src.get(), 30, nullptr));
        bbPlatform::FailAllocations(0, 0);
        const std::string text = err.Text();
        lastGaveAResult = out != nullptr;
        if (out) {
            EXPECT_TRUE(SamePixels(expected, Read(*out))) << "allocation " << skip;
            continue;
        }
        ++failures;
        EXPECT_NE(text.find("Error:##err_no_memory##"), std::string::npos) << "allocation " << skip;
        out.reset();
        EXPECT_TRUE(TempEntries().empty()) << "allocation " << skip;
    }
    // Some of them must have mattered, or the loop tested nothing; and the
    // last ones come after the call's own allocations.
    EXPECT_GT(failures, 3u);
    EXPECT_TRUE(lastGaveAResult);
    EXPECT_TRUE(TempEntries().empty());
}

// ---- store sources too large to read whole: the re-tiled source ----
//
// The tests make every store source go through the tiles
// (SetRotationTilesForTests with a whole-source limit of 0) with narrow
// strips, so that small images span many strips and bands.

TEST_F(RotateAnyTest, TiledStoreSourcesMatchThePlainFormulaForEveryFormatAngleAndThreadCount)
{
    // Strips of 8 pixels up (a BW strip is whole bytes), caches of a few
    // slots (tiles dropped and read again) or plenty, one to eight
    // workers; sizes from one pixel to several bands and strips each way.
    struct Case {
        uint32_t w, h;
        ImageFormat format;
        unsigned strip;
        long long cacheBytes;  // 0: the fewest slots
        int threads;
    } cases[] = {
        {1, 1, Gray, 8, -1, 1},       {1, 9, RGB, 8, -1, 2},        {9, 1, RGBA, 8, 0, 3},
        {300, 1, Gray, 64, 0, 4},     {1, 300, BW, 8, 0, 4},        {2, 2, GrayAlpha, 8, -1, 2},
        {37, 23, RGB256, 8, 0, 3},    {45, 16, BW, 8, -1, 8},       {263, 301, RGB, 64, 0, 8},
        {301, 263, Gray, 16, -1, 5},  {130, 257, RGBA, 24, 0, 8},   {517, 131, BW, 64, 0, 8},
        {200, 140, RGB256, 64, 0, 2}, {41, 700, RGB, 8, 0, 8},      {700, 41, GrayAlpha, 64, -1, 8},
        {129, 129, RGB, 128, 0, 1},   {150, 300, GrayAlpha, 8, 0, 6}, {77, 260, BW, 16, 0, 3},
    };
    const double angles[] = {30,     -30,     0.001, -0.001, 45,    -45,  89.999, 90.001,
                             -89.999, -90.001, 135,  -100,   179.999, -179.999, -180, 7.25};
    uint32_t seed = 2000;
    for (const Case& k : cases) {
        Image src = RandomImage(k.w, k.h, k.format, false, seed++);
        ASSERT_TRUE(src);
        const Pixels s = Read(*src);
        const unsigned char white = k.format == RGB256 ? PaletteWhite(src->Palette()) : 0;
        bbGeometry::SetRotationTilesForTests(k.strip, 0, k.cacheBytes);
        omp_set_num_threads(k.threads);
        for (double r : angles) {
            Image out(bbGeometry::RotateAny(*src, r, nullptr));
            ASSERT_TRUE(out) << r;
            EXPECT_GT(bbGeometry::LastTileReadsForTests().tiles, 0u) << "read whole, not tiled";
            EXPECT_TRUE(SamePixels(Reference(s, r, white), Read(*out)))
                << r << " degrees, " << k.w << "x" << k.h << " format " << k.format << ", strips of " << k.strip
                << ", " << k.threads << " threads";
        }
    }
}

TEST_F(RotateAnyTest, ATileIsReadOnceWhenTheCacheHoldsWhatTheNextBandReuses)
{
    // 10 strips by 4 bands. The cache is sized for what a few result
    // bands read: one worker, going through the blocks in order, reads
    // each tile once, and four read few twice. With the fewest slots
    // (four, for one worker) tiles are dropped and read again, and the
    // bytes stay the same.
    Image src = RandomImage(640, 480, RGB, false, 31);
    const Pixels s = Read(*src);
    for (double r : {30.0, -100.0, 0.5}) {
        const Pixels expected = Reference(s, r);
        bbGeometry::SetRotationTilesForTests(64, 0, -1);
        bbGeometry::TileReadsForTests reads[3];
        for (int k = 0; k < 3; ++k) {
            if (k == 2)
                bbGeometry::SetRotationTilesForTests(64, 0, 0);
            omp_set_num_threads(k == 1 ? 4 : 1);
            Image out(bbGeometry::RotateAny(*src, r, nullptr));
            ASSERT_TRUE(out);
            EXPECT_TRUE(SamePixels(expected, Read(*out))) << r << " case " << k;
            reads[k] = bbGeometry::LastTileReadsForTests();
            EXPECT_EQ(reads[k].tiles, 40u);
        }
        EXPECT_GT(reads[0].reads, 0u) << r;
        EXPECT_LE(reads[0].reads, reads[0].tiles) << r;
        EXPECT_LE(reads[1].reads, reads[1].tiles + reads[1].tiles / 4) << r;
        EXPECT_GT(reads[2].reads, reads[0].reads) << r;
    }
}

TEST_F(RotateAnyTest, InMemoryAndSmallStoreSourcesAreReadWholeWithTheSameBytes)
{
    for (bool inMemory : {true, false}) {
        Image src = RandomImage(90, 70, RGBA, inMemory, 32);
        const Pixels expected = Reference(Read(*src), 21.5);
        for (int threads : {1, 7}) {
            omp_set_num_threads(threads);
            Image out(bbGeometry::RotateAny(*src, 21.5, nullptr));
            ASSERT_TRUE(out);
            EXPECT_EQ(bbGeometry::LastTileReadsForTests().tiles, 0u);
            EXPECT_TRUE(SamePixels(expected, Read(*out))) << (inMemory ? "in memory, " : "store, ") << threads;
        }
    }
}

TEST_F(RotateAnyTest, ATiledRotationStepsProgressBeforeEachRowAsAWholeOneDoes)
{
    Image memory = RandomImage(20, 300, Gray, true, 33);
    Image store = RandomImage(20, 300, Gray, false, 33);
    bbGeometry::SetRotationTilesForTests(8, 0, 0);
    omp_set_num_threads(3);
    std::vector<std::string> texts[2];
    for (int k = 0; k < 2; ++k) {
        ProgressRecorder progress;
        Image out(bbTransformations::CreateRotated(k ? store.get() : memory.get(), 10, progress.Record()));
        ASSERT_TRUE(out);
        EXPECT_EQ(progress.Record()->last_polled, 99);
        texts[k] = progress.Texts();
    }
    EXPECT_EQ(bbGeometry::LastTileReadsForTests().tiles, 3u * 3u);
    EXPECT_FALSE(texts[0].empty());
    EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(RotateAnyTest, ACancelledTiledRotationLeavesOnlyItsSource)
{
    Image src = RandomImage(50, 1300, RGB, false, 34);
    const std::vector<std::string> before = TempEntries();
    bbGeometry::SetRotationTilesForTests(16, 0, 0);
    omp_set_num_threads(4);
    for (int first : {-10, 60}) {
        PendingCancel cancel;
        cancel.record.last_reported = first;
        cancel.record.last_polled = first < 0 ? 0 : first;
        bbTest::StderrCapture err;
        Image out(bbTransformations::CreateRotated(src.get(), 30, &cancel.record));
        EXPECT_FALSE(out);
        EXPECT_EQ(err.Text(), "");
        EXPECT_FALSE(cancel.StillSet());
        EXPECT_EQ(TempEntries(), before) << "cancelled at " << first;
    }
}

TEST_F(RotateAnyTest, ATiledRotationIsExactOrNullWhateverAllocationFails)
{
    // One worker, so the sweep refuses each allocation of the call in turn:
    // the strips, their bands, the cache, the patches, the result's rows.
    Image src = RandomImage(40, 300, RGB, false, 35);
    const Pixels expected = Reference(Read(*src), 30);
    const std::vector<std::string> before = TempEntries();
    bbGeometry::SetRotationTilesForTests(16, 0, 0);
    omp_set_num_threads(1);
    unsigned wrongBytes = 0, leftovers = 0;
    Image out;
    const bbRely::Injection sweep = bbRely::InjectEach([] {},
        [&] {
            out.reset(bbTransformations::CreateRotated(src.get(), 30, nullptr));
            return out != nullptr;
        },
        [&] {
            // Read outside the refusals.
            if (out && !SamePixels(expected, Read(*out)))
                ++wrongBytes;
            out.reset();
            if (TempEntries() != before)
                ++leftovers;
        });
    // The result, its bands, the positions, the tiles' scratch and cache,
    // the source's bands: the refusals that matter fail the call.
    EXPECT_GT(sweep.points, 10u);
    EXPECT_GT(sweep.failed, 5u) << sweep.points << " allocations";
    EXPECT_EQ(sweep.unreported, 0u);
    EXPECT_EQ(sweep.wrongKey, 0u);
    EXPECT_EQ(wrongBytes, 0u);
    EXPECT_EQ(leftovers, 0u);
}

TEST_F(RotateAnyTest, AScratchTileThatCannotBeWrittenIsReportedOnceAndLeavesOnlyTheSource)
{
    // In a child whose files may not grow past 16 KiB: the source's bands
    // (whole ones, so none is left to save) are written before the limit,
    // and the first tile (128 rows of 64 random RGB pixels, 24 KiB that do
    // not compress) fails.
    const int rc = bbRely::InChild([&] {
        omp_set_num_threads(1);
        Image src = RandomImage(600, 256, RGB, false, 36);
        // Its bands may still be being saved behind the unlocks.
        if (!src || !bbImage::Core(*src)->FinishSaves())
            return 10;
        const std::vector<std::string> before = TempEntries();
        bbGeometry::SetRotationTilesForTests(64, 0, -1);
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t saved = limit.rlim_cur;
        limit.rlim_cur = 16 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bbTest::StderrCapture err;
        Image out(bbTransformations::CreateRotated(src.get(), 30, nullptr));
        const std::string text = err.Text();
        limit.rlim_cur = saved;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        if (out)
            return 11;
        if (text != "Error:##err_write_temp_file## \"File too large\"\n") {
            std::fprintf(stderr, "reported: %s", text.c_str());
            return 12;
        }
        if (TempEntries() != before)
            return 13;
        return 0;
    });
    EXPECT_EQ(rc, 0) << "10: no source, 11: a result, 12: another report, 13: scratch left behind";
}
