// Right-angle rotations and flips by tiles, and the entry of CreateRotated.
//
// Both images are walked in square tiles: the result left to right, top to
// bottom, the source in the order that mirrors or turns that walk, so each
// result tile has exactly one source tile of the same (or exchanged) size.
// One band of whole rows of each image is held at a time: the result band
// stays locked while the result walk moves along a row of tiles, so each
// result row is written once, and memory does not grow with the image.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>
#include <omp.h>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_geometry.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"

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
    const bool ssse3 = UseSsse3();
    // Rows that are read or written along their length (every case but the
    // quarter turns' reads) lie a whole band row apart: the lines of the row
    // a few ahead are asked for early, which the hardware's own stream
    // detection does not do for such short pieces of rows.
    constexpr uint32_t kAhead = 4;
    const size_t pieceBytes = size_t(n) * BPP;
    const bool rowsAlong = stepX == ptrdiff_t(BPP) || stepX == -ptrdiff_t(BPP);
    for (uint32_t row = 0; row < t.result.height; ++row) {
        const unsigned char* p = first + ptrdiff_t(row) * stepY;
        unsigned char* out = t.resultBand + size_t(row) * t.resultStride + size_t(x0) * BPP;
        if (row + kAhead < t.result.height) {
            const unsigned char* nextOut = out + size_t(kAhead) * t.resultStride;
            for (size_t b = 0; b < pieceBytes; b += 64)
                __builtin_prefetch(nextOut + b, 1);
            if (rowsAlong) {
                const unsigned char* nextIn = p + ptrdiff_t(kAhead) * stepY;
                const unsigned char* lo = stepX > 0 ? nextIn : nextIn - (pieceBytes - BPP);
                for (size_t b = 0; b < pieceBytes; b += 64)
                    __builtin_prefetch(lo + b, 0);
            }
        }
        if (stepX == ptrdiff_t(BPP)) {
            std::memcpy(out, p, size_t(n) * BPP);
            continue;
        }
        uint32_t i = 0;
        if (stepX == -ptrdiff_t(BPP) && (BPP == 1 || BPP == 3) && ssse3) {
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
            if (in[sx >> 3] & (0x80u >> (sx & 7)))
                out[x >> 3] |= mask;
            else
                out[x >> 3] &= (unsigned char)~mask;
        }
    }
}

// Columns are shared among the workers in blocks aligned to 64 pixels of
// the whole row, so no two workers ever write bits of the same BW byte.
constexpr uint32_t kColumnBlock = 64;
constexpr int64_t kCopyThreads = 4;

void CopyBlock(const TilePair& t, const Mapping& m, ImageFormat format, int64_t block)
{
    const uint32_t base = t.result.x & ~(kColumnBlock - 1);
    const uint32_t x0 = std::max(t.result.x, uint32_t(base + uint64_t(block) * kColumnBlock));
    const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(t.result.x) + t.result.width,
                                                    base + uint64_t(block + 1) * kColumnBlock));
    if (x0 >= x1)
        return;
    switch (format) {
    case RGB: CopyBytes<3>(t, m, x0, x1); break;
    case Gray:
    case RGB256: CopyBytes<1>(t, m, x0, x1); break;
    case BW: CopyBits(t, m, x0, x1); break;
    default: break;
    }
}

int Percent(uint64_t done, uint64_t total) { return int(double(done) * 100.0 / double(total)); }

// The quarter turns climb a column of source tiles for each row of result
// tiles, so each source band is wanted once per column of tiles. While a
// band is held for one column, the parts of it that the next columns need
// are copied aside, as many as kStashBytes holds, and those tiles are later
// copied from there instead of reading the band again: the same bytes, and
// far fewer band reads. Everything is set up before the tile loop, so
// nothing is allocated inside the parallel regions.
constexpr size_t kStashBytes = 24u << 20;

struct SourceStash {
    std::vector<uint32_t> columnX, columnWidth;  // the tile columns, in walk order
    std::vector<uint32_t> bandY;                  // the tile rows
    std::vector<int32_t> slotOf;                  // [band * columns + column] -> slot, or -1
    std::vector<int32_t> freeSlots;
    bbPlatform::HeapBytes arena;
    size_t slotBytes = 0;
    unsigned bytesPerPixel = 0;

    bool Enabled() const { return bool(arena); }

    // Builds the tables from the source walk; false leaves the stash off
    // (one column of tiles, or no memory for it: every band is then read).
    bool Set(const TileWalker& walkStart, unsigned tile, unsigned bpp)
    {
        TileWalker w = walkStart;
        do {
            if (std::find(columnX.begin(), columnX.end(), w.x) == columnX.end()) {
                columnX.push_back(w.x);
                columnWidth.push_back(w.width);
            }
            if (std::find(bandY.begin(), bandY.end(), w.y) == bandY.end())
                bandY.push_back(w.y);
        } while (w.Next());
        if (columnX.size() < 2)
            return false;
        slotBytes = size_t(tile) * tile * bpp;
        size_t budget = kStashBytes;
#if defined(BB_TEST_HOOKS)
        if (g_testStashBytes.load() >= 0)
            budget = size_t(g_testStashBytes.load());
#endif
        size_t slots = slotBytes ? budget / slotBytes : 0;
        slots = std::min(slots, (columnX.size() - 1) * bandY.size());
        if (slots == 0)
            return false;
        arena = bbPlatform::AllocBytes(slots * slotBytes);
        if (!arena)
            return false;
        bytesPerPixel = bpp;
        slotOf.assign(columnX.size() * bandY.size(), -1);
        for (size_t i = slots; i-- > 0;)
            freeSlots.push_back(int32_t(i));
        return true;
    }

    size_t Column(uint32_t x) const { return size_t(std::find(columnX.begin(), columnX.end(), x) - columnX.begin()); }
    size_t Band(uint32_t y) const { return size_t(std::find(bandY.begin(), bandY.end(), y) - bandY.begin()); }
    unsigned char* Slot(int32_t slot) const { return arena.get() + size_t(slot) * slotBytes; }

    // The stashed part of tile (x, y), taken out of the table (its slot is
    // the caller's until Free), or -1.
    int32_t Take(uint32_t x, uint32_t y)
    {
        const size_t c = Column(x), b = Band(y);
        if (c >= columnX.size() || b >= bandY.size())
            return -1;
        const int32_t slot = slotOf[b * columnX.size() + c];
        slotOf[b * columnX.size() + c] = -1;
        return slot;
    }

    void Free(int32_t slot)
    {
        if (slot >= 0)
            freeSlots.push_back(slot);  // never beyond the reserved size
    }

    // Copies the parts of the held band (rows y .. y + height - 1, whole
    // rows of `stride` bytes) that columns after column x need, nearest
    // first, while slots are free. Every column walks the bands in the same
    // order, so the bands still to come in this column are those after this
    // one; a part k columns ahead is kept only while k - 1 slots are left
    // for each of them, so the nearer columns of the later bands come first.
    void Keep(const unsigned char* band, size_t stride, uint32_t x, uint32_t y, uint32_t height)
    {
        const size_t c = Column(x), b = Band(y);
        if (c >= columnX.size() || b >= bandY.size())
            return;
        const size_t laterBands = bandY.size() - 1 - b;
        for (size_t next = c + 1; next < columnX.size() && !freeSlots.empty(); ++next) {
            if (freeSlots.size() <= (next - c - 1) * laterBands)
                break;
            int32_t& entry = slotOf[b * columnX.size() + next];
            if (entry >= 0)
                continue;
            entry = freeSlots.back();
            freeSlots.pop_back();
            const size_t rowBytes = size_t(columnWidth[next]) * bytesPerPixel;
            unsigned char* out = Slot(entry);
            const unsigned char* in = band + size_t(columnX[next]) * bytesPerPixel;
            for (uint32_t r = 0; r < height; ++r)
                std::memcpy(out + r * rowBytes, in + r * stride, rowBytes);
        }
    }
};

}  // namespace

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

    TileWalker sourceWalk(W, H, tile, SourceOrder(op));
    TileWalker resultWalk(resultWidth, resultHeight, tile, 0);
    // An empty image has no tiles: its empty counterpart is the result.
    if (!sourceWalk.First() || !resultWalk.First())
        return result;

    SourceStash stash;
    if (quarter && format != BW) {
        try {
            stash.Set(sourceWalk, tile, format == RGB ? 3 : 1);
        } catch (const std::bad_alloc&) {
            stash.arena.reset();  // no stash: every band is read as it comes
        }
    }
    int32_t stashSlot = -1;  // the slot the current source tile comes from
    const unsigned char* tileSource = nullptr;
    size_t tileStride = source.BytesPerRow();
    uint32_t tileX0 = 0;

    const Mapping mapping{op, W, H};
    const bool padded = resultStride * 8 != uint64_t(resultWidth) * unsigned(BitsPerPixel(format));
    const uint64_t total = (uint64_t(H) / tile + 1) * (uint64_t(W) / tile + 1);
    uint64_t k = 1;

    // The held bands, shared by the workers of each pair's region.
    const unsigned char* sourceBand = nullptr;
    uint32_t sourceBandY = 0, sourceBandHeight = 0;
    unsigned char* resultBand = nullptr;
    uint32_t resultBandY = 0;
    bool stop = false;

    for (;;) {
        // Two threads for the two bands. The copy itself is bound by memory
        // bandwidth, which four threads already use; every further thread
        // (or one without a column block to copy) only lengthens the waits
        // at the region's barriers, badly so on a loaded machine.
        const uint32_t blockBase = resultWalk.x & ~(kColumnBlock - 1);
        const int64_t blocks =
            int64_t((uint64_t(resultWalk.x) + resultWalk.width - blockBase + kColumnBlock - 1) / kColumnBlock);
        const int threads =
            int(std::max<int64_t>(2, std::min<int64_t>({int64_t(omp_get_max_threads()), blocks, kCopyThreads})));
#pragma omp parallel num_threads(threads)
        {
#pragma omp sections
            {
#pragma omp section
                {
                    if (!resultBand || resultBandY != resultWalk.y) {
                        if (resultBand)
                            bbImage::UnlockRows(*result, resultBand);
                        resultBand = bbImage::LockRows(*result, resultWalk.y, resultWalk.height);
                        resultBandY = resultWalk.y;
                        // Rows never written read as 0xFF from the store; the
                        // bits and bytes past the last pixel are cleared, as
                        // in the library's other images.
                        if (resultBand && padded)
                            std::memset(resultBand, 0, size_t(resultWalk.height) * resultStride);
                    }
                }
#pragma omp section
                {
                    // Rows already held are not read again: the store gives
                    // the same bytes, and the flips walk a whole row of
                    // tiles over one source band.
                    if (stash.Enabled()) {
                        stash.Free(stashSlot);
                        stashSlot = stash.Take(sourceWalk.x, sourceWalk.y);
                    }
                    if (stashSlot >= 0) {
                        // The band is not wanted while tiles come from the stash.
                        if (sourceBand)
                            source.Unlock(sourceBand);
                        sourceBand = nullptr;
                        tileSource = stash.Slot(stashSlot);
                        tileStride = size_t(sourceWalk.width) * stash.bytesPerPixel;
                        tileX0 = sourceWalk.x;
                    } else {
                        if (!sourceBand || sourceBandY != sourceWalk.y || sourceBandHeight != sourceWalk.height) {
                            if (sourceBand)
                                source.Unlock(sourceBand);
                            sourceBand = bbImage::LockRowsConst(source, sourceWalk.y, sourceWalk.height);
                            sourceBandY = sourceWalk.y;
                            sourceBandHeight = sourceWalk.height;
                            if (sourceBand && stash.Enabled())
                                stash.Keep(sourceBand, source.BytesPerRow(), sourceWalk.x, sourceWalk.y,
                                           sourceWalk.height);
                        }
                        tileSource = sourceBand;
                        tileStride = source.BytesPerRow();
                        tileX0 = 0;
                    }
                }
            }
#pragma omp flush
#pragma omp single
            {
                if (!resultBand || !tileSource)
                    stop = true;
            }
            // The single's barrier has made `stop` and the bands visible.
            if (!stop) {
                const TilePair pair{sourceWalk, resultWalk, tileSource, resultBand,
                                    tileStride, resultStride, tileX0};
                if (TilesCorrespond(pair, mapping)) {
#pragma omp for schedule(static)
                    for (int64_t b = 0; b < blocks; ++b)
                        CopyBlock(pair, mapping, format, b);
                } else {
#pragma omp single
                    stop = true;
                }
            }
        }
        if (stop)
            break;
        if (progress) {
            if (!bbProgress::ProgressStep(*progress, Percent(k, total))) {
                stop = true;
                break;
            }
            ++k;
        }
        if (!sourceWalk.Next() || !resultWalk.Next())
            break;
    }

    if (sourceBand)
        source.Unlock(sourceBand);
    if (resultBand)
        bbImage::UnlockRows(*result, resultBand);
    if (stop) {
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
