// Right-angle rotations and flips: the tile walker, the pixel mappings on
// images of many tiles, the invariants, progress, memory, cancel and the
// refusals.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <omp.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include <omp.h>

#include "geometry_testing.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "store/TmpFile.h"
#include "store/helpers.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"
#include "transform/quarter_turn.h"

using namespace geoTest;
using bbGeometry::TileWalker;

namespace {

struct Tile {
    uint32_t x, y, w, h;
    bool operator==(const Tile& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

std::vector<Tile> Walk(uint32_t w, uint32_t h, uint32_t tile, int order)
{
    std::vector<Tile> tiles;
    TileWalker walker(w, h, tile, order);
    for (bool more = walker.First(); more; more = walker.Next())
        tiles.push_back({walker.x, walker.y, walker.width, walker.height});
    return tiles;
}

enum class Op { R90, R180, RM90, FH, FV };

// Result pixel (x, y) is source pixel ...; W and H are the source's size.
void SourceOf(Op op, uint32_t W, uint32_t H, uint32_t x, uint32_t y, uint32_t& sx, uint32_t& sy)
{
    switch (op) {
    case Op::R90: sx = y, sy = H - 1 - x; break;
    case Op::R180: sx = W - 1 - x, sy = H - 1 - y; break;
    case Op::RM90: sx = W - 1 - y, sy = x; break;
    case Op::FH: sx = W - 1 - x, sy = y; break;
    case Op::FV: sx = x, sy = H - 1 - y; break;
    }
}

Pixels Reference(const Pixels& s, Op op)
{
    const bool quarter = op == Op::R90 || op == Op::RM90;
    Pixels r;
    r.format = s.format;
    r.width = quarter ? s.height : s.width;
    r.height = quarter ? s.width : s.height;
    r.stride = quarter ? PackedStride(r.width, s.format) : s.stride;
    r.bytes.assign(r.stride * r.height, 0);
    const int bits = BitsPerPixel(s.format);
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x) {
            uint32_t sx = 0, sy = 0;
            SourceOf(op, s.width, s.height, x, y, sx, sy);
            if (bits == 1) {
                if (s.Bit(sx, sy))
                    r.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
            } else {
                const unsigned b = unsigned(bits / 8);
                for (unsigned c = 0; c < b; ++c)
                    r.Row(y)[x * b + c] = s.Row(sy)[sx * b + c];
            }
        }
    return r;
}

BitmapBuffer* Apply(const BitmapBuffer* src, Op op, progress_callback* progress = nullptr)
{
    switch (op) {
    case Op::R90: return bbTransformations::CreateRotated(src, 90, progress);
    case Op::R180: return bbTransformations::CreateRotated(src, 180, progress);
    case Op::RM90: return bbTransformations::CreateRotated(src, -90, progress);
    case Op::FH: return bbTransformations::CreateFlipH(src, progress);
    case Op::FV: return bbTransformations::CreateFlipV(src, progress);
    }
    return nullptr;
}

const Op kOps[] = {Op::R90, Op::R180, Op::RM90, Op::FH, Op::FV};

class FlipRotateTest : public bbTest::TempFolderTest {
protected:
    void TearDown() override
    {
        bbGeometry::SetTileSizeForTests(0);
        bbGeometry::SetAvailableMemoryForTests(-1);
        bbGeometry::SetStashBytesForTests(-1);
        bbGeometry::SetTurnPathForTests(bbGeometry::TurnPathForTests::Rule);
        TempFolderTest::TearDown();
    }
};

}  // namespace

TEST(TileWalkerTest, EachOrderStartsAndEndsAtItsCornersWithThePartialTileOpposite)
{
    // 5 x 3 in tiles of 2: three tile columns (2, 2, 1) and two tile rows (2, 1).
    struct Case {
        int order;
        Tile first, second, last;
    } cases[] = {
        {0, {0, 0, 2, 2}, {2, 0, 2, 2}, {4, 2, 1, 1}}, {1, {0, 0, 2, 2}, {0, 2, 2, 1}, {4, 2, 1, 1}},
        {2, {3, 0, 2, 2}, {3, 2, 2, 1}, {0, 2, 1, 1}}, {3, {3, 0, 2, 2}, {1, 0, 2, 2}, {0, 2, 1, 1}},
        {4, {0, 1, 2, 2}, {2, 1, 2, 2}, {4, 0, 1, 1}}, {5, {0, 1, 2, 2}, {0, 0, 2, 1}, {4, 0, 1, 1}},
        {6, {3, 1, 2, 2}, {3, 0, 2, 1}, {0, 0, 1, 1}}, {7, {3, 1, 2, 2}, {1, 1, 2, 2}, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        const std::vector<Tile> tiles = Walk(5, 3, 2, c.order);
        ASSERT_EQ(tiles.size(), 6u) << "order " << c.order;
        EXPECT_TRUE(tiles[0] == c.first) << "order " << c.order;
        EXPECT_TRUE(tiles[1] == c.second) << "order " << c.order;
        EXPECT_TRUE(tiles.back() == c.last) << "order " << c.order;
        // The tiles cover the image exactly once.
        std::vector<int> hits(15, 0);
        for (const Tile& t : tiles)
            for (uint32_t y = t.y; y < t.y + t.h; ++y)
                for (uint32_t x = t.x; x < t.x + t.w; ++x)
                    ++hits[y * 5 + x];
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 15) << "order " << c.order;
    }
}

TEST(TileWalkerTest, AFlipOfFiveThousandByThreeThousandWalksThreeTilesInTwoRows)
{
    const std::vector<Tile> tiles = Walk(5000, 3000, 2000, 3);
    ASSERT_EQ(tiles.size(), 6u);
    EXPECT_TRUE(tiles[0] == (Tile{3000, 0, 2000, 2000}));
    EXPECT_TRUE(tiles[2] == (Tile{0, 0, 1000, 2000}));
    EXPECT_TRUE(tiles[3] == (Tile{3000, 2000, 2000, 1000}));
    // Images smaller than a tile: one tile at 0, as wide as the image.
    EXPECT_TRUE(Walk(7, 5, 2000, 7).front() == (Tile{0, 0, 7, 5}));
    EXPECT_TRUE(Walk(0, 5, 2000, 0).empty());
    // A width of exactly one tile from the right: x goes to 0 and stops.
    const std::vector<Tile> exact = Walk(4, 1, 2, 3);
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_TRUE(exact[1] == (Tile{0, 0, 2, 1}));
}

TEST_F(FlipRotateTest, MappingsMatchTheReferenceOnImagesOfManyTiles)
{
    struct Case {
        uint32_t w, h, tile;
    } sizes[] = {{37, 23, 16}, {45, 19, 13}, {1, 29, 8}, {29, 1, 8}, {64, 64, 16}, {101, 3, 10}, {9, 67, 7}};
    uint32_t seed = 100;
    for (const Case& c : sizes) {
        bbGeometry::SetTileSizeForTests(c.tile);
        for (ImageFormat f : {Gray, RGB, BW, RGB256}) {
            for (bool inMemory : {true, false}) {
                Image src = RandomImage(c.w, c.h, f, inMemory, seed++);
                const Pixels s = Read(*src);
                for (Op op : kOps) {
                    SCOPED_TRACE(::testing::Message() << "op " << int(op) << " " << c.w << "x" << c.h << " tile "
                                                      << c.tile << " format " << f << (inMemory ? " memory" : " store"));
                    Image out(Apply(src.get(), op));
                    ASSERT_TRUE(out);
                    EXPECT_FALSE(out->InMemory());
                    EXPECT_TRUE(SamePixels(Reference(s, op), Read(*out)));
                }
            }
        }
    }
}

// The quarter turns keep parts of source bands for later tile columns as
// far as their budget goes; with no budget, room for one, a few or all parts
// (and some tile columns or rows partial) the result is the same.
TEST_F(FlipRotateTest, QuarterTurnsGiveTheSameBytesWhateverPartOfTheSourceTheyKeep)
{
    bbGeometry::SetTileSizeForTests(8);
    uint32_t seed = 500;
    for (ImageFormat f : {Gray, RGB, RGB256}) {
        for (bool inMemory : {true, false}) {
            Image src = RandomImage(43, 29, f, inMemory, seed++);
            const Pixels s = Read(*src);
            const long long part = 8 * 8 * (f == RGB ? 3 : 1);
            for (long long budget : {0LL, part, 5 * part, 1000 * part}) {
                bbGeometry::SetStashBytesForTests(budget);
                for (Op op : {Op::R90, Op::RM90}) {
                    SCOPED_TRACE(::testing::Message() << "op " << int(op) << " format " << f << " budget " << budget
                                                      << (inMemory ? " memory" : " store"));
                    Image out(Apply(src.get(), op));
                    ASSERT_TRUE(out);
                    EXPECT_TRUE(SamePixels(Reference(s, op), Read(*out)));
                }
            }
        }
    }
}

// Tiles wide enough for several parts each bring in several workers: the
// quarter turns share each row of result tiles in slices among them and
// keep none, some or all of the later tiles' source columns aside; the
// flips and the half turn share whole rows. Partial tiles at the edges,
// padded and unpadded BW rows, both source modes.
TEST_F(FlipRotateTest, SeveralWorkersPerTileGiveTheReferenceBytes)
{
    bbGeometry::SetTileSizeForTests(300);
    uint32_t seed = 900;
    for (ImageFormat f : {Gray, RGB, BW, RGB256}) {
        for (bool inMemory : {true, false}) {
            Image src = RandomImage(1003, 651, f, inMemory, seed++);
            const Pixels s = Read(*src);
            const long long piece = 128 * 300 * (f == RGB ? 3 : 1);
            for (long long budget : {-1LL, 0LL, 7 * piece}) {
                bbGeometry::SetStashBytesForTests(budget);
                for (Op op : kOps) {
                    if (budget >= 0 && op != Op::R90 && op != Op::RM90)
                        continue;
                    SCOPED_TRACE(::testing::Message() << "op " << int(op) << " format " << f << " budget " << budget
                                                      << (inMemory ? " memory" : " store"));
                    Image out(Apply(src.get(), op));
                    ASSERT_TRUE(out);
                    EXPECT_TRUE(SamePixels(Reference(s, op), Read(*out)));
                }
            }
        }
    }
}

// A store result's finished bands are saved on the store's helpers only
// as far as the call's workers leave helpers over (all of them for a call
// on at most half their count, else those its workers leave, at least
// one); the worker that finishes a band beyond that saves it itself. So a
// call on as many workers as there are helpers has at most one save on the
// helpers and one per worker, each holding a band and its compressed
// bytes. The saves are slowed down so that they pile up behind the workers.
TEST_F(FlipRotateTest, StoreResultsKeepTheirSavesInFlightBoundedByTheWorkers)
{
    const int threads = omp_get_max_threads();
    uint32_t seed = 4100;
    const size_t helpers = bbStore::HelperCount();
    for (int workers : {1, int(helpers / 2 + 1), int(helpers - 1), int(helpers)}) {
        if (workers < 1)
            continue;
        // Every helper for one worker; else what the workers leave, at least one.
        const size_t expected = 2 * size_t(workers) <= helpers ? helpers : std::max<size_t>(1, helpers - size_t(workers));
        Image src = RandomImage(1000, 24 * 128 + 40, Gray, false, seed++);
        ASSERT_TRUE(src);
        const Pixels s = Read(*src);
        ASSERT_TRUE(bbImage::Core(*src)->FinishSaves());  // the source's own saves are done
        for (Op op : {Op::FH, Op::FV, Op::R180}) {
            SCOPED_TRACE(::testing::Message() << "op " << int(op) << ", " << workers << " workers");
            omp_set_num_threads(workers);
            bbStore::ResetSavesInFlightForTests();
            bbStore::SetSaveDelayForTests(3000);
            Image out(Apply(src.get(), op));
            bbStore::SetSaveDelayForTests(0);
            omp_set_num_threads(threads);
            ASSERT_TRUE(out);
            const bbStore::SavesInFlightForTests most = bbStore::MostSavesInFlight();
            EXPECT_EQ(bbStore::SavesBehind(size_t(workers)), expected);
            EXPECT_GE(most.onHelpers, 1u);
            EXPECT_LE(most.onHelpers, expected);
            EXPECT_LE(most.inFlight, size_t(workers) + expected);
            EXPECT_TRUE(SamePixels(Reference(s, op), Read(*out)));
        }
    }
}

TEST_F(FlipRotateTest, RealTileSizeSplitsAWideImage)
{
    Image src = RandomImage(2345, 7, Gray, false, 1);
    Image bw = RandomImage(5001, 3, BW, true, 2);
    const Pixels s = Read(*src), b = Read(*bw);
    for (Op op : kOps) {
        Image out(Apply(src.get(), op));
        ASSERT_TRUE(out);
        EXPECT_TRUE(SamePixels(Reference(s, op), Read(*out))) << int(op);
        Image outBW(Apply(bw.get(), op));
        ASSERT_TRUE(outBW);
        EXPECT_TRUE(SamePixels(Reference(b, op), Read(*outBW))) << int(op);
    }
    Image flipped(bbTransformations::CreateFlipH(bw.get(), nullptr));
    EXPECT_EQ(flipped->BytesPerRow(), 626u);   // the source's row length
}

// The mirrored copies of the flips and the half turn run sixteen bytes at a
// time inside long rows and pixel by pixel near the row ends; both ways, in
// every byte format, they give the reference's bytes.
TEST_F(FlipRotateTest, MirroredRowsOfRealTilesMatchWithAndWithoutVectorCopies)
{
    uint32_t seed = 40;
    for (ImageFormat f : {Gray, RGB, RGB256}) {
        Image src = RandomImage(2131, 5, f, true, seed++);
        const Pixels s = Read(*src);
        for (bool vector : {false, true}) {
            bbGeometry::SetVectorKernelsForTests(vector);
            for (Op op : {Op::FH, Op::R180}) {
                Image out(Apply(src.get(), op));
                ASSERT_TRUE(out);
                EXPECT_TRUE(SamePixels(Reference(s, op), Read(*out)))
                    << "op " << int(op) << " format " << f << (vector ? " vector" : " plain");
            }
        }
    }
    bbGeometry::SetVectorKernelsForTests(true);
}

// The quarter turns transpose whole blocks of a part (32 x 16 or 16 x 16
// bytes, 8 x 8 or 4 x 4 RGB pixels) in registers and copy the columns right
// of them and the rows under them pixel by pixel: parts of every width modulo the block side, in
// both source modes (in the store the part's source rows come in pieces
// cut at the bands), give the reference's bytes with and without vectors.
TEST_F(FlipRotateTest, TransposedBlocksOfQuarterTurnsMatchWithAndWithoutVectorCopies)
{
    bbGeometry::SetTileSizeForTests(300);
    uint32_t seed = 70;
    for (ImageFormat f : {Gray, RGB, RGB256}) {
        for (bool inMemory : {true, false}) {
            Image src = RandomImage(613, 331, f, inMemory, seed++);
            const Pixels s = Read(*src);
            for (bool vector : {false, true}) {
                bbGeometry::SetVectorKernelsForTests(vector);
                for (Op op : {Op::R90, Op::RM90}) {
                    Image out(Apply(src.get(), op));
                    ASSERT_TRUE(out);
                    EXPECT_TRUE(SamePixels(Reference(s, op), Read(*out)))
                        << "op " << int(op) << " format " << f << (inMemory ? " memory" : " store")
                        << (vector ? " vector" : " plain");
                }
            }
        }
    }
    bbGeometry::SetVectorKernelsForTests(true);
}

TEST_F(FlipRotateTest, ThreeByTwoTurnsAndMirrorsAsDrawn)
{
    Image src(bbImage::NewImage(3u, 2u, 3u, Gray, 96, 0, nullptr, true));
    unsigned char* rows = src->Lock(0, 2);
    const uint8_t v[6] = {1, 2, 3, 4, 5, 6};  // 1 2 3 / 4 5 6
    std::copy(v, v + 6, rows);
    src->Unlock(rows);
    Image r(bbTransformations::CreateRotated(src.get(), 90, nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Width(), 2u);
    EXPECT_EQ(r->Height(), 3u);
    EXPECT_EQ(r->Resolution(), 96);
    const Pixels p = Read(*r);
    const uint8_t turned[6] = {4, 1, 5, 2, 6, 3};
    EXPECT_TRUE(std::equal(turned, turned + 6, p.bytes.begin()));
    Image f(bbTransformations::CreateFlipH(src.get(), nullptr));
    EXPECT_EQ(Read(*f).Row(0)[2], 1);
}

TEST_F(FlipRotateTest, AnglesReduceOntoTheirTurn)
{
    bbGeometry::SetTileSizeForTests(8);
    Image src = RandomImage(21, 13, RGB, true, 3);
    const Pixels s = Read(*src);
    const std::pair<double, Op> right[] = {{90, Op::R90},    {450, Op::R90},   {-270, Op::R90}, {270, Op::RM90},
                                           {-90, Op::RM90}, {180, Op::R180}, {540, Op::R180}, {-180.0 + 360, Op::R180}};
    for (auto [angle, op] : right) {
        Image out(bbTransformations::CreateRotated(src.get(), angle, nullptr));
        ASSERT_TRUE(out);
        EXPECT_TRUE(SamePixels(Reference(s, op), Read(*out))) << angle;
    }
    // 190 is -170 and 90.5 is not a right angle: both go to the resampling turn.
    const std::pair<double, double> other[] = {{190, -170}, {90.5, 90.5}, {-180, -180}, {360, 0}, {720.25, 0.25}};
    for (auto [angle, reduced] : other) {
        Image a(bbTransformations::CreateRotated(src.get(), angle, nullptr));
        Image b(bbGeometry::RotateAny(*src, reduced, nullptr));
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(SamePixels(Read(*b), Read(*a))) << angle;
    }
}

TEST_F(FlipRotateTest, FourQuarterTurnsAndTwoFlipsGiveTheInputBack)
{
    bbGeometry::SetTileSizeForTests(16);
    for (ImageFormat f : {Gray, RGB, BW, RGB256}) {
        Image src = RandomImage(53, 35, f, false, 4);
        const Pixels s = Read(*src);
        Image a(bbTransformations::CreateRotated(src.get(), 90, nullptr));
        Image b(bbTransformations::CreateRotated(a.get(), 90, nullptr));
        Image c(bbTransformations::CreateRotated(b.get(), 90, nullptr));
        Image d(bbTransformations::CreateRotated(c.get(), 90, nullptr));
        ASSERT_TRUE(d);
        EXPECT_TRUE(SamePixels(s, Read(*d))) << f;
        Image back(bbTransformations::CreateRotated(a.get(), -90, nullptr));
        EXPECT_TRUE(SamePixels(s, Read(*back))) << f;
        for (bool horizontal : {true, false}) {
            auto flip = horizontal ? bbTransformations::CreateFlipH : bbTransformations::CreateFlipV;
            Image once(flip(src.get(), nullptr));
            Image twice(flip(once.get(), nullptr));
            ASSERT_TRUE(twice);
            EXPECT_TRUE(SamePixels(s, Read(*twice))) << f << horizontal;
        }
        // The half turn is both flips.
        Image h(bbTransformations::CreateFlipH(src.get(), nullptr));
        Image hv(bbTransformations::CreateFlipV(h.get(), nullptr));
        EXPECT_TRUE(SamePixels(Read(*b), Read(*hv))) << f;
    }
}

TEST_F(FlipRotateTest, PaletteImagesKeepPaletteAndColourCount)
{
    Image src = RandomImage(30, 20, RGB256, true, 5);
    for (Op op : kOps) {
        Image out(Apply(src.get(), op));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->ColorCount(), 256);
        EXPECT_EQ(0, std::memcmp(&out->Palette(), &src->Palette(), sizeof(kro_palette)));
    }
}

TEST_F(FlipRotateTest, TwoAndFourByteFormatsAreRefusedOnce)
{
    for (ImageFormat f : {GrayAlpha, RGBA}) {
        Image src = RandomImage(40, 30, f, true, 6);
        for (Op op : {Op::R90, Op::FH}) {
            bbTest::StderrCapture err;
            Image out(Apply(src.get(), op));
            EXPECT_FALSE(out);
            const std::string text = err.Text();
            EXPECT_EQ(text, "Error:##err_unsupported_image_format##\n");
        }
    }
    EXPECT_TRUE(TempEntries().empty());
}

TEST_F(FlipRotateTest, ProgressCountsTilesAgainstTheTotalOfTheFormula)
{
    // With tiles of 20: 50 x 30 has six tiles and a total of 6; 40 x 40 has
    // four tiles against a total of 9.
    bbGeometry::SetTileSizeForTests(20);
    struct Case {
        uint32_t w, h;
        std::vector<std::string> texts;
    } cases[] = {
        {50, 30, {"geo:%16", "geo:%33", "geo:%50", "geo:%66", "geo:%83", "geo:%100"}},
        {40, 40, {"geo:%11", "geo:%22", "geo:%33", "geo:%44"}},
    };
    for (const Case& c : cases) {
        bbProgress::ResetPacingForTests();
        Image src = RandomImage(c.w, c.h, Gray, true, 7);
        ProgressRecorder progress;
        Image out(bbTransformations::CreateFlipH(src.get(), progress.Record()));
        ASSERT_TRUE(out);
        EXPECT_EQ(progress.Texts(), c.texts) << c.w << "x" << c.h;
    }
}

TEST_F(FlipRotateTest, AvailableMemoryChoosesTheTileSize)
{
    Image src = RandomImage(1000, 10, Gray, true, 8);
    struct Case {
        long long available;
        std::vector<std::string> texts;   // total (10/tile + 1)(1000/tile + 1)
    } cases[] = {
        {4000001, {"geo:%100"}},                       // 2,000: total 1
        {4000000, {"geo:%33", "geo:%66"}},             // 500: two tiles of a total of 3
        {1000001, {"geo:%33", "geo:%66"}},
    };
    for (const Case& c : cases) {
        bbProgress::ResetPacingForTests();
        bbGeometry::SetAvailableMemoryForTests(c.available);
        ProgressRecorder progress;
        Image out(bbTransformations::CreateFlipV(src.get(), progress.Record()));
        ASSERT_TRUE(out);
        EXPECT_EQ(progress.Texts(), c.texts) << c.available;
    }
    // Not even 500-pixel tiles fit: null, and nothing is reported.
    bbGeometry::SetAvailableMemoryForTests(1000000);
    bbTest::StderrCapture err;
    Image out(bbTransformations::CreateRotated(src.get(), 90, nullptr));
    EXPECT_FALSE(out);
    EXPECT_EQ(err.Text(), "");
}

TEST_F(FlipRotateTest, CancelReturnsNullAndLeavesNothingBehind)
{
    bbGeometry::SetTileSizeForTests(8);
    Image src = RandomImage(40, 40, RGB, true, 9);
    for (Op op : kOps) {
        PendingCancel cancel;
        bbTest::StderrCapture err;
        Image out(Apply(src.get(), op, &cancel.record));
        EXPECT_FALSE(out) << int(op);
        EXPECT_EQ(err.Text(), "");
        EXPECT_FALSE(cancel.StillSet());
        EXPECT_TRUE(TempEntries().empty());
    }
}

TEST_F(FlipRotateTest, EmptyImagesGiveEmptyResults)
{
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 7}, {9, 0}}) {
        Image src(bbImage::NewImage(w, h, w, Gray, 72, 0, nullptr, true));
        for (Op op : kOps) {
            Image out(Apply(src.get(), op));
            ASSERT_TRUE(out);
            const bool quarter = op == Op::R90 || op == Op::RM90;
            EXPECT_EQ(out->Width(), quarter ? h : w);
            EXPECT_EQ(out->Height(), quarter ? w : h);
        }
    }
}

TEST_F(FlipRotateTest, SpareBitsOfBWRowsAreClear)
{
    bbGeometry::SetTileSizeForTests(8);
    Image src = RandomImage(13, 11, BW, false, 10);
    for (Op op : kOps) {
        Image out(Apply(src.get(), op));
        const Pixels p = Read(*out);
        const uint32_t spare = uint32_t(p.stride * 8 - p.width);
        for (uint32_t y = 0; y < p.height; ++y)
            EXPECT_EQ(p.Row(y)[p.stride - 1] & ((1u << spare) - 1), 0u) << int(op) << " row " << y;
    }
}

TEST_F(FlipRotateTest, RowsShorterThanTheWidthAreRefusedNotOverrun)
{
    // A host may give an image fewer bytes per row than its width needs.
    Image src = RandomImage(40, 10, RGB, true, 11, 60);
    for (Op op : kOps) {
        bbTest::StderrCapture err;
        Image out(Apply(src.get(), op));
        EXPECT_FALSE(out) << int(op);
        EXPECT_EQ(err.Text(), "Error:##err_unsupported_image_format##\n");
    }
    bbTest::StderrCapture err;
    Image turned(bbTransformations::CreateRotated(src.get(), 30, nullptr));
    EXPECT_FALSE(turned);
    Image resized(bbTransformations::CreateResized(src.get(), 20, 20, bbTransformations::rtBilinear, true, nullptr, true));
    EXPECT_FALSE(resized);
    EXPECT_NE(err.Text().find("Error:##err_unsupported_image_format##"), std::string::npos);
    // Crop copies what the rows hold and leaves the rest of each result row.
    RECT r{0, 0, 40, 2};
    Image cropped(bbTransformations::CreateCrop(src.get(), r, nullptr));
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->BytesPerRow(), 120u);
    EXPECT_EQ(0, std::memcmp(Read(*cropped).Row(1), Read(*src).Row(1), 60));
}

// ------------------------------------------------------ quarter turns by bands

namespace {

using bbGeometry::TurnPathForTests;

// A quarter turn on the given way, its progress texts beside it.
struct Turned {
    Image image;
    std::vector<std::string> texts;
};

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Turned TurnOn(TurnPathForTests path, const BitmapBuffer& src, Op op)
{
    bbGeometry::SetTurnPathForTests(path);
    bbProgress::ResetPacingForTests();
    ProgressRecorder progress;
    Turned t;
    t.image.reset(Apply(&src, op, progress.Record()));
    t.texts = progress.Texts();
    bbGeometry::SetTurnPathForTests(TurnPathForTests::Rule);
    return t;
}

}  // namespace

// Every way of the quarter turns (the tiled copy; by result bands in place;
// by result bands through the scratch file) on sources of both modes, every
// format, sizes that are no multiples of a block (128) nor of a BW byte, and
// one or several workers: the reference's bytes, and the tiled copy's
// progress texts step for step (tiles of 16: many steps per result band).
TEST_F(FlipRotateTest, QuarterTurnsByBandsGiveTheTiledCopysBytesAndProgressOnEveryWay)
{
    bbGeometry::SetTileSizeForTests(16);
    struct Size {
        uint32_t w, h;
    } sizes[] = {{1, 1}, {3, 300}, {300, 5}, {131, 259}, {259, 133}, {256, 128}};
    const TurnPathForTests ways[] = {TurnPathForTests::Rule, TurnPathForTests::Direct, TurnPathForTests::Held,
                                     TurnPathForTests::Scratch};
    const int threads = omp_get_max_threads();
    uint32_t seed = 1200;
    for (const Size& z : sizes) {
        for (ImageFormat f : {Gray, RGB, BW, RGB256}) {
            for (bool inMemory : {true, false}) {
                Image src = RandomImage(z.w, z.h, f, inMemory, seed++);
                const Pixels s = Read(*src);
                for (Op op : {Op::R90, Op::RM90}) {
                    const Turned tiled = TurnOn(TurnPathForTests::Tiles, *src, op);
                    ASSERT_TRUE(tiled.image);
                    const Pixels expected = Reference(s, op);
                    ASSERT_TRUE(SamePixels(expected, Read(*tiled.image)));
                    for (TurnPathForTests way : ways) {
                        for (int workers : {1, 3}) {
                            SCOPED_TRACE(::testing::Message()
                                         << "op " << int(op) << " " << z.w << "x" << z.h << " format " << f
                                         << (inMemory ? " memory" : " store") << " way " << int(way) << " workers "
                                         << workers);
                            omp_set_num_threads(workers);
                            const Turned t = TurnOn(way, *src, op);
                            omp_set_num_threads(threads);
                            ASSERT_TRUE(t.image);
                            EXPECT_FALSE(t.image->InMemory());
                            EXPECT_TRUE(SamePixels(expected, Read(*t.image)));
                            EXPECT_EQ(t.texts, tiled.texts);
                        }
                    }
                }
            }
        }
    }
}

// From a store-mode source both ways of two passes decompress each source
// band once: the held source takes each band whole, and the scratch way's
// block columns of a byte format lie in one band each (BW's may span two,
// whose band the reader may then decompress twice).
TEST_F(FlipRotateTest, QuarterTurnsFromTheStoreDecompressEachSourceBandOnce)
{
    const int threads = omp_get_max_threads();
    uint32_t seed = 1500;
    for (ImageFormat f : {Gray, RGB, BW, RGB256}) {
        Image src = RandomImage(301, 700, f, false, seed++);
        ASSERT_TRUE(src);
        const Pixels s = Read(*src);
        for (TurnPathForTests way : {TurnPathForTests::Held, TurnPathForTests::Scratch}) {
            if (f == BW && way == TurnPathForTests::Scratch)
                continue;
            for (Op op : {Op::R90, Op::RM90})
                for (int workers : {1, 3}) {
                    SCOPED_TRACE(::testing::Message() << "format " << f << " way " << int(way) << " op " << int(op)
                                                      << " workers " << workers);
                    omp_set_num_threads(workers);
                    const bbImage::SourceBandCounts before = bbImage::SourceBandCountsForTests();
                    const Turned t = TurnOn(way, *src, op);
                    const bbImage::SourceBandCounts after = bbImage::SourceBandCountsForTests();
                    omp_set_num_threads(threads);
                    ASSERT_TRUE(t.image);
                    EXPECT_TRUE(SamePixels(Reference(s, op), Read(*t.image)));
                    EXPECT_EQ(after.read - before.read, (700u + BAND_ROWS - 1) / BAND_ROWS);
                }
        }
    }
}

// Every allocation of a quarter turn from the store refused in turn: the
// turn gives the exact bytes (a source it cannot hold in memory between
// the passes goes through the scratch files instead) or fails with the
// memory error, and leaves nothing behind in the temporary folder.
TEST_F(FlipRotateTest, AQuarterTurnFromTheStoreWithAnAllocationRefusedGivesTheBytesOrFailsCleanly)
{
    Image src = RandomImage(300, 400, RGB, false, 1310);
    ASSERT_TRUE(src && bbImage::Core(*src)->FinishSaves());
    const Pixels expected = Reference(Read(*src), Op::R90);
    const std::vector<std::string> before = TempEntries();
    unsigned failures = 0;
    for (unsigned skip = 0;; ++skip) {
        ASSERT_LT(skip, 5000u) << "the turn never ran without a refused allocation";
        bool gave;
        unsigned long used;
        {
            bbTest::StderrCapture err;
            const unsigned long start = bbPlatform::AllocationCount();
            bbPlatform::FailAllocations(skip, 1);
            Image out(Apply(src.get(), Op::R90));
            bbPlatform::FailAllocations(0, 0);
            used = bbPlatform::AllocationCount() - start;
            gave = out != nullptr;
            if (out) {
                EXPECT_TRUE(SamePixels(expected, Read(*out))) << "allocation " << skip;
            } else {
                ++failures;
                EXPECT_NE(err.Text().find("Error:##err_no_memory##"), std::string::npos) << "allocation " << skip;
            }
        }
        EXPECT_EQ(TempEntries(), before) << "allocation " << skip;
        if (used <= skip) {
            EXPECT_TRUE(gave) << "no allocation refused, yet no result";
            break;
        }
    }
    EXPECT_GT(failures, 0u) << "no refused allocation mattered: the sweep tested nothing";
}

// The scratch files lie in a store directory of their own, which is gone
// once the call returns (and a source held in memory between the passes
// leaves nothing either): after a turn, after a source band that cannot be read
// (reported once, as the source's reader reports it: the tiled copy's
// report) and after a cancel seen while the source is cut into blocks
// (nothing reported, the cancel taken).
TEST_F(FlipRotateTest, TheScratchOfAQuarterTurnIsGoneAfterSuccessFailureAndCancel)
{
    for (auto [op, way] : {std::pair<Op, TurnPathForTests>{Op::R90, TurnPathForTests::Scratch},
                           {Op::RM90, TurnPathForTests::Scratch}, {Op::R90, TurnPathForTests::Held}}) {
        SCOPED_TRACE(::testing::Message() << "op " << int(op) << " way " << int(way));
        bbGeometry::SetTurnPathForTests(way);
        Image src = RandomImage(300, 400, RGB, false, 1300);
        ASSERT_TRUE(src && bbImage::Core(*src)->FinishSaves());
        const std::vector<std::string> before = TempEntries();
        {
            Image out(Apply(src.get(), op));
            ASSERT_TRUE(out);
            EXPECT_EQ(TempEntries().size(), before.size() + 1) << "the result's store alone";
        }
        EXPECT_EQ(TempEntries(), before);
        {
            PendingCancel cancel;
            bbTest::StderrCapture err;
            Image out(Apply(src.get(), op, &cancel.record));
            EXPECT_FALSE(out);
            EXPECT_EQ(err.Text(), "");
            EXPECT_FALSE(cancel.StillSet());
            EXPECT_FALSE(cancel.record.keep_going);
        }
        EXPECT_EQ(TempEntries(), before);
    }
    // A band of the source cut short: the same report on both ways, once.
    Image src = RandomImage(300, 400, Gray, false, 1301);
    ASSERT_TRUE(src && bbImage::Core(*src)->FinishSaves());
    const std::vector<std::string> before = TempEntries();
    ASSERT_EQ(::truncate((bbImage::Store(*src).Path() + "/128").c_str(), 9), 0);
    std::string texts[3];
    int i = 0;
    for (TurnPathForTests way : {TurnPathForTests::Tiles, TurnPathForTests::Scratch, TurnPathForTests::Held}) {
        bbGeometry::SetTurnPathForTests(way);
        bbTest::StderrCapture err;
        Image out(Apply(src.get(), Op::R90));
        EXPECT_FALSE(out) << int(way);
        texts[i++] = err.Text();
        EXPECT_EQ(TempEntries(), before) << int(way);
    }
    EXPECT_NE(texts[0], "");
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(texts[2], texts[0]);
}

// A temporary folder that cannot take the scratch file leaves the turn to
// the tiled copy, with nothing reported: a file size limit below the
// scratch's size (above a band's), found before the source is read or by a
// block's write on the way. A folder with room for the source's and the
// result's bands but not for those and a whole scratch file takes the turn
// too (the scratch gives its room back band by band as the result takes
// its own); one without room for the result's bands reports what the tiled
// copy reports.
TEST_F(FlipRotateTest, AQuarterTurnWhoseScratchCannotBeWrittenGivesTheTiledCopysResult)
{
    struct Case {
        const char* what;
        const char* tmpfs;  // the size of a tmpfs for the folder, or else a file size limit
        TurnPathForTests way;
        bool turned;
    } cases[] = {
        {"size limit, room reserved", nullptr, TurnPathForTests::Scratch, true},
        {"size limit, a block's write", nullptr, TurnPathForTests::ScratchUnreserved, true},
        {"room for the bands, room reserved", "480k", TurnPathForTests::Scratch, true},
        {"room for the bands, no room reserved", "480k", TurnPathForTests::ScratchUnreserved, true},
        {"no room for the result, tiled", "300k", TurnPathForTests::Tiles, false},
        {"no room for the result, room reserved", "300k", TurnPathForTests::Scratch, false},
        {"no room for the result, no room reserved", "300k", TurnPathForTests::ScratchUnreserved, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tmpfs && geteuid() != 0)
            continue;  // a tmpfs needs root
        const std::string tmp = m_tmp + "/scratch-" + std::to_string(&c - cases);
        const bbTest::ChildResult child = bbTest::RunInChild(
            [&]() -> int {
                if (mkdir(tmp.c_str(), 0700) != 0)
                    return 77;
                // Random grey rows, which do not compress: source and
                // result bands of 64 and 48 KiB, 192 KiB each image, a
                // scratch file of 192 KiB.
                if (c.tmpfs && !bbTest::MountPrivateTmpfs(tmp, std::string("size=") + c.tmpfs + ",mode=0700"))
                    return 77;
                setenv("TMP", tmp.c_str(), 1);
                setenv("TMPDIR", tmp.c_str(), 1);
                omp_set_num_threads(1);  // the parent's OpenMP workers are not in the child
                Image src = RandomImage(512, 384, Gray, false, 1400);
                if (!src || !bbImage::Core(*src)->FinishSaves())
                    return 10;
                const Pixels expected = Reference(Read(*src), Op::R90);
                const std::vector<std::string> before = Entries(tmp);
                if (!c.tmpfs) {
                    std::signal(SIGXFSZ, SIG_IGN);
                    rlimit limit{128 * 1024, RLIM_INFINITY};
                    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                        return 77;
                }
                bbGeometry::SetTurnPathForTests(c.way);
                Image out(bbTransformations::CreateRotated(src.get(), 90, nullptr));
                if (bool(out) != c.turned)
                    return 11;
                if (out && !SamePixels(expected, Read(*out)))
                    return 12;
                out.reset();
                if (Entries(tmp) != before)
                    return 13;
                return 0;
            },
            60);
        ASSERT_TRUE(child.exited);
        ASSERT_NE(child.code, 77) << "the folder could not be prepared";
        EXPECT_EQ(child.code, 0) << "10: no source, 11: a result or none against the case, 12: other bytes, 13: scratch left";
        EXPECT_EQ(child.err, c.turned ? "" : "Error:##err_write_temp_file## \"No space left on device\"\n");
    }
}
