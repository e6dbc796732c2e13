// Quality up-scaling: the streaming engine, the plain row interpolator, the
// local-contrast filter and bbTransformations::CreateUpScale.
//
// Data flow of one feed: source pixels are copied into a ring of four
// source rows (slot = row & 3); every time a row completes, each source
// window that can now be formed computes the output rows mapped onto it;
// without the filter those rows go straight to the output buffer, with it
// they enter a ring of 2 ay + 1 rows, and row k is filtered in place and
// emitted once rows up to k + ay exist (or the last row does).
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_upscale.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "transform/progress.h"
#include "transform/upscale_engine.h"

namespace bbUpscale {

namespace {

// The first half of the S-curve; the second half follows by symmetry.
constexpr uint8_t kCurveFirstHalf[128] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    //
    0,   0,   0,   1,   1,   1,   1,   1,   1,   2,   2,   2,   2,   3,   3,   3,    //
    4,   4,   4,   5,   5,   5,   6,   6,   7,   7,   7,   8,   8,   9,   10,  10,   //
    11,  11,  12,  12,  13,  14,  14,  15,  16,  17,  17,  18,  19,  20,  21,  22,   //
    22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  34,  35,  36,  37,  38,   //
    39,  41,  42,  43,  45,  46,  47,  49,  50,  52,  53,  55,  56,  58,  59,  61,   //
    63,  64,  66,  68,  69,  71,  73,  75,  77,  78,  80,  82,  84,  86,  88,  90,   //
    92,  94,  96,  99,  101, 103, 105, 107, 110, 112, 114, 117, 119, 122, 124, 127,  //
};

struct Tables {
    uint8_t curve[256];
    // shift[range][v - min] = (curve[m] x range) >> 8 with
    // m = clamp((v - min) 256 / range): the filter's whole per-pixel
    // formula for a window range above 30, one lookup instead of a division.
    uint8_t shift[256][256];
    // ceil(2^24 / v): n / v == (n x reciprocal[v]) >> 24 exactly for every
    // n below 2^16 and v up to 255 (the error n (m v - 2^24) / 2^24 stays
    // below 1 / v), which covers channel x b / v with both factors below 256.
    uint32_t reciprocal[256];

    Tables()
    {
        for (int i = 0; i < 128; ++i) {
            curve[i] = kCurveFirstHalf[i];
            curve[255 - i] = uint8_t(255 - kCurveFirstHalf[i]);
        }
        std::memset(shift, 0, sizeof shift);
        for (int range = 31; range < 256; ++range) {
            for (int off = 0; off <= range; ++off) {
                int m = off * 256 / range;
                if (m > 255)
                    m = 255;
                shift[range][off] = uint8_t((curve[m] * range) >> 8);
            }
        }
        reciprocal[0] = 0;
        for (uint32_t v = 1; v < 256; ++v)
            reciprocal[v] = uint32_t(((1u << 24) + v - 1) / v);
    }
};

const Tables& GetTables()
{
    static const Tables tables;
    return tables;
}

template <int B>
void Plain(uint32_t W, uint32_t H2, const uint32_t* mul, const uint32_t* start, const uint8_t* P,
           const uint8_t* Q, int32_t ry, int32_t* v, uint8_t* out)
{
    const uint32_t fy = Fraction32(ry, H2);
    for (size_t i = 0; i < size_t(W) * B; ++i)
        v[i] = LerpBy32(P[i], Q[i], fy);
    // Both lerps stay between their two ends, so no clamp is needed. Per
    // interval the ends, and the sign and size of their difference, are
    // fixed; only the fraction changes with x.
    for (uint32_t c = 0; c + 1 < W; ++c) {
        const uint32_t x0 = start[c], x1 = start[c + 1];
        int p[B], sign[B];
        uint64_t magnitude[B];
        for (int ch = 0; ch < B; ++ch) {
            p[ch] = v[size_t(c) * B + ch];
            const int diff = v[size_t(c + 1) * B + ch] - p[ch];
            sign[ch] = diff >> 31;
            magnitude[ch] = uint32_t((diff ^ sign[ch]) - sign[ch]);
        }
        for (uint32_t x = x0; x < x1; ++x) {
            const uint64_t f = mul[x];
            for (int ch = 0; ch < B; ++ch) {
                const int step = int((magnitude[ch] * f) >> 32);
                out[size_t(x) * B + ch] = uint8_t(p[ch] + ((step ^ sign[ch]) - sign[ch]));
            }
        }
    }
}

}  // namespace

const uint8_t* SCurve() { return GetTables().curve; }

int LerpShift(uint32_t d)
{
    int s = 0;
    while ((uint64_t(1) << s) <= uint64_t(255) * d)
        ++s;
    return s;
}

uint32_t LerpFactor(int64_t n, uint32_t d)
{
    return uint32_t(((uint64_t(n) << LerpShift(d)) + d - 1) / d);
}

void FilterRadii(uint32_t W, uint32_t H, uint32_t W2, uint32_t H2, int* ax, int* ay)
{
    *ax = 0;
    *ay = 0;
    if (W < 2 || H < 2 || !(W2 > W || H2 > H))
        return;
    auto radius = [](uint32_t target, uint32_t source) {
        const uint64_t r = uint64_t(target) / (source - 1) + 1;
        return int(std::min<uint64_t>(std::max<uint64_t>(r, 2), 100));
    };
    *ax = radius(W2, W);
    *ay = radius(H2, H);
}

void MapColumns(uint32_t W, uint32_t W2, uint32_t H2, ColumnMap* map)
{
    for (uint32_t x = 0; x < W2; ++x) {
        const int64_t X = int64_t(x) * (W - 1);
        const int64_t sx = X / (W2 - 1);
        const int64_t c = std::min<int64_t>(sx, W - 2);
        const int64_t r = X - c * (W2 - 1);
        map[x].c = int32_t(c);
        map[x].r = int32_t(r);
        map[x].rH = r * H2;
        map[x].qR = int32_t(r * H2 / W2);
        map[x].qWr = int32_t((int64_t(W2) - r) * H2 / W2);
        map[x].mul = Fraction32(r, W2);
        map[x].E = int32_t(r * 128 / W2);
    }
}

void MapRow(uint32_t H, uint32_t H2, uint32_t y, int32_t* sy, int32_t* ry)
{
    const int64_t Y = int64_t(y) * (H - 1);
    const int64_t s = Y / (H2 - 1);
    *sy = int32_t(s);
    *ry = int32_t(Y - s * (H2 - 1));
}

void MapIntervals(uint32_t W, uint32_t W2, const ColumnMap* map, uint32_t* start)
{
    uint32_t x = 0;
    for (uint32_t c = 0; c <= W; ++c) {
        while (x < W2 && uint32_t(map[x].c) < c)
            ++x;
        start[c] = x;
    }
}

void PlainRow(int B, uint32_t W, uint32_t W2, uint32_t H2, const uint32_t* mul, const uint32_t* start,
              const uint8_t* P, const uint8_t* Q, int32_t ry, int32_t* scratch, uint8_t* out)
{
    (void)W2;
    if (B == 3)
        Plain<3>(W, H2, mul, start, P, Q, ry, scratch, out);
    else
        Plain<1>(W, H2, mul, start, P, Q, ry, scratch, out);
}


// ------------------------------------------------------------------ engine

struct UpScaleEngine {
    int B = 1;
    uint32_t W = 0, H = 0, W2 = 0, H2 = 0;
    bool edge = false;
    long long maxFeed = 0;
    size_t inRow = 0, outRow = 0;

    bbPlatform::HeapBytes store;   // four source rows, slot = row & 3
    uint32_t rowsIn = 0;           // complete source rows received
    size_t partial = 0;            // bytes of the row being received
    int64_t lastWindow = -1;       // source row k of the last window formed
    uint32_t nextOut = 0;          // next output row to compute

    bbPlatform::HeapBytes mapBytes;  // W2 ColumnMap
    bbPlatform::HeapBytes intervalBytes;  // W + 1 uint32, MapIntervals
    bbPlatform::HeapBytes mulBytes;       // W2 uint32, map[x].mul

    // The AVX2 form of the plain rows (see PlainRowAvx2), when it applies.
    bool fastPlain = false;
    bbPlatform::HeapBytes fastIdx;   // outRow bytes
    bbPlatform::HeapBytes fastMul;   // outRow uint32
    bbPlatform::HeapBytes fastBase;  // one uint32 per 16 output bytes; kNoBlock: scalar
    bbPlatform::HeapBytes fastV;     // inRow + 32 bytes
    // The AVX2 form of the edge-directed rows (see EdgeRowAvx2), which
    // shares the block tables above.
    bool fastEdge = false;
    bbPlatform::HeapBytes edgeR, edgeQR, edgeQWr;  // outRow uint16 each
    bbPlatform::HeapBytes edgeE;                   // outRow bytes
    bbPlatform::HeapBytes middle;                         // 4 W (RGB)
    bbPlatform::HeapBytes classBytes, svBytes;     // inRow + 32 each
    EdgeFastTables edgeFast{};
    bbPlatform::HeapBytes scratch;   // W x B int32
    bbPlatform::HeapBytes classes;   // W
    bbPlatform::HeapBytes work1, work2;  // W2 x B each, class-0 splines of R1, R2
    EdgeTables tables{};

    int ax = 0, ay = 0;
    uint32_t ringRows = 0;
    bbPlatform::HeapBytes ring;      // ringRows x outRow
    bbPlatform::HeapBytes colMin, colMax, winMin, winMax, flags;  // outRow each
    uint32_t nextFiltered = 0;

    bbPlatform::HeapBytes out;       // outCap x outRow
    size_t outCap = 0;               // rows
    size_t outRows = 0;              // rows completed in the current feed
    // Where the caller gave one (SetUpScaleEngineOutput): the whole target,
    // H2 rows of outRow bytes, written in place of the output buffer.
    uint8_t* target = nullptr;
    size_t emitted = 0;              // rows completed before the current feed

    // Where the next completed row goes.
    uint8_t* NextOut()
    {
        return target ? target + (emitted + outRows) * outRow : out.get() + outRows * outRow;
    }

    const ColumnMap* Map() const { return reinterpret_cast<const ColumnMap*>(mapBytes.get()); }
    const uint32_t* Intervals() const { return reinterpret_cast<const uint32_t*>(intervalBytes.get()); }
    const uint32_t* Muls() const { return reinterpret_cast<const uint32_t*>(mulBytes.get()); }
    const uint8_t* Source(int64_t row) const
    {
        row = std::max<int64_t>(0, std::min<int64_t>(row, int64_t(H) - 1));
        return store.get() + size_t(row & 3) * inRow;
    }
    uint8_t* RingRow(uint32_t y) { return ring.get() + size_t(y % ringRows) * outRow; }
};

namespace {

// ---- the plain rows, 16 output bytes at a time (AVX2) ----
//
// Output byte j (pixel x = j / B, channel j % B) is lerp(V[s], V[s + B],
// r(x), W2) with s = B c(x) + j % B and V the vertical lerps of the row as
// bytes. For a block of 16 output bytes whose sources lie within 16 bytes
// of one base, both ends are gathered with one byte shuffle each; the
// lerp is done in 32-bit lanes with the fraction r / W2 as
// ceil(r 2^24 / W2), exact while 2^24 > 255 W2 (W2 up to 65792), so the
// bytes are those of the scalar form. Blocks that do not fit (a reduction
// in width, the row's end) take the scalar form.
constexpr uint32_t kMaxFastWidth = 65792;

__attribute__((target("avx2"))) void PlainRowAvx2(const UpScaleEngine& e, const uint8_t* P, const uint8_t* Q,
                                                  int32_t ry, uint8_t* out)
{
    const int B = e.B;
    uint8_t* V = e.fastV.get();
    const uint32_t fy = Fraction32(ry, e.H2);
    size_t i = 0;
    if (e.H2 <= kMaxFastWidth) {
        // The vertical lerps eight bytes at a time, with the row fraction
        // as ceil(ry 2^24 / H2) (exact for the same reason as the columns').
        const __m256i f24 = _mm256_set1_epi32(int32_t(((uint64_t(ry) << 24) + e.H2 - 1) / e.H2));
        for (; i + 8 <= e.inRow; i += 8) {
            const __m256i p = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(P + i)));
            const __m256i q = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Q + i)));
            const __m256i d = _mm256_sub_epi32(q, p);
            const __m256i sign = _mm256_srai_epi32(d, 31);
            const __m256i step = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_abs_epi32(d), f24), 24);
            const __m256i v = _mm256_add_epi32(p, _mm256_sub_epi32(_mm256_xor_si256(step, sign), sign));
            const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(V + i), _mm_packus_epi16(words, words));
        }
    }
    for (; i < e.inRow; ++i)
        V[i] = uint8_t(LerpBy32(P[i], Q[i], fy));
    const uint8_t* idx = e.fastIdx.get();
    const uint32_t* mul = reinterpret_cast<const uint32_t*>(e.fastMul.get());
    const uint32_t* base = reinterpret_cast<const uint32_t*>(e.fastBase.get());
    const ColumnMap* map = e.Map();
    const uint32_t* mul32 = e.Muls();
    const size_t n = e.outRow;
    for (size_t j0 = 0, k = 0; j0 < n; j0 += 16, ++k) {
        if (base[k] == kNoBlock) {
            for (size_t j = j0; j < std::min(n, j0 + 16); ++j) {
                const size_t x = j / size_t(B), s = size_t(map[x].c) * B + (j - x * B);
                out[j] = uint8_t(LerpBy32(V[s], V[s + B], mul32[x]));
            }
            continue;
        }
        const __m128i ix = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + j0));
        const __m128i pv = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(V + base[k])), ix);
        const __m128i qv = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(V + base[k] + B)), ix);
        __m256i r[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i p = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(pv, 8) : pv);
            const __m256i q = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(qv, 8) : qv);
            const __m256i d = _mm256_sub_epi32(q, p);
            const __m256i sign = _mm256_srai_epi32(d, 31);
            const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mul + j0 + 8 * h));
            const __m256i step = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_abs_epi32(d), f), 24);
            r[h] = _mm256_add_epi32(p, _mm256_sub_epi32(_mm256_xor_si256(step, sign), sign));
        }
        const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(r[0], r[1]), 0xD8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j0), bytes);
    }
}

// Fills the fractions and the block table of PlainRowAvx2.
void PrepareFastPlain(UpScaleEngine& e)
{
    const int B = e.B;
    const size_t n = e.outRow, blocks = (n + 15) / 16;
    uint8_t* idx = e.fastIdx.get();
    auto* mul = reinterpret_cast<uint32_t*>(e.fastMul.get());
    auto* base = reinterpret_cast<uint32_t*>(e.fastBase.get());
    const ColumnMap* map = e.Map();
    for (size_t j = 0; j < n; ++j) {
        const size_t x = j / size_t(B);
        mul[j] = uint32_t(((uint64_t(map[x].r) << 24) + e.W2 - 1) / e.W2);
    }
    for (size_t k = 0; k < blocks; ++k) {
        const size_t j0 = 16 * k;
        base[k] = kNoBlock;
        if (j0 + 16 > n)
            continue;
        const size_t first = size_t(map[j0 / B].c) * B;
        bool fits = true;
        for (size_t j = j0; j < j0 + 16 && fits; ++j) {
            const size_t x = j / size_t(B), s = size_t(map[x].c) * B + (j - x * B);
            fits = s >= first && s - first + B <= 15;
            idx[j] = uint8_t(fits ? s - first : 0);
        }
        if (fits)
            base[k] = uint32_t(first);
    }
}

// ---- the contrast filter ----
//
// Baseline x86-64 SSE2 (no dispatch needed): unsigned byte minimum and
// maximum over 16 bytes at a time. Every vector path has a scalar tail and
// gives exactly the bytes of the scalar formula.

#if defined(BB_TEST_HOOKS)
bool g_forceSse2 = false;
#endif

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Column-wise minimum and maximum over `count` rows (255 and 0 for none).
size_t ColumnMinMaxAvx2(const uint8_t* const* rows, int count, size_t n, uint8_t* __restrict lo,
                        uint8_t* __restrict hi);
bool UseAvx2();

void ColumnMinMax(const uint8_t* const* rows, int count, size_t n, uint8_t* __restrict lo, uint8_t* __restrict hi)
{
    size_t i = UseAvx2() ? ColumnMinMaxAvx2(rows, count, n, lo, hi) : 0;
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_set1_epi8(char(255)), b = _mm_setzero_si128();
        for (int j = 0; j < count; ++j) {
            const __m128i v = Load(rows[j] + i);
            a = _mm_min_epu8(a, v);
            b = _mm_max_epu8(b, v);
        }
        Store(lo + i, a);
        Store(hi + i, b);
    }
    for (; i < n; ++i) {
        uint8_t a = 255, b = 0;
        for (int j = 0; j < count; ++j) {
            a = std::min(a, rows[j][i]);
            b = std::max(b, rows[j][i]);
        }
        lo[i] = a;
        hi[i] = b;
    }
}

// The new value of a pixel v whose window (v included) spans lo .. hi.
inline int Pushed(const Tables& t, int v, int lo, int hi) { return lo + t.shift[hi - lo][v - lo]; }

// AVX2 forms of the two hot loops, 32 bytes at a time, chosen at run time
// on processors that have it; they compute the same minima, maxima and
// decisions as the SSE2 loops, so the bytes do not depend on the choice.
bool UseAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
#if defined(BB_TEST_HOOKS)
    if (g_forceSse2)
        return false;
#endif
    return have;
}

__attribute__((target("avx2"))) inline __m256i Load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) size_t ColumnMinMaxAvx2(const uint8_t* const* rows, int count, size_t n,
                                                         uint8_t* __restrict lo, uint8_t* __restrict hi)
{
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i a = _mm256_set1_epi8(char(255)), b = _mm256_setzero_si256();
        for (int j = 0; j < count; ++j) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + i));
            a = _mm256_min_epu8(a, v);
            b = _mm256_max_epu8(b, v);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + i), b);
    }
    return i;
}

// The window minimum and maximum of bytes b0 .. (32-byte blocks before b1)
// over the columns x - ax, x - ax + 2, .. x + ax (byte stride 2 B); returns
// the first byte not done.
__attribute__((target("avx2"))) size_t WindowMinMaxAvx2(const uint8_t* cmin, const uint8_t* cmax, size_t back,
                                                         int ax, size_t B, size_t i, size_t b1, uint8_t* wmin,
                                                         uint8_t* wmax)
{
    for (; i + 32 <= b1; i += 32) {
        __m256i lo = Load32(cmin + i - back), hi = Load32(cmax + i - back);
        for (int step = 1; step <= ax; ++step) {
            lo = _mm256_min_epu8(lo, Load32(cmin + i - back + 2 * size_t(step) * B));
            hi = _mm256_max_epu8(hi, Load32(cmax + i - back + 2 * size_t(step) * B));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wmin + i), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wmax + i), hi);
    }
    return i;
}

// Gray pixels x .. (32-pixel blocks before `end`) whose own row is outside
// their window; returns the first pixel not done.
__attribute__((target("avx2"))) int64_t GrayBlocksAvx2(const Tables& t, uint8_t* row, const uint8_t* cmin,
                                                       const uint8_t* cmax, size_t back, int ax, int64_t x,
                                                       int64_t end)
{
    const __m256i thirty = _mm256_set1_epi8(30), zero = _mm256_setzero_si256();
    for (; x + 32 <= end; x += 32) {
        const size_t i = size_t(x);
        __m256i lo = Load32(cmin + i - back), hi = Load32(cmax + i - back);
        for (int step = 1; step <= ax; ++step) {
            lo = _mm256_min_epu8(lo, Load32(cmin + i - back + 2 * size_t(step)));
            hi = _mm256_max_epu8(hi, Load32(cmax + i - back + 2 * size_t(step)));
        }
        const __m256i v = Load32(row + i);
        lo = _mm256_min_epu8(lo, v);
        hi = _mm256_max_epu8(hi, v);
        const __m256i flat = _mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_subs_epu8(hi, lo), thirty), zero);
        const uint32_t keep = uint32_t(_mm256_movemask_epi8(_mm256_or_si256(flat, _mm256_cmpeq_epi8(v, zero))));
        if (keep == 0xFFFFFFFFu)
            continue;
        alignas(32) uint8_t los[32], his[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(los), lo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(his), hi);
        // Only the pixels that change are visited, lowest first.
        for (uint32_t change = ~keep; change != 0; change &= change - 1) {
            const int l = __builtin_ctz(change);
            row[i + l] = uint8_t(Pushed(t, row[i + l], los[l], his[l]));
        }
    }
    return x;
}

// Filters ring row k in place. The window is every second row from
// max(k - ay, 0) to min(k + ay, H2 - 1) and every second column from
// max(x - ax, 0) to min(x + ax, W2 - 1); rows above k are already
// filtered, rows below are not, and inside row k the pixels left of x are.
// The rows other than k do not change while row k is filtered, so their
// column-wise and then window-wise minimum and maximum are made first for
// the whole row; row k itself is in its window only when k - start is even,
// and then its (partly filtered) values are taken pixel by pixel, in order.
template <int B>
void FilterRow(UpScaleEngine& e, uint32_t k)
{
    const Tables& t = GetTables();
    const int ax = e.ax, ay = e.ay;
    const int64_t W2 = e.W2;
    const int64_t r0 = std::max<int64_t>(int64_t(k) - ay, 0);
    const int64_t r1 = std::min<int64_t>(int64_t(k) + ay, int64_t(e.H2) - 1);
    const bool selfInWindow = ((int64_t(k) - r0) & 1) == 0;
    uint8_t* row = e.RingRow(k);
    const size_t n = e.outRow;

    const uint8_t* others[101];
    int count = 0;
    for (int64_t j = r0; j <= r1; j += 2) {
        if (j != int64_t(k))
            others[count++] = e.RingRow(uint32_t(j));
    }
    uint8_t* cmin = e.colMin.get();
    uint8_t* cmax = e.colMax.get();
    ColumnMinMax(others, count, n, cmin, cmax);

    // Window of the other rows at column x, one channel.
    auto windowOf = [&](int64_t x, int ch, int* lo, int* hi) {
        const int64_t c0 = std::max<int64_t>(x - ax, 0), c1 = std::min<int64_t>(x + ax, W2 - 1);
        uint8_t a = 255, b = 0;
        for (int64_t c = c0; c <= c1; c += 2) {
            a = std::min(a, cmin[size_t(c) * B + ch]);
            b = std::max(b, cmax[size_t(c) * B + ch]);
        }
        *lo = a;
        *hi = b;
    };
    // The whole formula for pixel x, given its window over the other rows.
    auto filterPixel = [&](int64_t x, const uint8_t* wlo, const uint8_t* whi) {
        uint8_t* p = row + size_t(x) * B;
        int ch = 0;
        if (B == 3)
            ch = (p[0] > p[1] && p[0] > p[2]) ? 0 : (p[2] < p[1] ? 1 : 2);
        const int v = p[ch];
        if (v == 0)
            return;
        int lo, hi;
        if (wlo) {
            lo = std::min<int>(v, wlo[ch]);
            hi = std::max<int>(v, whi[ch]);
        } else {
            windowOf(x, ch, &lo, &hi);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (selfInWindow) {
            const int64_t c0 = std::max<int64_t>(x - ax, 0), c1 = std::min<int64_t>(x + ax, W2 - 1);
            for (int64_t c = c0; c <= c1; c += 2) {
                const int s = row[size_t(c) * B + ch];
                lo = std::min(lo, s);
                hi = std::max(hi, s);
            }
        }
        if (hi - lo <= 30)
            return;
        const int b = Pushed(t, v, lo, hi);  // below hi, so within 0..255
        if (B == 3) {
            for (int i = 0; i < 3; ++i) {
                if (i == ch)
                    continue;
                const uint32_t q = uint32_t((uint64_t(p[i]) * uint32_t(b) * t.reciprocal[v]) >> 24);
                p[i] = uint8_t(q > 255 ? 255 : q);
            }
        }
        p[ch] = uint8_t(b);
    };

    // Columns whose window is not cut by an image side: x - ax .. x + ax.
    const int64_t innerBegin = std::min<int64_t>(ax, W2);
    const int64_t innerEnd = std::max<int64_t>(W2 - ax, innerBegin);
    const size_t back = size_t(ax) * B;
    for (int64_t x = 0; x < innerBegin; ++x)
        filterPixel(x, nullptr, nullptr);

    if (B == 1 && !selfInWindow) {
        // Gray, own row outside the window: every pixel depends only on
        // the other rows, so 16 pixels are decided at once and only those
        // whose window spans more than 30 levels (and are not 0) are
        // rewritten.
        int64_t x = innerBegin;
        if (UseAvx2())
            x = GrayBlocksAvx2(t, row, cmin, cmax, back, ax, x, innerEnd);
        const __m128i thirty = _mm_set1_epi8(30), zero = _mm_setzero_si128();
        for (; x + 16 <= innerEnd; x += 16) {
            const size_t i = size_t(x);
            __m128i lo = Load(cmin + i - back), hi = Load(cmax + i - back);
            for (int step = 1; step <= ax; ++step) {
                lo = _mm_min_epu8(lo, Load(cmin + i - back + 2 * size_t(step)));
                hi = _mm_max_epu8(hi, Load(cmax + i - back + 2 * size_t(step)));
            }
            const __m128i v = Load(row + i);
            lo = _mm_min_epu8(lo, v);
            hi = _mm_max_epu8(hi, v);
            const __m128i flat = _mm_cmpeq_epi8(_mm_subs_epu8(_mm_subs_epu8(hi, lo), thirty), zero);
            const int keep = _mm_movemask_epi8(_mm_or_si128(flat, _mm_cmpeq_epi8(v, zero)));
            if (keep == 0xFFFF)
                continue;
            alignas(16) uint8_t los[16], his[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(los), lo);
            _mm_store_si128(reinterpret_cast<__m128i*>(his), hi);
            for (uint32_t change = ~uint32_t(keep) & 0xFFFFu; change != 0; change &= change - 1) {
                const int l = __builtin_ctz(change);
                row[i + l] = uint8_t(Pushed(t, row[i + l], los[l], his[l]));
            }
        }
        for (; x < innerEnd; ++x)
            filterPixel(x, nullptr, nullptr);
    } else {
        // Window minimum and maximum of the other rows for the inner
        // columns, all channels at once, then the pixels in order.
        uint8_t* wmin = e.winMin.get();
        uint8_t* wmax = e.winMax.get();
        const size_t b0 = size_t(innerBegin) * B, b1 = size_t(innerEnd) * B;
        size_t i = UseAvx2() ? WindowMinMaxAvx2(cmin, cmax, back, ax, size_t(B), b0, b1, wmin, wmax) : b0;
        for (; i + 16 <= b1; i += 16) {
            __m128i lo = Load(cmin + i - back), hi = Load(cmax + i - back);
            for (int step = 1; step <= ax; ++step) {
                lo = _mm_min_epu8(lo, Load(cmin + i - back + 2 * size_t(step) * B));
                hi = _mm_max_epu8(hi, Load(cmax + i - back + 2 * size_t(step) * B));
            }
            Store(wmin + i, lo);
            Store(wmax + i, hi);
        }
        for (; i < b1; ++i) {
            uint8_t lo = cmin[i - back], hi = cmax[i - back];
            for (int step = 1; step <= ax; ++step) {
                lo = std::min(lo, cmin[i - back + 2 * size_t(step) * B]);
                hi = std::max(hi, cmax[i - back + 2 * size_t(step) * B]);
            }
            wmin[i] = lo;
            wmax[i] = hi;
        }
        if (B == 3 && !selfInWindow) {
            // A pixel changes only when the window of its brightest channel
            // spans more than 30 levels; where no channel's window does, it
            // is passed over without choosing a channel.
            // The own row is not in the window, so every decision rests on
            // values that filtering this row does not change and can be made
            // up front: per 16 pixels (48 bytes) one bit per byte whose
            // window spans more than 30 levels, folded to one bit per pixel,
            // so that only those pixels are visited, without a branch per
            // pixel.
            uint8_t* flat = e.flags.get();
            const __m128i thirty = _mm_set1_epi8(30), zero = _mm_setzero_si128();
            auto wide = [&](size_t j) {
                const __m128i v = Load(row + j);
                const __m128i lo = _mm_min_epu8(Load(wmin + j), v), hi = _mm_max_epu8(Load(wmax + j), v);
                return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(
                           _mm_subs_epu8(_mm_subs_epu8(hi, lo), thirty), zero)))) ^ 0xFFFFu;
            };
            constexpr uint64_t kPixelBits = 0x0000249249249249ull;  // bits 0, 3, .., 45
            int64_t x = innerBegin;
            for (; x + 16 <= innerEnd; x += 16) {
                const size_t j = size_t(x) * B;
                const uint64_t wideBytes = wide(j) | wide(j + 16) << 16 | wide(j + 32) << 32;
                uint64_t pixels = (wideBytes | wideBytes >> 1 | wideBytes >> 2) & kPixelBits;
                while (pixels) {
                    const int64_t p = x + __builtin_ctzll(pixels) / 3;
                    filterPixel(p, wmin + size_t(p) * B, wmax + size_t(p) * B);
                    pixels &= pixels - 1;
                }
            }
            for (size_t j = size_t(x) * B; j < b1; ++j) {
                const int v = row[j];
                const int lo = std::min<int>(wmin[j], v), hi = std::max<int>(wmax[j], v);
                flat[j] = hi - lo <= 30 ? 0xFF : 0;
            }
            for (; x < innerEnd; ++x) {
                const uint8_t* f = flat + size_t(x) * B;
                if ((f[0] & f[1] & f[2]) != 0xFF)
                    filterPixel(x, wmin + size_t(x) * B, wmax + size_t(x) * B);
            }
        } else {
            for (int64_t x = innerBegin; x < innerEnd; ++x)
                filterPixel(x, wmin + size_t(x) * B, wmax + size_t(x) * B);
        }
    }
    for (int64_t x = innerEnd; x < W2; ++x)
        filterPixel(x, nullptr, nullptr);
}

void EmitRow(UpScaleEngine& e, const uint8_t* row)
{
    std::memcpy(e.NextOut(), row, e.outRow);
    ++e.outRows;
}

void FilterAndEmit(UpScaleEngine& e, uint32_t k)
{
    if (e.B == 3)
        FilterRow<3>(e, k);
    else
        FilterRow<1>(e, k);
    EmitRow(e, e.RingRow(k));
    e.nextFiltered = k + 1;
}

// Forms every source window that the rows received so far allow and
// computes the output rows mapped onto it.
void ProcessWindows(UpScaleEngine& e)
{
    const bool filter = e.ringRows > 0;
    const EdgeWindow window{e.classes.get(), e.work1.get(), e.work2.get(), &e.tables};
    auto* scratch = reinterpret_cast<int32_t*>(e.scratch.get());
    while (e.lastWindow + 1 <= int64_t(e.H) - 1) {
        const int64_t k = e.lastWindow + 1;
        const int64_t last = std::min<int64_t>(k + (e.edge ? 2 : 1), int64_t(e.H) - 1);
        if (last >= int64_t(e.rowsIn))
            break;
        int32_t sy = 0, ry = 0;
        bool prepared = false;
        // Decided once per window: its rows need what its preparation made.
        const bool fastEdge = e.fastEdge && UseAvx2();
        while (e.nextOut < e.H2) {
            MapRow(e.H, e.H2, e.nextOut, &sy, &ry);
            if (sy > k)
                break;
            const uint32_t y = e.nextOut;
            uint8_t* dst = filter ? e.RingRow(y) : e.NextOut();
            if (e.edge) {
                if (!prepared) {
                    if (fastEdge)
                        PrepareEdgeWindowAvx2(e.B, e.W, e.W2, e.Map(), e.Source(sy - 1), e.Source(sy),
                                              e.Source(sy + 1), e.Source(sy + 2), const_cast<EdgeWindow*>(&window),
                                              e.edgeFast);
                    else
                        PrepareEdgeWindow(e.B, e.W, e.W2, e.Map(), e.Source(sy - 1), e.Source(sy),
                                          e.Source(sy + 1), e.Source(sy + 2), const_cast<EdgeWindow*>(&window));
                    prepared = true;
                }
                if (fastEdge)
                    EdgeRowAvx2(e.B, e.W, e.W2, e.H2, e.Map(), e.Source(sy - 1), e.Source(sy), e.Source(sy + 1),
                                e.Source(sy + 2), window, e.edgeFast, ry, dst);
                else
                    EdgeRow(e.B, e.W, e.W2, e.H2, e.Map(), e.Source(sy - 1), e.Source(sy), e.Source(sy + 1),
                            e.Source(sy + 2), window, ry, scratch, dst);
            } else if (e.fastPlain && UseAvx2()) {
                PlainRowAvx2(e, e.Source(sy), e.Source(sy + 1), ry, dst);
            } else {
                PlainRow(e.B, e.W, e.W2, e.H2, e.Muls(), e.Intervals(), e.Source(sy), e.Source(sy + 1), ry, scratch,
                         dst);
            }
            ++e.nextOut;
            if (!filter) {
                ++e.outRows;
                continue;
            }
            if (y >= uint32_t(e.ay))
                FilterAndEmit(e, y - uint32_t(e.ay));
            if (y == e.H2 - 1) {
                for (uint32_t r = e.nextFiltered; r < e.H2; ++r)
                    FilterAndEmit(e, r);
            }
        }
        e.lastWindow = k;
    }
}

}  // namespace

int CreateUpScaleEngine(int bitsPerPixel, uint32_t W, uint32_t H, uint32_t W2, uint32_t H2, bool edgeDirected,
                        long long maxFeed, UpScaleEngine** engine)
{
    if (!engine)
        return -2;
    *engine = nullptr;
    if ((bitsPerPixel != 8 && bitsPerPixel != 24) || maxFeed < 1)
        return -2;
    // The mapping divides by W - 1, H - 1, W2 - 1 and H2 - 1.
    for (uint32_t side : {W, H, W2, H2}) {
        if (side < 2 || side > kMaxSide)
            return -2;
    }
    void* block = bbPlatform::HeapAlloc(sizeof(UpScaleEngine), true);
    if (!block)
        return -1;
    auto* e = new (block) UpScaleEngine();
    e->B = bitsPerPixel / 8;
    e->W = W, e->H = H, e->W2 = W2, e->H2 = H2;
    e->edge = edgeDirected;
    e->maxFeed = maxFeed;
    e->inRow = size_t(W) * e->B;
    e->outRow = size_t(W2) * e->B;

    // A radius beyond the image gives the same windows as one that just
    // reaches its far side (the window is clamped to the image either way),
    // so the radii are cut to W2 - 1 and H2 - 1: the ring then never holds
    // more than twice the target's rows, and small targets need no special
    // case.
    FilterRadii(W, H, W2, H2, &e->ax, &e->ay);
    e->ax = int(std::min<int64_t>(e->ax, int64_t(W2) - 1));
    e->ay = int(std::min<int64_t>(e->ay, int64_t(H2) - 1));
    const bool filter = e->ax > 0 && e->ay > 0;
    if (!filter)
        e->ax = e->ay = 0;

    // Output rows one feed can complete: a feed completes at most
    // ceil(maxFeed / W) source rows, each forms at most one window (the
    // last row up to three), a window carries at most (H2 - 1) / (H - 1) + 1
    // output rows, and the filter may still hold ay earlier rows. The
    // customary size max(N / W, 2) (H2 / H + 1) + ay is kept where larger.
    const uint64_t feedRows = (uint64_t(maxFeed) + W - 1) / W;
    const uint64_t perWindow = uint64_t(H2 - 1) / (H - 1) + 1;
    uint64_t cap = (feedRows + 2) * perWindow + uint64_t(e->ay);
    const uint64_t customary = std::max<uint64_t>(uint64_t(maxFeed) / W, 2) * (H2 / H + 1) + uint64_t(e->ay);
    cap = std::min<uint64_t>(std::max(cap, customary), H2);
    e->outCap = size_t(cap);

    bool ok = true;
    auto alloc = [&ok](bbPlatform::HeapBytes& into, size_t bytes) {
        if (!ok)
            return;
        into = bbPlatform::AllocBytes(bytes ? bytes : 1);
        ok = into != nullptr;
    };
    // The AVX2 rows load up to 32 bytes past a row's end; the last slot
    // gets that much room (the others run on into the next slot).
    alloc(e->store, 4 * e->inRow + 32);
    alloc(e->mapBytes, size_t(W2) * sizeof(ColumnMap));
    alloc(e->intervalBytes, (size_t(W) + 1) * sizeof(uint32_t));
    alloc(e->mulBytes, size_t(W2) * sizeof(uint32_t));
    const bool fastPlain = !edgeDirected && W2 <= kMaxFastWidth && UseAvx2();
    const bool fastEdge = edgeDirected && W2 <= kMaxFastEdgeSide && H2 <= kMaxFastEdgeSide && UseAvx2();
    if (fastPlain || fastEdge) {
        alloc(e->fastIdx, e->outRow);
        alloc(e->fastMul, e->outRow * sizeof(uint32_t));
        alloc(e->fastBase, (e->outRow + 15) / 16 * sizeof(uint32_t));
    }
    if (fastPlain) {
        alloc(e->fastV, e->inRow + 32);
        if (ok)
            std::memset(e->fastV.get(), 0, e->inRow + 32);  // the shuffles load past the row's end
    }
    if (fastEdge) {
        alloc(e->edgeR, e->outRow * sizeof(uint16_t));
        alloc(e->edgeQR, e->outRow * sizeof(uint16_t));
        alloc(e->edgeQWr, e->outRow * sizeof(uint16_t));
        alloc(e->edgeE, e->outRow);
        if (e->B == 3)
            alloc(e->middle, 4 * size_t(W));
        alloc(e->classBytes, e->inRow + 32);
        alloc(e->svBytes, e->inRow + 32);
        if (ok) {
            std::memset(e->classBytes.get(), 0, e->inRow + 32);
            std::memset(e->svBytes.get(), 0, e->inRow + 32);
        }
    }
    alloc(e->scratch, e->inRow * sizeof(int32_t));
    if (edgeDirected) {
        alloc(e->classes, W);
        alloc(e->work1, e->outRow);
        alloc(e->work2, e->outRow);
        // The AVX2 rows read the class-0 splines of every column and keep
        // them only where the class is 0; the others must still be defined.
        if (ok) {
            std::memset(e->work1.get(), 0, e->outRow);
            std::memset(e->work2.get(), 0, e->outRow);
        }
    }
    if (filter) {
        e->ringRows = uint32_t(2 * e->ay + 1);
        alloc(e->ring, size_t(e->ringRows) * e->outRow);
        alloc(e->colMin, e->outRow);
        alloc(e->colMax, e->outRow);
        alloc(e->winMin, e->outRow);
        alloc(e->winMax, e->outRow);
        if (e->B == 3)
            alloc(e->flags, e->outRow);
    }
    alloc(e->out, e->outCap * e->outRow);
    if (!ok) {
        FreeUpScaleEngine(e);
        return -1;
    }
    std::memset(e->store.get() + 4 * e->inRow, 0, 32);
    MapColumns(W, W2, H2, reinterpret_cast<ColumnMap*>(e->mapBytes.get()));
    MapIntervals(W, W2, e->Map(), reinterpret_cast<uint32_t*>(e->intervalBytes.get()));
    for (uint32_t x = 0; x < W2; ++x)
        reinterpret_cast<uint32_t*>(e->mulBytes.get())[x] = e->Map()[x].mul;
    if (fastPlain || fastEdge)
        PrepareFastPlain(*e);
    e->fastPlain = fastPlain;
    if (fastEdge) {
        auto* r = reinterpret_cast<uint16_t*>(e->edgeR.get());
        auto* qR = reinterpret_cast<uint16_t*>(e->edgeQR.get());
        auto* qWr = reinterpret_cast<uint16_t*>(e->edgeQWr.get());
        uint8_t* E = e->edgeE.get();
        for (size_t j = 0; j < e->outRow; ++j) {
            const ColumnMap& m = e->Map()[j / size_t(e->B)];
            r[j] = uint16_t(m.r);
            qR[j] = uint16_t(m.qR);
            qWr[j] = uint16_t(m.qWr);
            E[j] = uint8_t(m.E);
        }
        e->edgeFast = EdgeFastTables{e->fastIdx.get(), reinterpret_cast<const uint32_t*>(e->fastBase.get()),
                                     reinterpret_cast<const uint32_t*>(e->fastMul.get()), r, qR, qWr,
                                     e->classBytes.get(), e->svBytes.get(), E, e->middle.get()};
        e->fastEdge = true;
    }
    if (edgeDirected) {
        if (!MakeEdgeTables(W2, H2, &e->tables)) {
            FreeUpScaleEngine(e);
            return -1;
        }
        e->tables.intervalStart = e->Intervals();
    }
    if (edgeDirected) {
        // Columns 0, 1, W - 2 and W - 1 start as class 1.
        std::memset(e->classes.get(), 1, std::min<uint32_t>(W, 2));
        std::memset(e->classes.get() + W - 2, 1, 2);
    }
    GetTables();
    *engine = e;
    return 0;
}

long long FeedUpScaleEngine(UpScaleEngine* e, const uint8_t* pixels, long long count, const uint8_t** out)
{
    if (!e || !pixels || !out || count <= 0 || count > e->maxFeed)
        return -2;
    const unsigned long long received = (unsigned long long)e->rowsIn * e->W + e->partial / size_t(e->B);
    if ((unsigned long long)count > (unsigned long long)e->W * e->H - received)
        return -2;
    e->emitted += e->outRows;
    e->outRows = 0;
    size_t bytes = size_t(count) * size_t(e->B);
    while (bytes > 0) {
        uint8_t* slot = e->store.get() + size_t(e->rowsIn & 3) * e->inRow;
        const size_t take = std::min(e->inRow - e->partial, bytes);
        std::memcpy(slot + e->partial, pixels, take);
        pixels += take;
        bytes -= take;
        e->partial += take;
        if (e->partial == e->inRow) {
            e->partial = 0;
            ++e->rowsIn;
            ProcessWindows(*e);
        }
    }
    *out = e->target ? e->target + e->emitted * e->outRow : e->out.get();
    return (long long)e->outRows * e->W2;
}

void SetUpScaleEngineOutput(UpScaleEngine* engine, uint8_t* target)
{
    if (engine)
        engine->target = target;
}

void FreeUpScaleEngine(UpScaleEngine* engine)
{
    if (!engine)
        return;
    FreeEdgeTables(&engine->tables);
    engine->~UpScaleEngine();
    bbPlatform::HeapFree(engine);
}

#if defined(BB_TEST_HOOKS)
void ForceSse2ForTests(bool force) { g_forceSse2 = force; }

void EngineFilterShape(const UpScaleEngine* engine, int* ax, int* ay, int* ringRows)
{
    *ax = engine->ax;
    *ay = engine->ay;
    *ringRows = int(engine->ringRows);
}
#endif

}  // namespace bbUpscale

// ------------------------------------------------------------ CreateUpScale

namespace bbTransformations {

namespace {

void Release(BitmapBuffer* image)
{
    if (image)
        bbPlatform::ReleaseImage(image);
}

}  // namespace

BitmapBuffer* CreateUpScale(const BitmapBuffer* source, uint32_t width, uint32_t height, progress_callback* progress,
                            bool edgeDirected, bool inMemory)
{
    if (!source)
        return nullptr;
    try {
        const ImageFormat format = source->Format();
        if (format != RGB && format != Gray) {
            ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
            return nullptr;
        }
        const uint32_t W = source->Width(), H = source->Height();
        if (W < 2 || H < 2 || width < 2 || height < 2) {
            ReportError("##err_image_too_small##", "Up-scaling needs at least 2 x 2 pixels in source and target.");
            return nullptr;
        }
        if (W > bbUpscale::kMaxSide || H > bbUpscale::kMaxSide || width > bbUpscale::kMaxSide ||
            height > bbUpscale::kMaxSide) {
            ReportError("##err_image_too_large##", nullptr);
            return nullptr;
        }
        const unsigned B = format == RGB ? 3 : 1;
        const size_t inRow = size_t(W) * B;
        // A host-made source may pad its rows; it must at least hold them.
        if (source->BytesPerRow() < inRow) {
            ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
            return nullptr;
        }

        // The resolution scales with the width; the product is unsigned
        // 32-bit on purpose, the quotient taken in floating point.
        const uint32_t scaled = width * uint32_t(source->Resolution());
        const int resolution = int(double(scaled) / double(W));
        BitmapBuffer* result =
            bbImage::NewImage(width, height, width * B, format, resolution, 0, nullptr, inMemory);
        if (!result)
            return nullptr;
        if (!bbImage::HasPixels(*result)) {
            Release(result);
            return nullptr;
        }

        const uint32_t band = std::min<uint32_t>(H, 128);
        bbUpscale::UpScaleEngine* engine = nullptr;
        const int code = bbUpscale::CreateUpScaleEngine(int(B * 8), W, H, width, height, edgeDirected,
                                                        (long long)band * W, &engine);
        if (code != 0) {
            ReportError(code == -1 ? "##err_no_memory##" : "##err_unknown##", nullptr);
            Release(result);
            return nullptr;
        }

        // Rows with padding are packed before they are fed.
        bbPlatform::HeapBytes packed;
        const size_t bpr = source->BytesPerRow();
        if (bpr != inRow) {
            packed = bbPlatform::AllocBytes(size_t(band) * inRow);
            if (!packed) {
                ReportError("##err_no_memory##", nullptr);
                bbUpscale::FreeUpScaleEngine(engine);
                Release(result);
                return nullptr;
            }
        }

        // An in-memory result is new and only this call holds it, so the
        // engine writes its rows straight into the pixels: the row lock
        // would copy each band out and back (and fault in a fresh block of
        // that size every time), and the engine's own buffer would add one
        // more copy. The result's rows are exactly W2 x B bytes long. The
        // direct rows leave the preview stale, as an unlock would.
        const bool direct = result->InMemory();
        if (direct)
            bbUpscale::SetUpScaleEngineOutput(engine, bbImage::DirectRows(*result));

        bool failed = false;
        uint32_t written = 0;
        unsigned bands = 0;
        for (uint32_t y = 0; y < H && !failed; y += band) {
            const uint32_t rows = std::min(band, H - y);
            const unsigned char* in = bbImage::LockRowsConst(*source, y, rows);
            if (!in) {
                failed = true;
                break;
            }
            const uint8_t* feed = in;
            if (packed) {
                for (uint32_t i = 0; i < rows; ++i)
                    std::memcpy(packed.get() + size_t(i) * inRow, in + size_t(i) * bpr, inRow);
                feed = packed.get();
            }
            const uint8_t* outPixels = nullptr;
            const long long done = bbUpscale::FeedUpScaleEngine(engine, feed, (long long)rows * W, &outPixels);
            bbPlatform::GlobalFree(const_cast<unsigned char*>(in));
            if (done < 0) {
                ReportError("##err_unknown##", nullptr);
                failed = true;
                break;
            }
            const uint32_t outRows = uint32_t(done / width);
            if (outRows > 0 && direct) {
                written += outRows;  // already in place
            } else if (outRows > 0) {
                unsigned char* dst = bbImage::LockRows(*result, written, outRows);
                if (!dst) {
                    failed = true;
                    break;
                }
                std::memcpy(dst, outPixels, size_t(outRows) * width * B);
                bbImage::UnlockRows(*result, dst);
                written += outRows;
            }
            ++bands;
            if (progress && bands % 2 == 0) {
                if (!bbProgress::ProgressStep(*progress, int(written * 100.0 / height)))
                    failed = true;
            }
        }
        bbUpscale::FreeUpScaleEngine(engine);
        if (failed) {
            Release(result);
            return nullptr;
        }
        return result;
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

}  // namespace bbTransformations
