// CreateResized: nearest neighbour, eight-strip fixed-point bilinear and
// corner-to-corner floating-point bilinear.
//
// The pixel work is done on Gray and RGB only (a template on bytes per
// pixel); BW and RGB256 sources travel through Gray or RGB and back. The
// two bilinear methods share out their rows over OpenMP workers when the
// caller allows it. Every worker result depends only on its row, so one
// thread and many give the same bytes.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_convert.h"
#include "bitmapbuffer/transform_geometry.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"

// The run-time choice between the AVX2 and the default clone is made by an
// ifunc resolver while the program is being relocated, before any
// sanitizer runtime is up; ThreadSanitizer instruments that resolver and
// crashes there, so its builds keep the default clone only.
#if defined(__SANITIZE_THREAD__)
#define BB_VECTOR_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BB_VECTOR_CLONES
#endif
#endif
#ifndef BB_VECTOR_CLONES
#define BB_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace bbGeometry {

namespace {
#if defined(BB_TEST_HOOKS)
std::atomic<bool> g_vectorKernels{true};
#endif

bool VectorsAllowed(bool cpuHas)
{
#if defined(BB_TEST_HOOKS)
    if (!g_vectorKernels.load(std::memory_order_relaxed))
        return false;
#endif
    return cpuHas;
}
}  // namespace

bool UseAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return VectorsAllowed(has);
}

bool UseSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return VectorsAllowed(has);
}

#if defined(BB_TEST_HOOKS)
void SetVectorKernelsForTests(bool enabled) { g_vectorKernels.store(enabled); }
bool VectorKernelsForTests() { return g_vectorKernels.load(std::memory_order_relaxed); }
#endif

}  // namespace bbGeometry

namespace {

using bbTransformations::resizeType;

constexpr uint32_t kMaxPixels = 400000000u;
constexpr uint32_t kMaxSide = 40000u;
constexpr uint32_t kMinBilinearSide = 8u;
constexpr int kStrips = 8;

// The unsigned 32-bit product is what the limit is defined on; a side above
// 40,000 is refused anyway, so a product that wraps never gets through.
bool TooLarge(uint32_t width, uint32_t height)
{
    const uint32_t pixels = width * height;
    return pixels > kMaxPixels || width > kMaxSide || height > kMaxSide;
}

// Exact integer stepping from 0 .. dst-1 onto 0 .. src-1: `pos` is the
// integer part of i * src / dst and `acc` is (i * src) mod dst, without a
// multiplication per step. acc < dst <= 40,000, so nothing overflows.
struct Stepper {
    uint32_t whole, rest, dst;
    uint32_t pos, acc = 0;
    Stepper(uint32_t src, uint32_t dstCount, uint32_t start)
        : whole(src / dstCount), rest(src % dstCount), dst(dstCount), pos(start) {}
    void Advance()
    {
        pos += whole;
        acc += rest;
        if (acc >= dst) {
            acc -= dst;
            ++pos;
        }
    }
};

int TruncToInt(double v)
{
    if (!(v > double(std::numeric_limits<int>::min())))
        return std::numeric_limits<int>::min();
    if (v >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(v);
}

// Local percentage done/total, computed in floating point and truncated.
int Percent(uint64_t done, uint64_t total) { return int(double(done) * 100.0 / double(total)); }

// The resized image, before any conversion back: the working format, packed
// rows, the resolution that keeps the physical width.
BitmapBuffer* NewResult(const BitmapBuffer& source, uint32_t width, uint32_t height, unsigned bpp,
                        bool inMemory)
{
    // An empty source has no width to keep; its resolution is kept as it is.
    const int resolution = source.Width() == 0
                               ? source.Resolution()
                               : TruncToInt(double(width) * double(source.Resolution()) / double(source.Width()));
    BitmapBuffer* result = bbImage::NewImage(width, height, width * bpp, source.Format(), resolution, 0,
                                             static_cast<const kro_palette*>(nullptr), inMemory);
    if (result && !bbImage::HasPixels(*result)) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}

// The checks every method makes before it allocates anything. Returns the
// bytes per pixel of the working format, or 0 when the call is refused (and
// reported).
unsigned CheckMethod(const BitmapBuffer& source, uint32_t width, uint32_t height, bool bilinear)
{
    if (source.Format() != Gray && source.Format() != RGB) {
        ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
        return 0;
    }
    if (TooLarge(width, height)) {
        ReportError("##err_image_too_large##", nullptr);
        return 0;
    }
    if (bilinear && (width < kMinBilinearSide || height < kMinBilinearSide)) {
        ReportError("##err_image_too_small##", nullptr);
        return 0;
    }
    const unsigned bpp = source.Format() == RGB ? 3 : 1;
    // Nothing can be sampled from an empty source, and rows shorter than
    // the width would be read past their end.
    if (width != 0 && height != 0 && (source.Width() == 0 || source.Height() == 0)) {
        ReportError("##err_image_too_small##", nullptr);
        return 0;
    }
    if (!bbGeometry::RowsHoldPixels(source)) {
        ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
        return 0;
    }
    return bpp;
}

// ------------------------------------------------------------------ nearest

template <unsigned BPP>
void NearestRow(const uint8_t* in, const uint32_t* sourceOffset, uint32_t width, uint32_t wideEnd, uint8_t* out)
{
    uint32_t x = 0;
    if (BPP == 3) {
        // Four bytes at a time where four can be read: the fourth lands on
        // the next pixel's first byte, which the next store writes again.
        for (; x < wideEnd; ++x) {
            uint32_t v;
            std::memcpy(&v, in + sourceOffset[x], 4);
            std::memcpy(out + size_t(x) * 3, &v, 4);
        }
    }
    for (; x < width; ++x) {
        const uint8_t* p = in + sourceOffset[x];
        for (unsigned c = 0; c < BPP; ++c)
            out[x * BPP + c] = p[c];
    }
}

BitmapBuffer* ResizeNearest(const BitmapBuffer& source, uint32_t width, uint32_t height,
                            progress_callback* progress, bool inMemory)
{
    const unsigned bpp = CheckMethod(source, width, height, false);
    if (!bpp)
        return nullptr;
    BitmapBuffer* result = NewResult(source, width, height, bpp, inMemory);
    if (!result || width == 0 || height == 0)
        return result;

    // Byte offset of each result column's source pixel.
    bbPlatform::HeapBytes offsets = bbPlatform::AllocBytes(size_t(width) * sizeof(uint32_t));
    if (!offsets) {
        ReportError("##err_no_memory##", nullptr);
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    auto* sourceOffset = reinterpret_cast<uint32_t*>(offsets.get());
    Stepper cols(source.Width(), width, 0);
    for (uint32_t x = 0; x < width; ++x, cols.Advance())
        sourceOffset[x] = cols.pos * bpp;
    // Columns whose four-byte read stays in the source row and whose
    // four-byte write stays in the result row.
    uint32_t wideEnd = width > 0 ? width - 1 : 0;
    while (wideEnd > 0 && size_t(sourceOffset[wideEnd - 1]) + 4 > size_t(source.Width()) * bpp)
        --wideEnd;

    // Enlarging repeats source rows: a result row from the same source row
    // as the one before is the same bytes, kept here.
    const size_t rowBytes = size_t(width) * bpp;
    bbPlatform::HeapBytes last = bbPlatform::AllocBytes(rowBytes);
    uint32_t lastRow = UINT32_MAX;

    bool ok = true;
    Stepper rows(source.Height(), height, 0);
    for (uint32_t y = 0; y < height && ok; ++y, rows.Advance()) {
        unsigned char* out = bbImage::LockRowsForOverwrite(*result, y, 1);
        const unsigned char* in = out ? bbImage::LockRowsConst(source, rows.pos, 1) : nullptr;
        if (in) {
            if (last && lastRow == rows.pos)
                std::memcpy(out, last.get(), rowBytes);
            else if (bpp == 3)
                NearestRow<3>(in, sourceOffset, width, wideEnd, out);
            else
                NearestRow<1>(in, sourceOffset, width, wideEnd, out);
            if (last && lastRow != rows.pos) {
                std::memcpy(last.get(), out, rowBytes);
                lastRow = rows.pos;
            }
            source.Unlock(in);
        }
        if (out)
            bbImage::UnlockRows(*result, out);
        ok = in != nullptr;
        if (ok && progress)
            ok = bbProgress::ProgressStep(*progress, Percent(y, height));
    }
    if (!ok) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}


// ------------------------------------------------------------ row runs

// Workers lock their result rows and the source rows those need in runs of
// consecutive result rows, so the named critical sections around the locks
// are entered once per run rather than once per row, and a store-mode
// source is read band by band instead of switching bands at every row.
// A run's rows stay bounded (kRunBytes of result rows, at most kMaxRun
// rows), so a worker's memory does not grow with the image. The blocks are
// kept small as well: freeing larger ones lets the C heap hand their pages
// back to the system, and every later lock would fault them in again.
constexpr uint32_t kMaxRun = 32;
constexpr uint32_t kMaxRows = BAND_ROWS;  // rows of one run, any mode
constexpr size_t kRunBytes = 64 * 1024;

uint32_t RunRows(size_t rowBytes)
{
    const size_t n = rowBytes ? kRunBytes / rowBytes : kMaxRun;
    return uint32_t(n < 1 ? 1 : n > kMaxRun ? kMaxRun : n);
}

// The source rows of a run of result rows: for result row i, row s[i] and,
// when two[i], row s[i] + 1; the rows s[i] never decrease along a run.
// Where the rows needed lie close together (enlarging, or reducing by up to
// two) they are read as one block; otherwise each distinct pair is read on
// its own, so rows that no result row uses are not copied. The blocks held
// at once stay within kRunBytes (or one pair), so Lock may cover only the
// first rows of the run; the reads are made one after another in one
// critical section, so a store-mode source switches bands only where the
// run does.
//
// A store-mode source is read differently: the store decompresses a whole
// band for any row of it, so each worker keeps one block of source rows,
// the two whole bands from the band of the row it needs (or, where those
// would exceed kBandBlockBytes, from that row to the end of its band and
// one row more), and serves its rows from it until it needs a row past it. The workers then switch the source's band about once per
// band each instead of at nearly every read.
constexpr size_t kBandBlockBytes = 4u << 20;

struct SourceRun {
    const unsigned char* blocks[kMaxRows] = {};
    uint32_t count = 0;
    const uint8_t* row0[kMaxRows] = {};
    const uint8_t* row1[kMaxRows] = {};
    // Store-mode sources: the held block of rows [cacheLo, cacheEnd).
    const unsigned char* cache = nullptr;
    uint32_t cacheLo = 0, cacheEnd = 0;

    // Call inside the source critical section. Returns how many of the n
    // result rows the rows now held serve (at least one), or 0 when a read
    // failed; whatever was read is then released.
    uint32_t Lock(const BitmapBuffer& source, const uint32_t* s, const bool* two, uint32_t n)
    {
        if (!source.InMemory())
            return LockBand(source, s, two, n);
        const size_t bpr = source.BytesPerRow();
        const uint32_t lo = s[0];
        // The longest start of the run whose rows form one block of at most
        // kRunBytes and not much more than the pairs themselves.
        uint32_t m = 0;
        while (m < n) {
            const uint32_t span = s[m] + (two[m] ? 1u : 0u) - lo + 1;
            if (m > 0 && (span > 2 * (m + 1) + 1 || size_t(span) * bpr > kRunBytes))
                break;
            ++m;
        }
        if (m > 1 || n == 1) {
            const uint32_t span = s[m - 1] + (two[m - 1] ? 1u : 0u) - lo + 1;
            const unsigned char* block = bbImage::LockRowsConst(source, lo, span);
            if (!block)
                return 0;
            blocks[count++] = block;
            for (uint32_t i = 0; i < m; ++i) {
                row0[i] = block + size_t(s[i] - lo) * bpr;
                row1[i] = two[i] ? row0[i] + bpr : row0[i];
            }
            return m;
        }
        size_t held = 0;
        uint32_t i = 0;
        for (; i < n; ++i) {
            if (i > 0 && s[i] == s[i - 1]) {
                row0[i] = row0[i - 1];
                row1[i] = row1[i - 1];
                continue;
            }
            const size_t bytes = size_t(two[i] ? 2 : 1) * bpr;
            if (i > 0 && held + bytes > kRunBytes)
                break;
            const unsigned char* block = bbImage::LockRowsConst(source, s[i], two[i] ? 2 : 1);
            if (!block) {
                Unlock(source);
                return 0;
            }
            held += bytes;
            blocks[count++] = block;
            row0[i] = block;
            row1[i] = two[i] ? block + bpr : block;
        }
        return i;
    }

    uint32_t LockBand(const BitmapBuffer& source, const uint32_t* s, const bool* two, uint32_t n)
    {
        const size_t bpr = source.BytesPerRow();
        const uint32_t need = s[0] + (two[0] ? 1u : 0u);
        if (!cache || s[0] < cacheLo || need >= cacheEnd) {
            Release(source);
            const uint32_t bandStart = s[0] / BAND_ROWS * BAND_ROWS;
            const size_t fit = bpr ? kBandBlockBytes / bpr : BAND_ROWS;
            uint32_t lo = s[0], end;
            if (fit >= 2 * BAND_ROWS) {
                // Two whole bands, which the store decompresses straight
                // into the block without switching its held band.
                lo = bandStart;
                end = uint32_t(std::min<uint64_t>(uint64_t(bandStart) + 2 * BAND_ROWS, source.Height()));
            } else {
                end = uint32_t(std::min<uint64_t>(bandStart + BAND_ROWS + 1, uint64_t(s[0]) + std::max<size_t>(fit, 2)));
            }
            end = std::min(std::max(end, need + 1), source.Height());
            cache = bbImage::LockRowsConst(source, lo, end - lo);
            if (!cache)
                return 0;
            cacheLo = lo;
            cacheEnd = end;
        }
        uint32_t m = 0;
        for (; m < n && s[m] >= cacheLo && s[m] + (two[m] ? 1u : 0u) < cacheEnd; ++m) {
            row0[m] = cache + size_t(s[m] - cacheLo) * bpr;
            row1[m] = two[m] ? row0[m] + bpr : row0[m];
        }
        return m;
    }

    // Call inside the source critical section: gives back what the last
    // Lock read, except a store-mode source's held block.
    void Unlock(const BitmapBuffer& source)
    {
        for (uint32_t i = 0; i < count; ++i)
            source.Unlock(blocks[i]);
        count = 0;
    }

    // Call inside the source critical section once a worker is done.
    void Release(const BitmapBuffer& source)
    {
        Unlock(source);
        if (cache)
            source.Unlock(cache);
        cache = nullptr;
    }
};

// Result rows of one run from row y on, at most `left`. A store-mode result
// takes its rows to the end of y's band (bounded by kBandBlockBytes), so a
// worker's unlock writes into one band at a time; an in-memory one kRunBytes.
uint32_t ResultRun(const BitmapBuffer& result, uint32_t y, uint32_t left, size_t rowBytes)
{
    if (result.InMemory())
        return std::min(RunRows(rowBytes), left);
    const size_t fit = rowBytes ? std::max<size_t>(kBandBlockBytes / rowBytes, 1) : BAND_ROWS;
    const uint32_t toBandEnd = BAND_ROWS - y % BAND_ROWS;
    return uint32_t(std::min<uint64_t>({uint64_t(left), uint64_t(toBandEnd), uint64_t(fit)}));
}

// Asks the cache for the source rows a worker's next lock will copy (an
// in-memory source only), so that copy, made one worker at a time, reads
// from the cache while this worker computes: the rows of result rows
// next .. n - 1 of the run, up to kRunBytes, or row `after` (with the one
// below) when the run is done.
void PrefetchNext(const BitmapBuffer& source, const uint32_t* s, const bool* two, uint32_t next, uint32_t n,
                  uint32_t after)
{
    if (!source.InMemory())
        return;
    const size_t bpr = source.BytesPerRow();
    if (next >= n) {
        if (after < source.Height())
            bbImage::PrefetchRows(source, after, 2);
        return;
    }
    size_t bytes = 0;
    uint32_t last = UINT32_MAX;
    for (uint32_t i = next; i < n && bytes < kRunBytes; ++i) {
        if (s[i] == last)
            continue;
        const unsigned rowsNeeded = two[i] ? 2 : 1;
        bbImage::PrefetchRows(source, s[i], rowsNeeded);
        bytes += rowsNeeded * bpr;
        last = s[i];
    }
}

// ----------------------------------------------------------------- bilinear

// Shared by the workers of one bilinear run: the stop flag and the
// finished-row counter. The counter is only touched inside its critical
// section; the flag is set from two different critical sections and read
// outside both, so it is atomic (a plain bool there is a data race).
struct SharedRun {
    std::atomic<bool> stop{false};
    uint32_t finished = 0;
};

void SetStop(SharedRun& run)
{
#pragma omp critical(resize_stop)
    run.stop = true;
#pragma omp flush
}

bool Stopped(SharedRun& run)
{
#pragma omp flush
    return run.stop;
}

// One finished row: the progress step, one worker at a time.
void RowFinished(SharedRun& run, progress_callback* progress, uint32_t height)
{
    if (!progress)
        return;
#pragma omp critical(resize_progress)
    {
        const uint32_t n = run.finished++;
        if (!bbProgress::ProgressStep(*progress, Percent(n, height)))
            run.stop = true;
    }
#pragma omp flush
}

// Column tables of the fixed-point method: each result column's source
// pixel offset, its right neighbour's offset (the pixel itself at the last
// column) and its 8-bit fraction.
struct FixedColumns {
    bbPlatform::HeapBytes bytes;
    uint32_t* offset = nullptr;
    uint32_t* fraction = nullptr;
    // Columns from here on sample the last source column, where the
    // below-right weight goes to the pixel itself, so the sum does not
    // separate into a horizontal and a vertical blend there.
    uint32_t lastStart = 0;
    // Columns before this one may load eight bytes from P inside the row.
    uint32_t vectorEnd = 0;

    bool Build(uint32_t sourceWidth, uint32_t width, unsigned bpp)
    {
        const size_t rowBytes = size_t(sourceWidth) * bpp;
        bytes = bbPlatform::AllocBytes(size_t(width) * 2 * sizeof(uint32_t));
        if (!bytes)
            return false;
        offset = reinterpret_cast<uint32_t*>(bytes.get());
        fraction = offset + width;
        lastStart = width;
        Stepper cols(sourceWidth, width, 0);
        for (uint32_t x = 0; x < width; ++x, cols.Advance()) {
            offset[x] = cols.pos * bpp;
            fraction[x] = (cols.acc * 256u) / width;
            if (cols.pos + 1 >= sourceWidth && lastStart == width)
                lastStart = x;
        }
        vectorEnd = lastStart;
        while (vectorEnd > 0 && size_t(offset[vectorEnd - 1]) + 8 > rowBytes)
            --vectorEnd;
        return true;
    }
};

// Horizontal blend of one source row for the separable columns:
// P x (256 - fx) + right x fx, at most 255 x 256.
template <unsigned BPP>
void FixedHorizontal(const uint8_t* row, const FixedColumns& cols, uint16_t* out)
{
    for (uint32_t x = 0; x < cols.lastStart; ++x) {
        const uint8_t* p = row + cols.offset[x];
        const uint32_t fx = cols.fraction[x];
        for (unsigned c = 0; c < BPP; ++c)
            out[x * BPP + c] = uint16_t(p[c] * (256u - fx) + p[c + BPP] * fx);
    }
}

// FixedHorizontal<3> for the columns whose eight bytes from P lie inside the
// row (`safeEnd` columns); the same integer sums, four channel lanes at a
// time. Writes one value past each pixel, which the next pixel (or the
// buffer's slack) takes.
__attribute__((target("avx2")))
void FixedHorizontalRGBVector(const uint8_t* row, const FixedColumns& cols, uint32_t safeEnd, uint16_t* out)
{
    // P0 R0 P1 R1 P2 R2 as 16-bit pairs, so one multiply-add per channel
    // gives P x (256 - fx) + R x fx.
    const __m128i pairs = _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
    for (uint32_t x = 0; x < safeEnd; ++x) {
        const uint32_t fx = cols.fraction[x];
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + cols.offset[x]));
        const __m128i v = _mm_shuffle_epi8(bytes, pairs);
        const __m128i sums = _mm_madd_epi16(v, _mm_set1_epi32(int((fx << 16) | (256u - fx))));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(x) * 3), _mm_packus_epi32(sums, sums));
    }
}

template <>
void FixedHorizontal<3>(const uint8_t* row, const FixedColumns& cols, uint16_t* out)
{
    uint32_t x = 0;
    if (bbGeometry::UseAvx2()) {
        FixedHorizontalRGBVector(row, cols, cols.vectorEnd, out);
        x = cols.vectorEnd;
    }
    for (; x < cols.lastStart; ++x) {
        const uint8_t* p = row + cols.offset[x];
        const uint32_t fx = cols.fraction[x];
        for (unsigned c = 0; c < 3; ++c)
            out[x * 3 + c] = uint16_t(p[c] * (256u - fx) + p[c + 3] * fx);
    }
}

// One result row of rtBilinear. With the weights of the method, below-right
// fx fy, right 256 fx - fx fy, below 256 fy - fx fy and P the rest, the sum
// is top x (256 - fy) + bottom x fy with top and bottom the horizontal
// blends of the two rows: the same integer, computed in two passes so the
// horizontal one can be kept while the source row stays the same.
//
// The vertical passes are integer (or IEEE double) arithmetic on independent
// elements, so the vector forms chosen at run time give the same bytes.
BB_VECTOR_CLONES
void FixedVertical(const uint16_t* top, const uint16_t* bottom, uint32_t n, uint32_t fy, uint8_t* out)
{
    const uint32_t wt = 256u - fy;
#pragma omp simd
    for (uint32_t i = 0; i < n; ++i)
        out[i] = uint8_t((uint32_t(top[i]) * wt + uint32_t(bottom[i]) * fy) >> 16);
}

template <unsigned BPP>
void FixedRow(const uint16_t* top, const uint16_t* bottom, const uint8_t* row0, const uint8_t* row1,
              const FixedColumns& cols, uint32_t width, uint32_t fy, uint8_t* out)
{
    FixedVertical(top, bottom, cols.lastStart * BPP, fy, out);
    // Last source column: right and below-right are P itself, below is the
    // pixel under P (P again when only one row was read).
    for (uint32_t x = cols.lastStart; x < width; ++x) {
        const uint32_t fx = cols.fraction[x];
        const uint32_t wBelow = 256u * fy - fx * fy;
        const uint32_t wSelf = 65536u - wBelow;
        const uint8_t* p = row0 + cols.offset[x];
        const uint8_t* b = row1 + cols.offset[x];
        for (unsigned c = 0; c < BPP; ++c)
            out[x * BPP + c] = uint8_t((p[c] * wSelf + b[c] * wBelow) >> 16);
    }
}

template <unsigned BPP>
bool ResizeBilinearStrips(const BitmapBuffer& source, BitmapBuffer& result, bool parallel,
                          progress_callback* progress)
{
    const uint32_t width = result.Width();
    const uint32_t height = result.Height();
    const uint32_t sourceHeight = source.Height();
    FixedColumns cols;
    if (!cols.Build(source.Width(), width, BPP)) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    SharedRun run;
    const size_t rowValues = size_t(cols.lastStart) * BPP;
    const size_t rowBytes = size_t(width) * BPP;

#pragma omp parallel for schedule(static) if (parallel)
    for (int k = 0; k < kStrips; ++k) {
        const uint32_t first = uint32_t(uint64_t(k) * height / kStrips);
        const uint32_t end = k == kStrips - 1 ? height : uint32_t(uint64_t(k + 1) * height / kStrips);
        // Horizontal blends of source rows s and s + 1, kept while s stays.
        // Each row has four values of slack for the vector form's last store.
        bbPlatform::HeapBytes blend = bbPlatform::AllocBytes(2 * (rowValues + 4) * sizeof(uint16_t));
        // Only workers that wait for each other's copies gain from fetching
        // the next rows early.
        const bool prefetch = omp_get_num_threads() > 1;
        if (!blend) {
            ReportError("##err_no_memory##", nullptr);
            SetStop(run);
        }
        uint16_t* top = reinterpret_cast<uint16_t*>(blend.get());
        uint16_t* bottom = top + rowValues + 4;
        uint32_t topRow = UINT32_MAX, bottomRow = UINT32_MAX;

        Stepper rows(sourceHeight, height, uint32_t(uint64_t(k) * sourceHeight / kStrips));
        uint32_t s[kMaxRows], fy[kMaxRows];
        bool two[kMaxRows];
        SourceRun in;
        for (uint32_t y = first; y < end;) {
            if (!blend || Stopped(run))
                break;
            // The run's source rows and fractions, from the strip's stepping.
            const uint32_t n = ResultRun(result, y, end - y, rowBytes);
            for (uint32_t i = 0; i < n; ++i, rows.Advance()) {
                s[i] = rows.pos < sourceHeight ? rows.pos : sourceHeight - 1;
                fy[i] = (rows.acc * 256u) / height;
                // With a vertical fraction of 0 the two lower pixels weigh
                // nothing, so the row below need not be read.
                two[i] = s[i] + 1 < sourceHeight && fy[i] != 0;
            }
            unsigned char* out;
#pragma omp critical(resize_bilinear_result)
            out = bbImage::LockRowsForOverwrite(result, y, n);
            bool read = out != nullptr;
            for (uint32_t i = 0; read && i < n && !Stopped(run);) {
                uint32_t m;
#pragma omp critical(resize_bilinear_source)
                {
                    // The rows read last are given back in the same entry.
                    in.Unlock(source);
                    m = in.Lock(source, s + i, two + i, n - i);
                }
                read = m != 0;
                if (read && prefetch)
                    PrefetchNext(source, s, two, i + m, n, rows.pos);
                for (uint32_t j = 0; j < m && !Stopped(run); ++j) {
                    const uint32_t sr = s[i + j];
                    const uint8_t* row0 = in.row0[j];
                    const uint8_t* row1 = in.row1[j];
                    // Moving down by one row turns the old bottom into the top.
                    if (topRow != sr) {
                        if (bottomRow == sr) {
                            std::swap(top, bottom);
                            std::swap(topRow, bottomRow);
                        } else {
                            FixedHorizontal<BPP>(row0, cols, top);
                            topRow = sr;
                        }
                    }
                    const uint32_t below = two[i + j] ? sr + 1 : sr;
                    if (bottomRow != below) {
                        if (below == sr)
                            std::memcpy(bottom, top, rowValues * sizeof(uint16_t));
                        else
                            FixedHorizontal<BPP>(row1, cols, bottom);
                        bottomRow = below;
                    }
                    FixedRow<BPP>(top, bottom, row0, row1, cols, width, fy[i + j],
                                  out + size_t(i + j) * rowBytes);
                    RowFinished(run, progress, height);
                }
                i += m;
            }
            if (out) {
#pragma omp critical(resize_bilinear_result)
                bbImage::UnlockRows(result, out);
            }
            if (!read)
                SetStop(run);
            y += n;
        }
        if (in.cache || in.count) {
#pragma omp critical(resize_bilinear_source)
            in.Release(source);
        }
    }
    return !Stopped(run);
}

// Where a fraction f is a whole multiple of 2^-45 (every position from 128
// on is, as a double of that size has no finer bits), the corner blend
// (1 - f) a + f b of two bytes is computed without rounding: 1 - f, both
// products and their sum below 256 all fit the 53 bits of a double. Its
// truncation is then a + floor(f (b - a)), which integer lanes give exactly
// from F = f 2^45 split into F = high 2^23 + low:
//   floor(F d / 2^45) = floor((high d + floor(low d / 2^23)) / 2^22),
// with |low d| < 2^31 and |high d| < 2^30 for |d| <= 255.
struct ExactFraction {
    int32_t high = 0, low = 0;
    bool exact = false;
};

ExactFraction SplitFraction(double f)
{
    ExactFraction e;
    const double scaled = f * 0x1p45;  // exact: a power of two
    if (!(f >= 0.0 && f < 1.0) || scaled != std::floor(scaled))
        return e;
    const int64_t whole = int64_t(scaled);
    e.high = int32_t(whole >> 23);
    e.low = int32_t(whole & ((int64_t(1) << 23) - 1));
    e.exact = true;
    return e;
}

// a + floor(f d) for eight (four) lanes of d = b - a, with f split as above.
__attribute__((target("avx2"), always_inline)) inline __m256i FloorFraction8(__m256i d, __m256i high, __m256i low)
{
    const __m256i part = _mm256_srai_epi32(_mm256_mullo_epi32(low, d), 23);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(high, d), part), 22);
}

__attribute__((target("avx2"), always_inline)) inline __m128i FloorFraction4(__m128i d, __m128i high, __m128i low)
{
    const __m128i part = _mm_srai_epi32(_mm_mullo_epi32(low, d), 23);
    return _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(high, d), part), 22);
}

// g x a + f x b for the low four bytes of a and b as doubles, truncated:
// the corner blend of four channel values.
__attribute__((target("avx2"), always_inline)) inline __m128i CornerBlend4(__m256d g, __m256d f, __m128i a,
                                                                           __m128i b)
{
    const __m256d sum = _mm256_add_pd(_mm256_mul_pd(g, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(a))),
                                      _mm256_mul_pd(f, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(b))));
    return _mm256_cvttpd_epi32(sum);
}

// Column tables of the corner method: the source column and its fraction.
struct FloatColumns {
    bbPlatform::HeapBytes bytes;
    uint32_t* column = nullptr;
    double* fraction = nullptr;
    double* rest = nullptr;  // 1 - fraction
    // The fractions split for the integer lanes; columns from exactFrom on
    // all have exact fractions.
    int32_t* high = nullptr;
    int32_t* low = nullptr;
    uint32_t exactFrom = 0;
    uint32_t width = 0;
    // Columns before this one sample two source columns and may load eight
    // bytes of RGB from P inside the row.
    uint32_t vectorEnd = 0;

    bool Build(uint32_t sourceWidth, uint32_t width);
};

// (source size - 1) x i / (result size - 1), evaluated in extended
// precision and stored as a double, pulled onto the ends when within 1e-12.
double CornerPosition(uint32_t sourceSize, uint32_t i, uint32_t size)
{
    const long double exact = (long double)(sourceSize - 1) * (long double)i / (long double)(size - 1);
    double p = double(exact);
    if (p < 1e-12)
        p = 0;
    if (p > double(sourceSize - 1) - 1e-12)
        p = double(sourceSize - 1);
    return p;
}

bool FloatColumns::Build(uint32_t sourceWidth, uint32_t width)
{
    bytes = bbPlatform::AllocBytes(size_t(width) * (3 * sizeof(uint32_t) + 2 * sizeof(double)) + sizeof(double));
    if (!bytes)
        return false;
    fraction = reinterpret_cast<double*>(bytes.get());
    rest = fraction + width;
    column = reinterpret_cast<uint32_t*>(rest + width);
    high = reinterpret_cast<int32_t*>(column + width);
    low = high + width;
    exactFrom = 0;
    for (uint32_t x = 0; x < width; ++x) {
        const double px = CornerPosition(sourceWidth, x, width);
        const double s = std::floor(px);
        column[x] = uint32_t(s);
        fraction[x] = px - s;
        rest[x] = 1.0 - fraction[x];
        const ExactFraction e = SplitFraction(fraction[x]);
        high[x] = e.high;
        low[x] = e.low;
        if (!e.exact)
            exactFrom = x + 1;
    }
    this->width = width;
    vectorEnd = 0;
    while (vectorEnd < width && column[vectorEnd] + 1 < sourceWidth &&
           size_t(column[vectorEnd]) * 3 + 8 <= size_t(sourceWidth) * 3)
        ++vectorEnd;
    return true;
}

// Horizontal blend of one source row, truncated: P itself at the last
// column, else (1 - fx) P(s) + fx P(s + 1).
template <unsigned BPP>
void CornerHorizontal(const uint8_t* row, const FloatColumns& cols, uint32_t width, uint32_t lastColumn,
                      uint8_t* out)
{
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t s = cols.column[x];
        const uint8_t* p = row + size_t(s) * BPP;
        if (s == lastColumn) {
            for (unsigned c = 0; c < BPP; ++c)
                out[x * BPP + c] = p[c];
            continue;
        }
        const double fx = cols.fraction[x];
        const double gx = 1.0 - fx;
        for (unsigned c = 0; c < BPP; ++c)
            out[x * BPP + c] = uint8_t(int(gx * double(p[c]) + fx * double(p[c + BPP])));
    }
}

// One pixel a step: the three channels as lanes of the same double products
// and sum. Writes one byte past each pixel.
__attribute__((target("avx2")))
void CornerHorizontalRGBSingles(const uint8_t* row, const FloatColumns& cols, uint32_t x, uint32_t end, uint8_t* out)
{
    const __m128i lowBytes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (; x < end; ++x) {
        const uint8_t* p = row + size_t(cols.column[x]) * 3;
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m256d left = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(bytes));
        const __m256d right = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 3)));
        const double fx = cols.fraction[x];
        const __m256d sum = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(1.0 - fx), left),
                                          _mm256_mul_pd(_mm256_set1_pd(fx), right));
        const __m128i v = _mm_shuffle_epi8(_mm256_cvttpd_epi32(sum), lowBytes);
        const int packed = _mm_cvtsi128_si32(v);
        std::memcpy(out + size_t(x) * 3, &packed, 4);
    }
}

// The channel bytes of four RGB pixels at source columns c[0..3] (l, twelve
// bytes) and of the pixels right of them (r): two eight-byte loads into
// the halves of a register per pair of pixels, then one shuffle each.
__attribute__((target("avx2"), always_inline)) inline void LoadPixelPairs4(const uint8_t* row, const uint32_t* c,
                                                                           __m128i& l, __m128i& r)
{
    const __m128i left01 = _mm_setr_epi8(0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i left23 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 1, 2, 8, 9, 10, -1, -1, -1, -1);
    const __m128i right01 = _mm_setr_epi8(3, 4, 5, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i right23 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 3, 4, 5, 11, 12, 13, -1, -1, -1, -1);
    const auto at = [row, c](int k) { return reinterpret_cast<const __m128i*>(row + size_t(c[k]) * 3); };
    const __m128i v01 = _mm_unpacklo_epi64(_mm_loadl_epi64(at(0)), _mm_loadl_epi64(at(1)));
    const __m128i v23 = _mm_unpacklo_epi64(_mm_loadl_epi64(at(2)), _mm_loadl_epi64(at(3)));
    l = _mm_or_si128(_mm_shuffle_epi8(v01, left01), _mm_shuffle_epi8(v23, left23));
    r = _mm_or_si128(_mm_shuffle_epi8(v01, right01), _mm_shuffle_epi8(v23, right23));
}

// CornerHorizontal<3> for columns before the last source column whose
// eight bytes from P lie inside the row: the same double products and sums,
// the twelve channel values of four pixels in three sets of four lanes, then
// one pixel at a time. Writes up to four bytes past the last pixel.
__attribute__((target("avx2")))
void CornerHorizontalRGBVector(const uint8_t* row, const FloatColumns& cols, uint32_t end, uint8_t* out)
{
    uint32_t x = 0;
    const uint32_t floatEnd = std::min(end, cols.exactFrom);
    for (; x + 4 <= floatEnd; x += 4) {
        __m128i l, r;
        LoadPixelPairs4(row, cols.column + x, l, r);
        // Per channel lane the weights of its pixel: 0 0 0 1 | 1 1 2 2 | 2 3 3 3.
        const __m256d g = _mm256_loadu_pd(cols.rest + x);
        const __m256d f = _mm256_loadu_pd(cols.fraction + x);
        const __m128i q0 = CornerBlend4(_mm256_permute4x64_pd(g, 0x40), _mm256_permute4x64_pd(f, 0x40), l, r);
        const __m128i q1 = CornerBlend4(_mm256_permute4x64_pd(g, 0xA5), _mm256_permute4x64_pd(f, 0xA5),
                                 _mm_srli_si128(l, 4), _mm_srli_si128(r, 4));
        const __m128i q2 = CornerBlend4(_mm256_permute4x64_pd(g, 0xFE), _mm256_permute4x64_pd(f, 0xFE),
                                 _mm_srli_si128(l, 8), _mm_srli_si128(r, 8));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 3), bytes);
    }
    if (x < floatEnd) {
        CornerHorizontalRGBSingles(row, cols, x, floatEnd, out);
        x = floatEnd;
    }
    // Exact fractions: a + floor(f (b - a)) in integer lanes.
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
    for (; x + 4 <= end; x += 4) {
        __m128i l, r;
        LoadPixelPairs4(row, cols.column + x, l, r);
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols.high + x));
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols.low + x));
        // Channels 0 .. 7 (pixels 0 0 0 1 1 1 2 2) and 8 .. 11 (2 3 3 3).
        const __m256i a8 = _mm256_cvtepu8_epi32(l);
        const __m256i d8 = _mm256_sub_epi32(_mm256_cvtepu8_epi32(r), a8);
        const __m256i v8 = _mm256_add_epi32(
            a8, FloorFraction8(d8, _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(high), spread),
                               _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(low), spread)));
        const __m128i a4 = _mm_cvtepu8_epi32(_mm_srli_si128(l, 8));
        const __m128i d4 = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(r, 8)), a4);
        const __m128i v4 = _mm_add_epi32(a4, FloorFraction4(d4, _mm_shuffle_epi32(high, _MM_SHUFFLE(3, 3, 3, 2)),
                                                            _mm_shuffle_epi32(low, _MM_SHUFFLE(3, 3, 3, 2))));
        const __m128i bytes = _mm_packus_epi16(
            _mm_packs_epi32(_mm256_castsi256_si128(v8), _mm256_extracti128_si256(v8, 1)), _mm_packs_epi32(v4, v4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 3), bytes);
    }
    CornerHorizontalRGBSingles(row, cols, x, end, out);
}

template <>
void CornerHorizontal<3>(const uint8_t* row, const FloatColumns& cols, uint32_t width, uint32_t lastColumn,
                         uint8_t* out)
{
    uint32_t x = 0;
    (void)width;
    if (bbGeometry::UseAvx2()) {
        CornerHorizontalRGBVector(row, cols, cols.vectorEnd, out);
        x = cols.vectorEnd;
    }
    for (; x < cols.width; ++x) {
        const uint32_t s = cols.column[x];
        const uint8_t* p = row + size_t(s) * 3;
        if (s == lastColumn) {
            for (unsigned c = 0; c < 3; ++c)
                out[x * 3 + c] = p[c];
            continue;
        }
        const double fx = cols.fraction[x];
        const double gx = 1.0 - fx;
        for (unsigned c = 0; c < 3; ++c)
            out[x * 3 + c] = uint8_t(int(gx * double(p[c]) + fx * double(p[c + 3])));
    }
}

// (1 - fy) top + fy bottom, truncated, for a whole row of channel values.
void CornerVerticalPlain(const uint8_t* top, const uint8_t* bottom, size_t n, double fy, uint8_t* out)
{
    const double gy = 1.0 - fy;
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(int(gy * double(top[i]) + fy * double(bottom[i])));
}

// The same products and sums, sixteen channel values a step in four double
// lanes each; the sums lie in 0 .. 255, so truncating to int32 and packing
// with saturation gives the bytes of the plain loop.
__attribute__((target("avx2")))
void CornerVerticalVector(const uint8_t* top, const uint8_t* bottom, size_t n, double fy, uint8_t* out)
{
    const double gy = 1.0 - fy;
    const __m256d g = _mm256_set1_pd(gy);
    const __m256d f = _mm256_set1_pd(fy);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + i));
        const __m128i q0 = CornerBlend4(g, f, t, b);
        const __m128i q1 = CornerBlend4(g, f, _mm_srli_si128(t, 4), _mm_srli_si128(b, 4));
        const __m128i q2 = CornerBlend4(g, f, _mm_srli_si128(t, 8), _mm_srli_si128(b, 8));
        const __m128i q3 = CornerBlend4(g, f, _mm_srli_si128(t, 12), _mm_srli_si128(b, 12));
        const __m128i lo = _mm_packs_epi32(q0, q1);
        const __m128i hi = _mm_packs_epi32(q2, q3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
    CornerVerticalPlain(top + i, bottom + i, n - i, fy, out + i);
}

// The same row for an exact fraction: top + floor(fy (bottom - top)).
__attribute__((target("avx2")))
void CornerVerticalExact(const uint8_t* top, const uint8_t* bottom, size_t n, ExactFraction e, double fy,
                         uint8_t* out)
{
    const __m256i high = _mm256_set1_epi32(e.high);
    const __m256i low = _mm256_set1_epi32(e.low);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + i));
        const __m256i t0 = _mm256_cvtepu8_epi32(t);
        const __m256i t1 = _mm256_cvtepu8_epi32(_mm_srli_si128(t, 8));
        const __m256i v0 = _mm256_add_epi32(t0, FloorFraction8(_mm256_sub_epi32(_mm256_cvtepu8_epi32(b), t0), high, low));
        const __m256i v1 = _mm256_add_epi32(
            t1, FloorFraction8(_mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(b, 8)), t1), high, low));
        // packs works within 128-bit halves: v0 lo, v1 lo, v0 hi, v1 hi.
        const __m256i words = _mm256_packs_epi32(v0, v1);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        // Bytes now run 0-3 8-11 4-7 12-15 of the sixteen values.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15)));
    }
    CornerVerticalPlain(top + i, bottom + i, n - i, fy, out + i);
}

void CornerVertical(const uint8_t* top, const uint8_t* bottom, size_t n, double fy, uint8_t* out)
{
    if (!bbGeometry::UseAvx2()) {
        CornerVerticalPlain(top, bottom, n, fy, out);
        return;
    }
    const ExactFraction e = SplitFraction(fy);
    if (e.exact)
        CornerVerticalExact(top, bottom, n, e, fy, out);
    else
        CornerVerticalVector(top, bottom, n, fy, out);
}

template <unsigned BPP>
bool ResizeCorners(const BitmapBuffer& source, BitmapBuffer& result, bool parallel, progress_callback* progress)
{
    const uint32_t width = result.Width();
    const uint32_t height = result.Height();
    const uint32_t sourceHeight = source.Height();
    const uint32_t lastColumn = source.Width() - 1;
    FloatColumns cols;
    if (!cols.Build(source.Width(), width)) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    SharedRun run;
    const size_t rowValues = size_t(width) * BPP;
    // Runs of a store-mode result divide its bands, so each run writes into
    // one band.
    uint32_t maxRun = RunRows(rowValues);
    if (!result.InMemory()) {
        maxRun = BAND_ROWS;
        while (maxRun > 1 && size_t(maxRun) * rowValues > kBandBlockBytes)
            maxRun /= 2;
    }
    const int64_t runs = (int64_t(height) + maxRun - 1) / maxRun;

#pragma omp parallel if (parallel)
    {
        // Horizontal blends of source rows t and t + 1, kept while a worker's
        // consecutive rows share them (static scheduling gives each worker
        // one run of rows).
        // Each row has four bytes of slack for the vector form's last store.
        bbPlatform::HeapBytes blend = bbPlatform::AllocBytes(2 * (rowValues + 4));
        const bool prefetch = omp_get_num_threads() > 1;
        if (!blend) {
            ReportError("##err_no_memory##", nullptr);
            SetStop(run);
        }
        uint8_t* top = blend.get();
        uint8_t* bottom = top ? top + rowValues + 4 : nullptr;
        uint32_t topRow = UINT32_MAX, bottomRow = UINT32_MAX;

        uint32_t tRow[kMaxRows];
        bool two[kMaxRows];
        double fyRow[kMaxRows];
        SourceRun in;
        // Static scheduling gives each worker one stretch of whole runs.
#pragma omp for schedule(static)
        for (int64_t r = 0; r < runs; ++r) {
            const uint32_t y0 = uint32_t(r) * maxRun;
            const uint32_t n = std::min(maxRun, height - y0);
            if (!blend || Stopped(run))
                continue;
            for (uint32_t i = 0; i < n; ++i) {
                const double py = CornerPosition(sourceHeight, y0 + i, height);
                const double tf = std::floor(py);
                tRow[i] = uint32_t(tf);
                fyRow[i] = py - tf;
                // (1 - 0) x top + 0 x bottom is top: no row below is read.
                two[i] = tRow[i] + 1 < sourceHeight && fyRow[i] != 0.0;
            }
            // The first source row of the run after this one, for the
            // prefetch of its rows once this run's are all read.
            const uint32_t nextRunRow =
                y0 + n < height ? uint32_t(std::floor(CornerPosition(sourceHeight, y0 + n, height))) : sourceHeight;
            unsigned char* out;
#pragma omp critical(resize_corners_result)
            out = bbImage::LockRowsForOverwrite(result, y0, n);
            bool read = out != nullptr;
            for (uint32_t i = 0; read && i < n && !Stopped(run);) {
                uint32_t m;
#pragma omp critical(resize_corners_source)
                {
                    // The rows read last are given back in the same entry.
                    in.Unlock(source);
                    m = in.Lock(source, tRow + i, two + i, n - i);
                }
                read = m != 0;
                if (read && prefetch)
                    PrefetchNext(source, tRow, two, i + m, n, nextRunRow);
                for (uint32_t j = 0; j < m && !Stopped(run); ++j) {
                    const uint32_t t = tRow[i + j];
                    unsigned char* row = out + size_t(i + j) * rowValues;
                    if (topRow != t) {
                        if (bottomRow == t) {
                            std::swap(top, bottom);
                            std::swap(topRow, bottomRow);
                        } else {
                            CornerHorizontal<BPP>(in.row0[j], cols, width, lastColumn, top);
                            topRow = t;
                        }
                    }
                    if (!two[i + j]) {
                        std::memcpy(row, top, rowValues);
                    } else {
                        if (bottomRow != t + 1) {
                            CornerHorizontal<BPP>(in.row1[j], cols, width, lastColumn, bottom);
                            bottomRow = t + 1;
                        }
                        CornerVertical(top, bottom, rowValues, fyRow[i + j], row);
                    }
                    RowFinished(run, progress, height);
                }
                i += m;
            }
            if (out) {
#pragma omp critical(resize_corners_result)
                bbImage::UnlockRows(result, out);
            }
            if (!read)
                SetStop(run);
        }
        if (in.cache || in.count) {
#pragma omp critical(resize_corners_source)
            in.Release(source);
        }
    }
    return !Stopped(run);
}

BitmapBuffer* ResizeBilinear(const BitmapBuffer& source, uint32_t width, uint32_t height, bool corners,
                             bool parallel, progress_callback* progress, bool inMemory)
{
    const unsigned bpp = CheckMethod(source, width, height, true);
    if (!bpp)
        return nullptr;
    BitmapBuffer* result = NewResult(source, width, height, bpp, inMemory);
    if (!result)
        return nullptr;
    bool ok;
    if (corners)
        ok = bpp == 3 ? ResizeCorners<3>(source, *result, parallel, progress)
                      : ResizeCorners<1>(source, *result, parallel, progress);
    else
        ok = bpp == 3 ? ResizeBilinearStrips<3>(source, *result, parallel, progress)
                      : ResizeBilinearStrips<1>(source, *result, parallel, progress);
    if (!ok) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}

BitmapBuffer* RunMethod(const BitmapBuffer& working, uint32_t width, uint32_t height, resizeType type,
                        bool parallel, progress_callback* progress, bool inMemory)
{
    switch (type) {
    case bbTransformations::rtNearest:
        return ResizeNearest(working, width, height, progress, inMemory);
    case bbTransformations::rtBilinear:
        return ResizeBilinear(working, width, height, false, parallel, progress, inMemory);
    case bbTransformations::rtBilinearCorners:
        return ResizeBilinear(working, width, height, true, parallel, progress, inMemory);
    }
    return nullptr;
}

}  // namespace

namespace bbTransformations {

BitmapBuffer* CreateResized(const BitmapBuffer* source, uint32_t width, uint32_t height, resizeType type,
                            bool parallel, progress_callback* progress, bool inMemory)
{
    try {
        if (!source)
            return nullptr;
        const ImageFormat format = source->Format();
        if (format == Gray || format == RGB)
            return RunMethod(*source, width, height, type, parallel, progress, inMemory);
        if (format != BW && format != RGB256) {
            ReportError("##err_unsupported_image_format##", "Only RGB, Gray, BW and RGB256 images is allowed.");
            return nullptr;
        }
        BitmapBuffer* working = format == BW ? CreateGray(source, nullptr) : CreateRGB(source, nullptr);
        if (!working) {
            ReportError("##err_no_memory##", nullptr);
            return nullptr;
        }
        BitmapBuffer* resized = RunMethod(*working, width, height, type, parallel, progress, inMemory);
        bbPlatform::ReleaseImage(working);
        if (!resized)
            return nullptr;
        BitmapBuffer* back = format == BW ? CreateBW(resized, nullptr) : CreatePalette(resized, nullptr);
        bbPlatform::ReleaseImage(resized);
        return back;
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

}  // namespace bbTransformations
