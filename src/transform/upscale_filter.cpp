// The local-contrast filter of the up-scaling engine: each output row,
// once the rows ay below it exist, is pushed towards the ends of its
// window's range by the S-curve.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "transform/upscale_internal.h"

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

// ---- the contrast filter ----
//
// Baseline x86-64 SSE2 (no dispatch needed): unsigned byte minimum and
// maximum over 16 bytes at a time. Every vector path has a scalar tail and
// gives exactly the bytes of the scalar formula.


inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Column-wise minimum and maximum over `count` rows (255 and 0 for none).
size_t ColumnMinMaxAvx2(const uint8_t* const* rows, int count, size_t n, uint8_t* __restrict lo,
                        uint8_t* __restrict hi);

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

}  // namespace

const uint8_t* SCurve() { return GetTables().curve; }

void PrepareFilterTables() { GetTables(); }

void FilterAndEmit(UpScaleEngine& e, uint32_t k)
{
    if (e.B == 3)
        FilterRow<3>(e, k);
    else
        FilterRow<1>(e, k);
    EmitRow(e, e.RingRow(k));
    e.nextFiltered = k + 1;
}

}  // namespace bbUpscale
