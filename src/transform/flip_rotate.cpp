// Right-angle rotations and flips by tiles, and the entry of CreateRotated.
//
// Both images are walked in square tiles: the result left to right, top to
// bottom, the source in the order that mirrors or turns that walk, so each
// result tile has exactly one source tile of the same (or exchanged) size.
// The workers copy a row of result tiles at a time through the row readers
// and writers, so each result row is written once, and memory does not
// grow with the image: the flips and the half turn copy whole rows part by
// part; the quarter turns go by result bands (quarter_turn.cpp) and come
// here only when their scratch files cannot be written: then they hold the
// row of result tiles (in one slice per worker) and read the source in
// parts of whole rows for each tile of it. The progress counts the pairs of
// tiles as they are done, in walk order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <immintrin.h>
#include <omp.h>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_geometry.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"
#include "transform/quarter_turn.h"
#include "transform/row_parts.h"
#include "transform/turn_blocks.h"

namespace bbGeometry {

// ---------------------------------------------------------------- TileWalker

void TileWalker::StartX()
{
    if (FromRight() && imageWidth > tileWidth)
        x = imageWidth - tileWidth;
    else
        x = 0;
    width = std::min(tileWidth, imageWidth - x);
}

void TileWalker::StartY()
{
    if (FromBottom() && imageHeight > tileHeight)
        y = imageHeight - tileHeight;
    else
        y = 0;
    height = std::min(tileHeight, imageHeight - y);
}

bool TileWalker::StepX()
{
    if (FromRight()) {
        if (x == 0)
            return false;
        if (x > tileWidth) {
            x -= tileWidth;
            width = tileWidth;
        } else {
            width = x;
            x = 0;
        }
        return true;
    }
    if (uint64_t(x) + tileWidth >= imageWidth)
        return false;
    x += tileWidth;
    width = std::min(tileWidth, imageWidth - x);
    return true;
}

bool TileWalker::StepY()
{
    if (FromBottom()) {
        if (y == 0)
            return false;
        if (y > tileHeight) {
            y -= tileHeight;
            height = tileHeight;
        } else {
            height = y;
            y = 0;
        }
        return true;
    }
    if (uint64_t(y) + tileHeight >= imageHeight)
        return false;
    y += tileHeight;
    height = std::min(tileHeight, imageHeight - y);
    return true;
}

bool TileWalker::First()
{
    if (imageWidth == 0 || imageHeight == 0 || tileWidth == 0 || tileHeight == 0)
        return false;
    StartX();
    StartY();
    return true;
}

bool TileWalker::Next()
{
    if (Columns()) {
        if (StepY())
            return true;
        if (!StepX())
            return false;
        StartY();
        return true;
    }
    if (StepX())
        return true;
    if (!StepY())
        return false;
    StartX();
    return true;
}

// ------------------------------------------------------------- tile size

namespace {

#if defined(BB_TEST_HOOKS)
std::atomic<unsigned> g_testTileSize{0};
std::atomic<long long> g_testAvailable{-1};
#endif

unsigned long long AvailableMemory()
{
#if defined(BB_TEST_HOOKS)
    const long long forced = g_testAvailable.load();
    if (forced >= 0)
        return (unsigned long long)forced;
#endif
    return bbPlatform::AvailablePhysicalMemory();
}

}  // namespace

#if defined(BB_TEST_HOOKS)
std::atomic<long long> g_testStashBytes{-1};
void SetStashBytesForTests(long long bytes) { g_testStashBytes.store(bytes); }
void SetTileSizeForTests(unsigned side) { g_testTileSize.store(side); }
void SetAvailableMemoryForTests(long long bytes) { g_testAvailable.store(bytes); }
#endif

unsigned TileSizeFor(unsigned longSide)
{
    const unsigned long long available = AvailableMemory();
    unsigned side = 0;
    if (available > (unsigned long long)longSide * 4000ull)
        side = 2000;
    else if (available > (unsigned long long)longSide * 1000ull)
        side = 500;
#if defined(BB_TEST_HOOKS)
    if (side && g_testTileSize.load())
        side = g_testTileSize.load();
#endif
    return side;
}

// ----------------------------------------------------------- tiled copy

namespace {

int SourceOrder(TiledOp op)
{
    switch (op) {
    case TiledOp::Rotate90: return 5;
    case TiledOp::Rotate180: return 7;
    case TiledOp::RotateMinus90: return 2;
    case TiledOp::FlipH: return 3;
    case TiledOp::FlipV: return 4;
    }
    return 0;
}

bool QuarterTurn(TiledOp op) { return op == TiledOp::Rotate90 || op == TiledOp::RotateMinus90; }

// Source pixel of result pixel (x, y), in whole-image coordinates; W and H
// are the source's width and height.
struct Mapping {
    TiledOp op;
    uint32_t W, H;
    void Source(uint32_t x, uint32_t y, uint32_t& sx, uint32_t& sy) const
    {
        switch (op) {
        case TiledOp::Rotate90: sx = y; sy = H - 1 - x; return;
        case TiledOp::Rotate180: sx = W - 1 - x; sy = H - 1 - y; return;
        case TiledOp::RotateMinus90: sx = W - 1 - y; sy = x; return;
        case TiledOp::FlipH: sx = W - 1 - x; sy = y; return;
        case TiledOp::FlipV: sx = x; sy = H - 1 - y; return;
        }
        sx = sy = 0;
    }
};

// One pair of tiles and the bands that hold their rows.
struct TilePair {
    const TileWalker& source;
    const TileWalker& result;
    const unsigned char* sourceBand;   // rows source.y .. source.y + source.height - 1
    unsigned char* resultBand;         // rows result.y .. result.y + result.height - 1
    size_t sourceStride;
    size_t resultStride;
    uint32_t sourceX0;                 // source column of the band's first byte (0: whole rows)
    uint32_t resultX0 = 0;             // result column of the band's first byte (0: whole rows;
                                       // a multiple of 8)
};

// The walks are built to correspond; a pair that does not is never copied,
// since the band offsets below rely on it.
bool TilesCorrespond(const TilePair& t, const Mapping& m)
{
    if (t.result.width == 0 || t.result.height == 0)
        return false;
    const bool quarter = QuarterTurn(m.op);
    if (quarter ? (t.source.width != t.result.height || t.source.height != t.result.width)
                : (t.source.width != t.result.width || t.source.height != t.result.height))
        return false;
    // Opposite corners of the result tile must land inside the source tile.
    for (int corner = 0; corner < 2; ++corner) {
        const uint32_t x = corner ? t.result.x + t.result.width - 1 : t.result.x;
        const uint32_t y = corner ? t.result.y + t.result.height - 1 : t.result.y;
        uint32_t sx, sy;
        m.Source(x, y, sx, sy);
        if (sx < t.source.x || sx >= t.source.x + t.source.width || sy < t.source.y ||
            sy >= t.source.y + t.source.height)
            return false;
    }
    return true;
}

// n pixels of BPP bytes copied in reverse: out pixel i is the pixel `last`
// - i, where `last` points at the rightmost source pixel and `lowest` at the
// first byte that may be read (the start of its row). Sixteen bytes at a
// time where the loads stay at or after `lowest`, and the stores within the
// n pixels (a store may write one byte into the next pixel, which the next
// store writes again); the same bytes as the plain loop.
__attribute__((target("ssse3")))
uint32_t ReverseVector1(const unsigned char* last, const unsigned char* lowest, uint32_t n, unsigned char* out)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    uint32_t i = 0;
    const size_t before = size_t(last - lowest);  // bytes of the row left of `last`
    for (; i + 16 <= n && size_t(i) + 15 <= before; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last - i - 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(v, reverse));
    }
    return i;
}

__attribute__((target("ssse3")))
uint32_t ReverseVector3(const unsigned char* last, const unsigned char* lowest, uint32_t n, unsigned char* out)
{
    // The load starts one byte before the five pixels: byte 1 + 3m + c is
    // channel c of the group's pixel m, which goes to out pixel 4 - m.
    const __m128i reverse = _mm_setr_epi8(13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3, -1);
    uint32_t i = 0;
    const size_t before = size_t(last - lowest);
    for (; i + 6 <= n && size_t(i + 4) * 3 + 1 <= before; i += 5) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last - size_t(i + 4) * 3 - 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(i) * 3), _mm_shuffle_epi8(v, reverse));
    }
    return i;
}

// Copies result columns [x0, x1) of the tile for every row of the tile.
// The source pointer walks by fixed strides: one result column to the right
// moves it by `stepX` bytes, one result row down by `stepY`.
template <unsigned BPP>
void CopyBytes(const TilePair& t, const Mapping& m, uint32_t x0, uint32_t x1)
{
    uint32_t sx, sy;
    m.Source(x0, t.result.y, sx, sy);
    const ptrdiff_t sstride = ptrdiff_t(t.sourceStride);
    ptrdiff_t stepX = 0, stepY = 0;
    switch (m.op) {
    case TiledOp::Rotate90: stepX = -sstride; stepY = BPP; break;
    case TiledOp::Rotate180: stepX = -ptrdiff_t(BPP); stepY = -sstride; break;
    case TiledOp::RotateMinus90: stepX = sstride; stepY = -ptrdiff_t(BPP); break;
    case TiledOp::FlipH: stepX = -ptrdiff_t(BPP); stepY = sstride; break;
    case TiledOp::FlipV: stepX = BPP; stepY = -sstride; break;
    }
    const unsigned char* first =
        t.sourceBand + size_t(sy - t.source.y) * t.sourceStride + size_t(sx - t.sourceX0) * BPP;
    const uint32_t n = x1 - x0;
    if (QuarterTurn(m.op)) {
        // Blocks transposed in registers (turn_blocks.h).
        TurnBlock(BestTurnKernel(), BPP, first, stepX, stepY > 0, t.resultBand + size_t(x0 - t.resultX0) * BPP,
                  t.resultStride, t.result.height, n);
        return;
    }
    const bool ssse3 = UseSsse3();
    // The flips and the half turn read and write rows along their length,
    // a whole band row apart: the lines of the row a few ahead are asked
    // for early, which the hardware's own stream detection does not do for
    // such short pieces of rows.
    constexpr uint32_t kAhead = 4;
    const size_t pieceBytes = size_t(n) * BPP;
    for (uint32_t row = 0; row < t.result.height; ++row) {
        const unsigned char* p = first + ptrdiff_t(row) * stepY;
        unsigned char* out = t.resultBand + size_t(row) * t.resultStride + size_t(x0 - t.resultX0) * BPP;
        if (row + kAhead < t.result.height) {
            const unsigned char* nextOut = out + size_t(kAhead) * t.resultStride;
            for (size_t b = 0; b < pieceBytes; b += 64)
                __builtin_prefetch(nextOut + b, 1);
            const unsigned char* nextIn = p + ptrdiff_t(kAhead) * stepY;
            const unsigned char* lo = stepX > 0 ? nextIn : nextIn - (pieceBytes - BPP);
            for (size_t b = 0; b < pieceBytes; b += 64)
                __builtin_prefetch(lo + b, 0);
        }
        if (stepX == ptrdiff_t(BPP)) {
            std::memcpy(out, p, size_t(n) * BPP);
            continue;
        }
        uint32_t i = 0;
        if ((BPP == 1 || BPP == 3) && ssse3) {
            // The flips and the half turn read each source row backwards;
            // p's row starts sx - sourceX0 pixels to its left.
            const unsigned char* lowest = p - size_t(sx - t.sourceX0) * BPP;
            i = BPP == 1 ? ReverseVector1(p, lowest, n, out) : ReverseVector3(p, lowest, n, out);
            p -= ptrdiff_t(i) * BPP;
            out += size_t(i) * BPP;
        }
        for (; i < n; ++i, p += stepX, out += BPP)
            for (unsigned c = 0; c < BPP; ++c)
                out[c] = p[c];
    }
}

// BW: each result bit set or cleared to match its source bit, at the bit
// positions of the whole rows (a tile may start anywhere within a byte).
void CopyBits(const TilePair& t, const Mapping& m, uint32_t x0, uint32_t x1)
{
    for (uint32_t row = 0; row < t.result.height; ++row) {
        const uint32_t y = t.result.y + row;
        unsigned char* out = t.resultBand + size_t(row) * t.resultStride;
        for (uint32_t x = x0; x < x1; ++x) {
            uint32_t sx, sy;
            m.Source(x, y, sx, sy);
            const unsigned char* in = t.sourceBand + size_t(sy - t.source.y) * t.sourceStride;
            const unsigned char mask = (unsigned char)(0x80u >> (x & 7));
            const size_t at = (x - t.resultX0) >> 3;
            if (in[sx >> 3] & (0x80u >> (sx & 7)))
                out[at] |= mask;
            else
                out[at] &= (unsigned char)~mask;
        }
    }
}

// The copy is shared among the workers in parts. The flips and the half
// turn copy whole rows, in parts that each lie in one band of the result
// (row_parts.h), so each is written straight into it; the quarter turns
// hold their row of result tiles in slices cut the same way, and cut each
// tile's result columns into parts of up to kPartColumns
// starting at multiples of it (a multiple of 8, so no two workers ever
// write bits of the same BW byte). Within a part, the source rows are read
// in pieces that each lie in one band of the source, which the reader then
// gives without a copy.
constexpr uint32_t kPartColumns = 128;

using bbRowParts::BandPieceBefore;
using bbRowParts::BandRowsAt;
using bbRowParts::CutAtBands;

void CopyPart(const TilePair& t, const Mapping& m, ImageFormat format, uint32_t x0, uint32_t x1)
{
    switch (format) {
    case RGB: CopyBytes<3>(t, m, x0, x1); break;
    case Gray:
    case RGB256: CopyBytes<1>(t, m, x0, x1); break;
    case BW: CopyBits(t, m, x0, x1); break;
    default: break;
    }
}

using bbProgress::Percent;

// One pair of corresponding tiles, in walk order.
struct TileStep {
    TileWalker source, result;
};

// The quarter turns climb the whole source for each row of result tiles,
// since that row's columns come from one column of source tiles. While the
// source rows of a part are held for one row of tiles, the columns that
// later rows of tiles need are copied aside, as far as the budget goes,
// and those parts are later copied from there instead of reading their
// source rows again: the same bytes, and fewer reads. The budget is
// kStashBytes plus what is left of the room of one band of whole source
// rows of a tile's height (which the copy held before it read its source
// in parts) after the source bands the reader may hold. Which part is kept
// where is planned before the copy, so the workers need no lock for it.
constexpr size_t kStashBytes = 24u << 20;

struct StashPlan {
    size_t parts = 0;                 // column parts of one row of tiles
    std::vector<int32_t> slot;        // [row * parts + part]: the slot holding that piece, or -1
    std::vector<std::vector<std::pair<size_t, int32_t>>> keepNow;  // [row * parts + part]: (later row, slot) to fill
    bbPlatform::HeapBytes arena;
    size_t slotBytes = 0;

    bool Enabled() const { return bool(arena); }
    unsigned char* Slot(int32_t s) const { return arena.get() + size_t(s) * slotBytes; }

    // Walks the tiles in order. While a tile's parts are read, their pieces
    // for the later rows are kept, the nearest rows first, while slots are
    // free; a slot comes free after the tile that used its piece (the
    // workers meet at a barrier after every tile). `tileParts` holds each
    // tile's first part and, last, the count of parts.
    void Set(size_t rows, const std::vector<size_t>& tileParts, size_t slotSize, size_t budget)
    {
        parts = tileParts.back();
        slotBytes = slotSize;
        size_t slots = slotBytes ? budget / slotBytes : 0;
        slots = std::min(slots, (rows - 1) * parts);
        if (rows < 2 || slots == 0)
            return;
        arena = bbPlatform::AllocBytes(slots * slotBytes);
        if (!arena)
            return;
        slot.assign(rows * parts, -1);
        keepNow.assign(rows * parts, {});
        std::vector<int32_t> free;
        for (size_t i = slots; i-- > 0;)
            free.push_back(int32_t(i));
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c + 1 < tileParts.size(); ++c) {
                const size_t first = tileParts[c], end = tileParts[c + 1];
                for (size_t later = r + 1; later < rows && !free.empty(); ++later)
                    for (size_t p = first; p < end && !free.empty(); ++p) {
                        if (slot[r * parts + p] >= 0 || slot[later * parts + p] >= 0)
                            continue;   // read from a slot in row r, or kept already
                        slot[later * parts + p] = free.back();
                        keepNow[r * parts + p].emplace_back(later, free.back());
                        free.pop_back();
                    }
                for (size_t p = first; p < end; ++p)
                    if (slot[r * parts + p] >= 0)
                        free.push_back(slot[r * parts + p]);
            }
    }
};

}  // namespace

// [first, end) cut where x + shift is a multiple of `unit` (shift < unit),
// into pieces of at most `unit`.
void CutAtMultiples(uint32_t first, uint32_t end, uint32_t unit, uint32_t shift,
                    std::vector<std::pair<uint32_t, uint32_t>>& out)
{
    for (uint32_t a = first; a < end;) {
        const uint64_t next = ((uint64_t(a) + shift) / unit + 1) * unit - shift;
        const uint32_t b = uint32_t(std::min<uint64_t>(end, next));
        out.emplace_back(a, b);
        a = b;
    }
}

uint32_t BandStartShift(TiledOp op, const BitmapBuffer& source, uint32_t unit)
{
    const uint32_t H = source.Height();
    return op == TiledOp::Rotate90 && source.Format() != BW && !source.InMemory() ? (unit - H % unit) % unit : 0;
}

void CopyTurnedBlock(TiledOp op, ImageFormat format, uint32_t W, uint32_t H, const unsigned char* in,
                     size_t inStride, uint32_t sy0, uint32_t n, unsigned char* out, size_t outStride, uint32_t outX0,
                     uint32_t y0, uint32_t rows, uint32_t x0, uint32_t x1)
{
    TileWalker sourcePart, resultPart;
    sourcePart.x = 0, sourcePart.width = W, sourcePart.y = sy0, sourcePart.height = n;
    resultPart.x = x0, resultPart.width = x1 - x0, resultPart.y = y0, resultPart.height = rows;
    const Mapping mapping{op, W, H};
    CopyPart(TilePair{sourcePart, resultPart, in, out, inStride, outStride, 0, outX0}, mapping, format, x0, x1);
}

BitmapBuffer* TiledCopy(const BitmapBuffer& source, TiledOp op, progress_callback* progress)
{
    const uint32_t W = source.Width();
    const uint32_t H = source.Height();
    const unsigned tile = TileSizeFor(std::max(W, H));
    if (!tile)
        return nullptr;
    const ImageFormat format = source.Format();
    if ((format != RGB && format != Gray && format != BW && format != RGB256) || !RowsHoldPixels(source)) {
        ReportError("##err_unsupported_image_format##", nullptr);
        return nullptr;
    }
    const bool quarter = QuarterTurn(op);
    const uint32_t resultWidth = quarter ? H : W;
    const uint32_t resultHeight = quarter ? W : H;
    const size_t resultStride = quarter ? RowBytes(H, BitsPerPixel(format)) : source.BytesPerRow();
    if (resultStride > 0xFFFFFFFFu)
        return nullptr;
    BitmapBuffer* result = bbImage::NewImage(resultWidth, resultHeight, unsigned(resultStride), format,
                                             source.Resolution(), source.ColorCount(), &source.Palette(), false);
    if (!result)
        return nullptr;
    if (!bbImage::HasPixels(*result)) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }

    // The pairs of tiles, in walk order, and where each row of result tiles
    // begins among them. An empty image has no tiles: its empty counterpart
    // is the result.
    std::vector<TileStep> steps;
    std::vector<size_t> rowStart;
    {
        TileWalker sourceWalk(W, H, tile, SourceOrder(op));
        TileWalker resultWalk(resultWidth, resultHeight, tile, 0);
        if (!sourceWalk.First() || !resultWalk.First())
            return result;
        do {
            if (steps.empty() || steps.back().result.y != resultWalk.y)
                rowStart.push_back(steps.size());
            steps.push_back({sourceWalk, resultWalk});
        } while (sourceWalk.Next() && resultWalk.Next());
        rowStart.push_back(steps.size());
    }
    const size_t tileRows = rowStart.size() - 1;

    const Mapping mapping{op, W, H};
    const bool padded = resultStride * 8 != uint64_t(resultWidth) * unsigned(BitsPerPixel(format));
    const uint64_t total = (uint64_t(H) / tile + 1) * (uint64_t(W) / tile + 1);
    if (quarter) {
        // By result bands (quarter_turn.cpp), unless that cannot be done.
        TurnSteps turnSteps;
        turnSteps.total = total;
        for (size_t row = 0; row < tileRows; ++row) {
            const TileWalker& r = steps[rowStart[row]].result;
            turnSteps.rowEnds.push_back(r.y + r.height);
            turnSteps.tiles.push_back(rowStart[row + 1] - rowStart[row]);
        }
        switch (TurnByBands(source, *result, op, turnSteps, progress)) {
        case TurnOutcome::Done: return result;
        case TurnOutcome::Failed: bbPlatform::ReleaseImage(result); return nullptr;
        case TurnOutcome::NotTried: break;
        }
    }
    const unsigned bpp = format == RGB ? 3 : 1;

    const int most = std::max(1, omp_get_max_threads());
    bbImage::SourceRows sourceRows(source, unsigned(most));

    // The quarter turns' column parts of one row of tiles, the same for
    // every row: each tile's columns cut at the multiples of kPartColumns.
    // The turn by 90 reads the source rows of result columns [x0, x1) from
    // H - x1 up; for a store-mode source of a byte format its cuts are moved
    // to where those rows begin a band (BW keeps whole result bytes per
    // part), so each part reads one band and no band is wanted by two
    // parts, which the reader might have let go in between.
    std::vector<std::pair<uint32_t, uint32_t>> columnParts;
    std::vector<size_t> tilePartStart;   // per tile of a row: its first part
    StashPlan stash;
    if (quarter) {
        const uint32_t shift = BandStartShift(op, source, kPartColumns);
        static_assert(kPartColumns == BAND_ROWS, "a part's source rows are one band");
        for (size_t i = rowStart[0]; i < rowStart[1]; ++i) {
            tilePartStart.push_back(columnParts.size());
            CutAtMultiples(steps[i].result.x, steps[i].result.x + steps[i].result.width, kPartColumns, shift,
                           columnParts);
        }
        tilePartStart.push_back(columnParts.size());
        if (format != BW) {
            const size_t band = size_t(tile) * source.BytesPerRow();
            const size_t held = bbRowParts::MostHeldBytes(sourceRows);
            size_t budget = kStashBytes + (band > held ? band - held : 0);
#if defined(BB_TEST_HOOKS)
            if (g_testStashBytes.load() >= 0)
                budget = size_t(g_testStashBytes.load());
#endif
            try {
                stash.Set(tileRows, tilePartStart, size_t(std::min(kPartColumns, tile)) * tile * bpp, budget);
            } catch (const std::bad_alloc&) {
                stash.arena.reset();   // no stash: the source is read for every row of tiles
            }
        }
    }

    // Per row of result tiles, its rows cut where the result's bands end:
    // the flips' parts, the quarter turns' slices.
    bbImage::ResultRows resultRows(*result, unsigned(most));
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rowParts(tileRows);
    size_t mostParts = 1, mostSlices = 1;
    for (size_t row = 0; row < tileRows; ++row) {
        const TileWalker& r = steps[rowStart[row]].result;
        CutAtBands(resultRows, r.y, r.y + r.height, rowParts[row]);
        mostSlices = std::max(mostSlices, rowParts[row].size());
    }
    if (quarter) {
        for (size_t c = 0; c + 1 < tilePartStart.size(); ++c)
            mostParts = std::max(mostParts, tilePartStart[c + 1] - tilePartStart[c]);
    } else {
        mostParts = mostSlices;
    }
    // No more workers than the largest step of the copy has parts: small
    // images are copied by fewer threads, which then wait less at the
    // barriers between tiles.
    const int threads = int(std::max<size_t>(1, std::min<size_t>(size_t(most), mostParts)));
    // The flips and the half turn read each source band for one part, or
    // for the two parts that meet in it: a worker holds the band it reads,
    // and one more band is kept for the part that comes back to it. Each
    // worker then holds one source band and one result band (or, saving it
    // itself, the result band and its compressed bytes).
    if (!quarter)
        sourceRows.LimitHeldBands(size_t(threads) + 1);
    // Slice i of a quarter turn's row is held by worker i % threads, in its
    // writer i / threads.
    const size_t writersEach = quarter ? (mostSlices + size_t(threads) - 1) / size_t(threads) : 1;
    std::vector<std::unique_ptr<bbImage::RowReader>> readers;
    std::vector<std::unique_ptr<bbImage::RowWriter>> writers;
    for (int t = 0; t < threads; ++t)
        readers.emplace_back(new bbImage::RowReader(sourceRows));
    for (size_t w = 0; w < size_t(threads) * writersEach; ++w)
        writers.emplace_back(new bbImage::RowWriter(resultRows));
    std::vector<unsigned char*> slices(mostSlices, nullptr);

    std::atomic<bool> stop{false};
    uint64_t k = 1;

    // Copies source rows [sy0, sy0 + n), given at `in` (rows `stride` apart,
    // the first byte being column sourceX0), into result columns [x0, x1)
    // of every slice of the current row of tiles.
    auto intoSlices = [&](const std::vector<std::pair<uint32_t, uint32_t>>& cuts, const unsigned char* in,
                          size_t stride, uint32_t sourceX0, uint32_t sy0, uint32_t n, uint32_t x0, uint32_t x1) {
        for (size_t i = 0; i < cuts.size(); ++i) {
            const uint32_t y = cuts[i].first, m = cuts[i].second - y;
            TileWalker resultPart, sourcePart;
            resultPart.x = x0, resultPart.width = x1 - x0, resultPart.y = y, resultPart.height = m;
            sourcePart.x = op == TiledOp::Rotate90 ? y : W - y - m;
            sourcePart.width = m, sourcePart.y = sy0, sourcePart.height = n;
            const TilePair pair{sourcePart, resultPart, in, slices[i], stride, resultStride, sourceX0};
            if (!TilesCorrespond(pair, mapping))
                return false;
            CopyPart(pair, mapping, format, x0, x1);
        }
        return true;
    };

    // The flips' and the half turn's parts of every row of tiles, in order
    // (row of tiles, part), and how many of each row are still to be done.
    std::vector<std::pair<size_t, size_t>> flatParts;
    std::unique_ptr<std::atomic<size_t>[]> partsLeft(new std::atomic<size_t>[tileRows]);
    for (size_t row = 0; row < tileRows; ++row) {
        partsLeft[row] = rowParts[row].size();
        if (!quarter)
            for (size_t p = 0; p < rowParts[row].size(); ++p)
                flatParts.emplace_back(row, p);
    }
    // Whole result rows [y0, y0 + n), within one band of the result, from
    // their source rows in pieces that each lie in one band of the source.
    auto copyWholeRows = [&](bbImage::RowReader& reader, bbImage::RowWriter& writer, uint32_t y0, uint32_t n) {
        unsigned char* out = writer.RowsForOverwrite(y0, n);
        if (!out)
            return false;
        // Bytes past the last pixel are cleared, as in the library's other images.
        if (padded)
            std::memset(out, 0, size_t(n) * resultStride);
        for (uint32_t done = 0; done < n;) {
            if (stop)
                return false;
            const uint32_t y = y0 + done;
            uint32_t sy, m;
            if (op == TiledOp::FlipH) {
                sy = y;
                m = std::min(n - done, std::max(1u, BandRowsAt(sourceRows, sy)));
            } else {
                sy = BandPieceBefore(sourceRows, H - y, n - done);
                m = H - y - sy;
            }
            TileWalker resultPart, sourcePart;
            resultPart.x = sourcePart.x = 0;
            resultPart.width = sourcePart.width = W;
            resultPart.y = y, sourcePart.y = sy;
            resultPart.height = sourcePart.height = m;
            const unsigned char* in = reader.Rows(sy, m);
            const TilePair pair{sourcePart, resultPart, in, out + size_t(done) * resultStride, source.BytesPerRow(),
                                resultStride, 0};
            if (!in || !TilesCorrespond(pair, mapping))
                return false;
            CopyPart(pair, mapping, format, 0, W);
            done += m;
        }
        return writer.Commit();
    };
    // On the calling thread: the progress step of every tile of the rows of
    // tiles whose parts are all done, from the first not stepped yet.
    size_t rowsStepped = 0;
    auto stepDoneRows = [&] {
        for (; rowsStepped < tileRows && partsLeft[rowsStepped].load() == 0; ++rowsStepped)
            for (size_t i = rowStart[rowsStepped]; i < rowStart[rowsStepped + 1] && !stop; ++i) {
                if (!TilesCorrespond(TilePair{steps[i].source, steps[i].result, nullptr, nullptr, 0, 0, 0}, mapping))
                    stop = true;
                else if (progress && !bbProgress::ProgressStep(*progress, Percent(k++, total)))
                    stop = true;
            }
    };

#pragma omp parallel num_threads(threads)
    {
        const int me = omp_get_thread_num();
        bbImage::RowReader& reader = *readers[size_t(me)];

        if (!quarter) {
            // Whole rows: the tiles of a row of tiles all read the same
            // source rows, which this copies once for all of them. The parts
            // of every row of tiles are shared in one loop, with no barrier
            // between the rows (a worker that saves a band itself must not
            // keep the others waiting); the calling thread steps the
            // progress over a row's tiles once every part of the row is done,
            // in order, between its own parts and after the loop.
            bbImage::RowWriter& writer = *writers[size_t(me)];
#pragma omp for schedule(dynamic, 1)
            for (size_t i = 0; i < flatParts.size(); ++i) {
                const size_t row = flatParts[i].first;
                const std::pair<uint32_t, uint32_t>& cut = rowParts[row][flatParts[i].second];
                if (!stop && !copyWholeRows(reader, writer, cut.first, cut.second - cut.first))
                    stop = true;
                partsLeft[row].fetch_sub(1);
                if (me == 0)
                    stepDoneRows();
            }
            // The omp for's barrier: every part is written.
#pragma omp master
            stepDoneRows();
        }

        for (size_t row = 0; row < tileRows && quarter; ++row) {
            const std::vector<std::pair<uint32_t, uint32_t>>& cuts = rowParts[row];

            // A quarter turn: the row of result tiles is held in slices,
            // which every worker writes its columns into.
            for (size_t i = size_t(me); i < cuts.size(); i += size_t(threads)) {
                slices[i] = nullptr;
                if (stop)
                    continue;
                const uint32_t y = cuts[i].first, m = cuts[i].second - y;
                slices[i] = writers[size_t(me) * writersEach + i / size_t(threads)]->RowsForOverwrite(y, m);
                if (!slices[i])
                    stop = true;
                else if (padded)
                    std::memset(slices[i], 0, size_t(m) * resultStride);
            }
#pragma omp barrier
            for (size_t i = rowStart[row], c = 0; i < rowStart[row + 1]; ++i, ++c) {
                const TileStep& step = steps[i];
                if (!stop && !TilesCorrespond(TilePair{step.source, step.result, nullptr, nullptr, 0, 0, 0}, mapping))
                    stop = true;
                const size_t partEnd = tilePartStart[c + 1];
#pragma omp for schedule(dynamic, 1)
                for (size_t p = tilePartStart[c]; p < partEnd; ++p) {
                    if (stop)
                        continue;
                    const uint32_t x0 = columnParts[p].first, x1 = columnParts[p].second;
                    // The part's source rows [first, end).
                    const uint32_t first = op == TiledOp::Rotate90 ? H - x1 : x0;
                    const uint32_t end = op == TiledOp::Rotate90 ? H - x0 : x1;
                    const size_t at = row * stash.parts + p;
                    const int32_t from = stash.Enabled() ? stash.slot[at] : -1;
                    if (from >= 0) {
                        if (!intoSlices(cuts, stash.Slot(from), size_t(step.source.width) * bpp, step.source.x, first,
                                        end - first, x0, x1))
                            stop = true;
                        continue;
                    }
                    for (uint32_t sy = first; sy < end && !stop;) {
                        const uint32_t m = std::min(end - sy, std::max(1u, BandRowsAt(sourceRows, sy)));
                        const unsigned char* in = reader.Rows(sy, m);
                        if (!in) {
                            stop = true;
                            break;
                        }
                        if (stash.Enabled()) {
                            for (const auto& keep : stash.keepNow[at]) {
                                const TileWalker& later = steps[rowStart[keep.first]].source;
                                const size_t pieceRow = size_t(later.width) * bpp;
                                unsigned char* to = stash.Slot(keep.second) + size_t(sy - first) * pieceRow;
                                for (uint32_t r = 0; r < m; ++r)
                                    std::memcpy(to + r * pieceRow, in + r * source.BytesPerRow() + size_t(later.x) * bpp,
                                                pieceRow);
                            }
                        }
                        const uint32_t xa = op == TiledOp::Rotate90 ? H - sy - m : sy;
                        if (!intoSlices(cuts, in, source.BytesPerRow(), 0, sy, m, xa, xa + m))
                            stop = true;
                        sy += m;
                    }
                }
                // The omp for's barrier: this pair of tiles is copied.
#pragma omp master
                {
                    if (!stop && progress && !bbProgress::ProgressStep(*progress, Percent(k++, total)))
                        stop = true;
                }
#pragma omp barrier
            }
            for (size_t i = size_t(me); i < cuts.size(); i += size_t(threads))
                if (slices[i] && !stop && !writers[size_t(me) * writersEach + i / size_t(threads)]->Commit())
                    stop = true;
        }
    }

    readers.clear();
    writers.clear();
    const bool written = resultRows.Finish();
    if (stop || !written || sourceRows.Failed()) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}

}  // namespace bbGeometry

namespace bbTransformations {

BitmapBuffer* CreateRotated(const BitmapBuffer* source, double angle, progress_callback* progress)
{
    try {
        if (!source)
            return nullptr;
        // Whole turns are taken off by the integer part of the angle, so the
        // fraction stays as it was given.
        double r;
        if (std::fabs(angle) < 9.0e15) {
            const long long n = (long long)angle;
            r = angle - 360.0 * double(n / 360);
        } else {
            r = std::fmod(angle, 360.0);  // an integer already (or not finite)
        }
        if (r > 180)
            r -= 360;
        if (r < -180)
            r += 360;
        if (r == 90)
            return bbGeometry::TiledCopy(*source, bbGeometry::TiledOp::Rotate90, progress);
        if (r == 180)
            return bbGeometry::TiledCopy(*source, bbGeometry::TiledOp::Rotate180, progress);
        if (r == -90)
            return bbGeometry::TiledCopy(*source, bbGeometry::TiledOp::RotateMinus90, progress);
        return bbGeometry::RotateAny(*source, r, progress);
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

BitmapBuffer* CreateFlipH(const BitmapBuffer* source, progress_callback* progress)
{
    try {
        return source ? bbGeometry::TiledCopy(*source, bbGeometry::TiledOp::FlipH, progress) : nullptr;
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

BitmapBuffer* CreateFlipV(const BitmapBuffer* source, progress_callback* progress)
{
    try {
        return source ? bbGeometry::TiledCopy(*source, bbGeometry::TiledOp::FlipV, progress) : nullptr;
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

}  // namespace bbTransformations
