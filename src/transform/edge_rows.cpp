// The edge-directed row interpolator of the up-scaling engine.
//
// For one output row it looks at the four source rows R0..R3 around the
// row's position, decides per source column which way the local structure
// runs, and interpolates along it: a cubic spline across an edge and a line
// along it (classes 0 and 1), or a line parallel to a diagonal (classes 2
// and 3). The classes and the class-0 horizontal splines depend on the
// source window and the output column only, never on ry, so they are made
// once per window (PrepareEdgeWindow) and reused by every output row that
// shares it; EdgeRow then does only the ry-dependent part.
//
// All arithmetic is signed 32-bit with truncating division and arithmetic
// right shifts; the sizes are bounded by kMaxSide so no product overflows
// (the largest, a difference of two clamped values times a position below
// 2 x W2, stays below 2^31).
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "transform/upscale_engine.h"

namespace bbUpscale {

namespace {

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// p + (q - p) n / d, the quotient truncated toward zero.
inline int Lerp(int p, int q, int n, int d) { return p + (q - p) * n / d; }

// The spline with the fraction already turned into E = n 128 / d, F = 128 - E
// and their cubes shifted by 7, which are the same for a whole row (SV) or
// a whole column (SH).
struct SplineWeights {
    int E, F, E3, F3;
};

inline SplineWeights WeightsFromE(int E)
{
    SplineWeights w;
    w.E = E;
    w.F = 128 - w.E;
    w.E3 = (w.E * w.E * w.E) >> 7;
    w.F3 = (w.F * w.F * w.F) >> 7;
    return w;
}

inline SplineWeights WeightsOf(int n, int d) { return WeightsFromE((n * 128) / d); }

inline int Spline(const SplineWeights& w, int p0, int p1, int p2, int p3)
{
    const int A = p0 - 2 * p1 + p2;
    const int D = p1 - 2 * p2 + p3;
    return p1 + (((p2 - p1) * w.E) >> 7) + ((w.F3 * A / 15) >> 14) - ((w.F * A / 15) >> 7) +
           ((w.E3 * D / 15) >> 14) - ((D * w.E / 15) >> 7);
}

inline int Abs(int v) { return v < 0 ? -v : v; }

// Classes of columns `first` .. W - 3 (and the fixed class 1 of columns 0,
// W - 2 and W - 1).
template <int B>
void Classify(uint32_t W, const uint8_t* R0, const uint8_t* R1, const uint8_t* R2, const uint8_t* R3,
              uint8_t* classes, uint32_t first = 1)
{
    // The middle byte decides for RGB (the only byte for Gray).
    constexpr int m = B / 2;
    auto at = [](const uint8_t* row, uint32_t c) { return int(row[size_t(c) * B + m]); };
    classes[0] = 1;
    classes[W - 1] = 1;
    classes[W - 2] = 1;
    for (uint32_t c = first; c + 3 <= W; ++c) {
        const int a0m = at(R0, c - 1), a0 = at(R0, c), a0p = at(R0, c + 1);
        const int a1m = at(R1, c - 1), a1 = at(R1, c), a1p = at(R1, c + 1);
        const int a2m = at(R2, c - 1), a2 = at(R2, c), a2p = at(R2, c + 1), a2pp = at(R2, c + 2);
        const int a3 = at(R3, c), a3p = at(R3, c + 1), a3pp = at(R3, c + 2);
        const int m1 = (Abs(a0 - a1p) + Abs(a2 - a3p) + Abs(a2p - a3pp) + Abs(a0m - a1) + 3 * Abs(a1 - a2p)) / 7;
        const int m2 = (Abs(a3p - a2pp) + Abs(a1 - a0p) + Abs(a3 - a2p) + Abs(a1m - a0) + 3 * Abs(a1p - a2)) / 7;
        const int mv = (Abs(a1p - a2p) + 2 * Abs(a1m - a0m) + Abs(a1p - a0p) + Abs(a1 - a2) + Abs(a1 - a0)) / 6;
        const int mh = (Abs(a0 - a0p) + Abs(a0 - a0m) + Abs(a1 - a1m) + Abs(a1 - a1p) + Abs(a2 - a2m) +
                        Abs(a2 - a2p)) / 6;
        uint8_t cls;
        if ((mh < m1 && mh < m2) || (mv < m1 && mv < m2))
            cls = mv >= mh ? 1 : 0;
        else
            cls = m1 >= m2 ? 3 : 2;
        // Columns W - 2 and W - 1 stay class 1 (the loop ends before them).
        classes[c] = cls;
    }
}

// The horizontal splines of R1 and R2 at output columns x0 .. x1 - 1 of
// class-0 intervals. Columns 0 and W - 2 are class 1, so c - 1 and c + 2
// below stay inside the row.
template <int B>
void ClassZeroSplines(const ColumnMap* map, uint32_t x0, uint32_t x1, const uint8_t* R1, const uint8_t* R2,
                      EdgeWindow* window)
{
    for (uint32_t x = x0; x < x1; ++x) {
        if (window->classes[map[x].c] != 0)
            continue;
        const size_t i = size_t(map[x].c) * B;
        const SplineWeights w = WeightsFromE(map[x].E);
        for (int ch = 0; ch < B; ++ch) {
            const size_t j = i + ch;
            window->splineR1[size_t(x) * B + ch] =
                uint8_t(Clamp255(Spline(w, R1[j - B], R1[j], R1[j + B], R1[j + 2 * B])));
            window->splineR2[size_t(x) * B + ch] =
                uint8_t(Clamp255(Spline(w, R2[j - B], R2[j], R2[j + B], R2[j + 2 * B])));
        }
    }
}

template <int B>
void Prepare(uint32_t W, uint32_t W2, const ColumnMap* map, const uint8_t* R0, const uint8_t* R1,
             const uint8_t* R2, const uint8_t* R3, EdgeWindow* window)
{
    (void)W;
    Classify<B>(W, R0, R1, R2, R3, window->classes);
    // Only class-0 intervals read the horizontal splines.
    ClassZeroSplines<B>(map, 0, W2, R1, R2, window);
}

// The line parallel to a diagonal through each pixel x0 .. x1 - 1 of one
// interval, for one choice of base corner K (its vertical neighbour KV and
// horizontal neighbour KH): f1 = lerp(K, KV, e, H2) and
// f2 = lerp(K, KH, b, W2) are where the line leaves the cell, the pixel is
// lerp(f1, f2, a, b); where b is 0 the pixel is `base` (R1 at K's column).
// `farSide` picks a = W2 - r (true) or a = r; the caller's row of the corner
// table gives b = a + bOffset and e = eBase + (a H2) / W2.
template <int B>
__attribute__((always_inline)) inline void DiagonalRun(const ColumnMap* map, uint32_t x0, uint32_t x1, const uint8_t* K, const uint8_t* KV,
                        const uint8_t* KH, const uint8_t* base, bool farSide, int bOffset, int eBase, int w2,
                        const EdgeTables& t, int shiftX, int shiftY, uint8_t* out)
{
    bool flat = true;
    for (int ch = 0; ch < B; ++ch)
        flat = flat && K[ch] == KV[ch] && K[ch] == KH[ch];
    if (flat) {
        // Every lerp between equal ends gives that value, and the b = 0
        // case's R1 corner is K or KV, so the whole run is K.
        for (uint32_t x = x0; x < x1; ++x)
            for (int ch = 0; ch < B; ++ch)
                out[size_t(x) * B + ch] = K[ch];
        return;
    }
    for (uint32_t x = x0; x < x1; ++x) {
        const ColumnMap& m = map[x];
        const int a = farSide ? w2 - m.r : m.r;
        const int b = a + bOffset;
        const int e = eBase + (farSide ? m.qWr : m.qR);
        uint8_t* px = out + size_t(x) * B;
        if (b <= 0) {
            for (int ch = 0; ch < B; ++ch)
                px[ch] = base[ch];
            continue;
        }
        // e stays within 0 .. 2 H2, b within 0 .. 2 W2 and a within
        // 0 .. W2 for every class and corner (each is a position inside the
        // cell plus at most one cell), which the tables cover.
        const uint32_t fe = t.factorE[e], fb = t.factorB[b];
        const uint64_t rb = t.reciprocalB[b];
        const int shiftB = t.shiftB;
        for (int ch = 0; ch < B; ++ch) {
            const int f1 = Clamp255(LerpBy(K[ch], KV[ch], fe, shiftY));
            const int f2 = Clamp255(LerpBy(K[ch], KH[ch], fb, shiftX));
            const int diff = f2 - f1;
            // a <= b in every row of the corner table, so the quotient is
            // at most 255 and n x rb < 2^(shiftB + 8) + n stays below 2^64.
            const uint64_t n = uint64_t(diff < 0 ? -diff : diff) * uint64_t(a);
            const int step = int((n * rb) >> shiftB);
            px[ch] = uint8_t(Clamp255(diff < 0 ? f1 - step : f1 + step));
        }
    }
}

// What every interval of one output row shares: the window, the tables and
// the row constants of the diagonal lines.
struct RowContext {
    const ColumnMap* map;
    const uint8_t* R1;
    const uint8_t* R2;
    const EdgeWindow* window;
    const EdgeTables* t;
    int w2, h2;
    int32_t ry;
    int64_t ryW;       // ry W2
    int32_t ryWdivH;   // (ry W2) / H2
    int64_t restW;     // (H2 - ry) W2
    uint32_t fy;       // Fraction32(ry, H2)
    int shiftX, shiftY;
};

RowContext MakeRowContext(uint32_t W2, uint32_t H2, const ColumnMap* map, const uint8_t* R1, const uint8_t* R2,
                          const EdgeWindow& window, int32_t ry)
{
    RowContext k;
    k.map = map;
    k.R1 = R1;
    k.R2 = R2;
    k.window = &window;
    k.t = window.tables;
    k.w2 = int(W2);
    k.h2 = int(H2);
    k.ry = ry;
    k.ryW = int64_t(ry) * k.w2;
    k.ryWdivH = int32_t(k.ryW / k.h2);
    k.restW = int64_t(k.h2 - ry) * k.w2;
    k.fy = Fraction32(ry, H2);
    k.shiftY = LerpShift(H2);
    k.shiftX = LerpShift(W2);
    return k;
}

// Output columns x0 .. x1 - 1, all inside source interval c, whose class
// holds for all of them; inside it r, and with it every condition below,
// grows with x. `sv` holds the clamped vertical splines of the row (ints
// for the scalar row, bytes for the AVX2 row's fallback).
template <int B, typename Sv>
void IntervalColumns(const RowContext& k, uint32_t c, uint32_t x0, uint32_t x1, const Sv* sv, uint8_t* out)
{
    const ColumnMap* map = k.map;
    const int w2 = k.w2, h2 = k.h2, ry = k.ry;
    const size_t ci = size_t(c) * B, cn = ci + B;
    const uint8_t *R1 = k.R1, *R2 = k.R2;
    switch (k.window->classes[c]) {
    case 1:
        for (uint32_t x = x0; x < x1; ++x) {
            for (int ch = 0; ch < B; ++ch)
                out[size_t(x) * B + ch] = uint8_t(LerpBy32(sv[ci + ch], sv[cn + ch], map[x].mul));
        }
        break;
    case 0:
        for (size_t i = size_t(x0) * B; i < size_t(x1) * B; ++i)
            out[i] = uint8_t(LerpBy32(k.window->splineR1[i], k.window->splineR2[i], k.fy));
        break;
    case 2: {
        // ry W2 < r H2: from TR (to BR and TL); otherwise from BL (to TL and BR).
        uint32_t split = x0;
        while (split < x1 && !(k.ryW < map[split].rH))
            ++split;
        DiagonalRun<B>(map, x0, split, R2 + ci, R1 + ci, R2 + cn, R1 + ci, false, -k.ryWdivH + w2, -ry + h2, w2,
                       *k.t, k.shiftX, k.shiftY, out);
        DiagonalRun<B>(map, split, x1, R1 + cn, R2 + cn, R1 + ci, R1 + cn, true, k.ryWdivH, ry, w2, *k.t, k.shiftX,
                       k.shiftY, out);
        break;
    }
    default: {
        // r H2 < (H2 - ry) W2: from TL (to BL and TR); otherwise from BR (to TR and BL).
        uint32_t split = x0;
        while (split < x1 && map[split].rH < k.restW)
            ++split;
        DiagonalRun<B>(map, x0, split, R1 + ci, R2 + ci, R1 + cn, R1 + ci, false, k.ryWdivH, ry, w2, *k.t, k.shiftX,
                       k.shiftY, out);
        DiagonalRun<B>(map, split, x1, R2 + cn, R1 + cn, R2 + ci, R1 + cn, true, w2 - k.ryWdivH, -ry + h2, w2, *k.t,
                       k.shiftX, k.shiftY, out);
        break;
    }
    }
}

template <int B>
void Row(uint32_t W, uint32_t W2, uint32_t H2, const ColumnMap* map, const uint8_t* R0, const uint8_t* R1,
         const uint8_t* R2, const uint8_t* R3, const EdgeWindow& window, int32_t ry, int32_t* sv, uint8_t* out)
{
    const uint8_t* classes = window.classes;
    const uint32_t* start = window.tables->intervalStart;

    // Vertical splines of every column that a class-1 interval reads
    // (its own column and the next).
    const SplineWeights wv = WeightsOf(ry, int(H2));
    for (uint32_t c = 0; c < W; ++c) {
        const bool needed = classes[c] == 1 || (c > 0 && classes[c - 1] == 1);
        if (!needed)
            continue;
        for (int ch = 0; ch < B; ++ch) {
            const size_t i = size_t(c) * B + ch;
            sv[i] = Clamp255(Spline(wv, R0[i], R1[i], R2[i], R3[i]));
        }
    }

    // One source interval at a time: its class holds for all its output
    // columns.
    const RowContext k = MakeRowContext(W2, H2, map, R1, R2, window, ry);
    for (uint32_t c = 0; c + 1 < W; ++c) {
        if (start[c] < start[c + 1])
            IntervalColumns<B>(k, c, start[c], start[c + 1], sv, out);
    }
}

}  // namespace

bool MakeEdgeTables(uint32_t W2, uint32_t H2, EdgeTables* t)
{
    const size_t ne = 2 * size_t(H2) + 1, nb = 2 * size_t(W2) + 1;
    t->factorE = static_cast<uint32_t*>(bbPlatform::HeapAlloc(ne * sizeof(uint32_t)));
    t->factorB = static_cast<uint32_t*>(bbPlatform::HeapAlloc(nb * sizeof(uint32_t)));
    t->reciprocalB = static_cast<uint64_t*>(bbPlatform::HeapAlloc(nb * sizeof(uint64_t)));
    if (!t->factorE || !t->factorB || !t->reciprocalB) {
        FreeEdgeTables(t);
        return false;
    }
    for (size_t e = 0; e < ne; ++e)
        t->factorE[e] = LerpFactor(int64_t(e), H2);
    for (size_t b = 0; b < nb; ++b)
        t->factorB[b] = LerpFactor(int64_t(b), W2);
    const unsigned __int128 limit = (unsigned __int128)(255 * (nb - 1)) * (nb - 1);
    int s = 0;
    while (((unsigned __int128)1 << s) <= limit)
        ++s;
    t->shiftB = s;
    t->reciprocalB[0] = 0;
    for (size_t b = 1; b < nb; ++b)
        t->reciprocalB[b] = uint64_t((((unsigned __int128)1 << s) + b - 1) / b);
    return true;
}

void FreeEdgeTables(EdgeTables* t)
{
    bbPlatform::HeapFree(t->factorE);
    bbPlatform::HeapFree(t->factorB);
    bbPlatform::HeapFree(t->reciprocalB);
    t->factorE = t->factorB = nullptr;
    t->reciprocalB = nullptr;
}

int SplineS(int p0, int p1, int p2, int p3, int n, int d) { return Spline(WeightsOf(n, d), p0, p1, p2, p3); }

void ClassifyColumns(int B, uint32_t W, const uint8_t* R0, const uint8_t* R1, const uint8_t* R2,
                     const uint8_t* R3, uint8_t* classes)
{
    if (B == 3)
        Classify<3>(W, R0, R1, R2, R3, classes);
    else
        Classify<1>(W, R0, R1, R2, R3, classes);
}

void PrepareEdgeWindow(int B, uint32_t W, uint32_t W2, const ColumnMap* map, const uint8_t* R0,
                       const uint8_t* R1, const uint8_t* R2, const uint8_t* R3, EdgeWindow* window)
{
    if (B == 3)
        Prepare<3>(W, W2, map, R0, R1, R2, R3, window);
    else
        Prepare<1>(W, W2, map, R0, R1, R2, R3, window);
}

void EdgeRow(int B, uint32_t W, uint32_t W2, uint32_t H2, const ColumnMap* map, const uint8_t* R0,
             const uint8_t* R1, const uint8_t* R2, const uint8_t* R3, const EdgeWindow& window, int32_t ry,
             int32_t* scratch, uint8_t* out)
{
    if (B == 3)
        Row<3>(W, W2, H2, map, R0, R1, R2, R3, window, ry, scratch, out);
    else
        Row<1>(W, W2, H2, map, R0, R1, R2, R3, window, ry, scratch, out);
}

// ------------------------------------------------------------------ AVX2

void ExpandClasses(int B, uint32_t W, const uint8_t* classes, uint8_t* classBytes)
{
    if (B == 1) {
        std::memcpy(classBytes, classes, W);
        return;
    }
    for (uint32_t c = 0; c < W; ++c)
        for (int ch = 0; ch < B; ++ch)
            classBytes[size_t(c) * B + ch] = classes[c];
}

namespace {

__attribute__((target("avx2"))) inline __m256i Widen(__m128i bytes, int half)
{
    return _mm256_cvtepu8_epi32(half ? _mm_srli_si128(bytes, 8) : bytes);
}

__attribute__((target("avx2"))) inline __m256i Clamp255x8(__m256i v)
{
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// p + (q - p) f / 2^24 truncated toward zero, as magnitude and sign.
__attribute__((target("avx2"))) inline __m256i LerpFrac24(__m256i p, __m256i q, __m256i f)
{
    const __m256i d = _mm256_sub_epi32(q, p);
    const __m256i sign = _mm256_srai_epi32(d, 31);
    const __m256i step = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_abs_epi32(d), f), 24);
    return _mm256_add_epi32(p, _mm256_sub_epi32(_mm256_xor_si256(step, sign), sign));
}

// n / d truncated toward zero for |n| < 2^24 and 0 < d < 2^24: the
// correctly rounded single-precision quotient lies within n / d 2^-24 of
// n / d, nearer than 1 / d, so it never crosses the integer that the true
// quotient does not reach.
__attribute__((target("avx2"))) inline __m256i DivExact(__m256i n, __m256 d)
{
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(n), d));
}

// lerp(p, q, n, d) = p + (q - p) n / d for 0 <= n and |q - p| n < 2^24.
__attribute__((target("avx2"))) inline __m256i LerpDiv(__m256i p, __m256i q, __m256i n, __m256 d)
{
    const __m256i diff = _mm256_sub_epi32(q, p);
    const __m256i sign = _mm256_srai_epi32(diff, 31);
    const __m256i step = DivExact(_mm256_mullo_epi32(_mm256_abs_epi32(diff), n), d);
    return _mm256_add_epi32(p, _mm256_sub_epi32(_mm256_xor_si256(step, sign), sign));
}

// A divisor that stays the same for a whole row: d as an integer, d - 1,
// and 1 / d rounded to single precision.
struct ConstantDivisor {
    __m256i d, dMinus1;
    __m256 inverse;
};

__attribute__((target("avx2"))) inline ConstantDivisor MakeDivisor(uint32_t d)
{
    return ConstantDivisor{_mm256_set1_epi32(int32_t(d)), _mm256_set1_epi32(int32_t(d) - 1),
                           _mm256_set1_ps(1.0f / float(d))};
}

// n / d truncated for 0 <= n < 2^24 and d >= 2 without a division: n times
// the rounded 1 / d is off from n / d by less than n / d 2^-23 < 2 / d <= 1,
// so its integer part is the quotient or one of its neighbours, and one
// step each way on the remainder n - q d settles it.
__attribute__((target("avx2"))) inline __m256i DivByConstant(__m256i n, const ConstantDivisor& d)
{
    __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(n), d.inverse));
    const __m256i rem = _mm256_sub_epi32(n, _mm256_mullo_epi32(q, d.d));
    q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(rem, d.dMinus1));            // rem >= d: one more
    return _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_setzero_si256(), rem));  // rem < 0: one less
}

// lerp(p, q, n, d) with a row-constant d, for 0 <= n and |q - p| n < 2^24.
__attribute__((target("avx2"))) inline __m256i LerpByConstant(__m256i p, __m256i q, __m256i n,
                                                            const ConstantDivisor& d)
{
    const __m256i diff = _mm256_sub_epi32(q, p);
    const __m256i sign = _mm256_srai_epi32(diff, 31);
    const __m256i step = DivByConstant(_mm256_mullo_epi32(_mm256_abs_epi32(diff), n), d);
    return _mm256_add_epi32(p, _mm256_sub_epi32(_mm256_xor_si256(step, sign), sign));
}

// The spline of eight values with the row's weights (every quotient by 15
// has a numerator below 2^24 in magnitude: F^3 / 128 x 510 < 2^23).
struct SplineWeights8 {
    __m256i E, F, E3, F3;
};

__attribute__((target("avx2"))) inline SplineWeights8 Broadcast(const SplineWeights& w)
{
    return SplineWeights8{_mm256_set1_epi32(w.E), _mm256_set1_epi32(w.F), _mm256_set1_epi32(w.E3),
                          _mm256_set1_epi32(w.F3)};
}

// WeightsFromE of eight fractions E (0 .. 127: the cubes stay below 2^21).
__attribute__((target("avx2"))) inline SplineWeights8 WeightsFromE8(__m256i E)
{
    const __m256i F = _mm256_sub_epi32(_mm256_set1_epi32(128), E);
    return SplineWeights8{E, F, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_mullo_epi32(E, E), E), 7),
                          _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_mullo_epi32(F, F), F), 7)};
}

__attribute__((target("avx2"))) inline __m256i Spline8(const SplineWeights8& w, __m256i p0, __m256i p1, __m256i p2,
                                                     __m256i p3)
{
    const __m256 fifteen = _mm256_set1_ps(15.0f);
    const __m256i E = w.E, F = w.F, E3 = w.E3, F3 = w.F3;
    const __m256i A = _mm256_add_epi32(_mm256_sub_epi32(p0, _mm256_add_epi32(p1, p1)), p2);
    const __m256i D = _mm256_add_epi32(_mm256_sub_epi32(p1, _mm256_add_epi32(p2, p2)), p3);
    __m256i s = _mm256_add_epi32(p1, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(p2, p1), E), 7));
    s = _mm256_add_epi32(s, _mm256_srai_epi32(DivExact(_mm256_mullo_epi32(F3, A), fifteen), 14));
    s = _mm256_sub_epi32(s, _mm256_srai_epi32(DivExact(_mm256_mullo_epi32(F, A), fifteen), 7));
    s = _mm256_add_epi32(s, _mm256_srai_epi32(DivExact(_mm256_mullo_epi32(E3, D), fifteen), 14));
    s = _mm256_sub_epi32(s, _mm256_srai_epi32(DivExact(_mm256_mullo_epi32(D, E), fifteen), 7));
    return s;
}

__attribute__((target("avx2"))) inline __m256i Load8Bytes(const uint8_t* p)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The clamped vertical splines of every source byte of the row.
__attribute__((target("avx2"))) void VerticalSplinesAvx2(size_t n, const SplineWeights& w, const uint8_t* R0,
                                                        const uint8_t* R1, const uint8_t* R2, const uint8_t* R3,
                                                        uint8_t* sv)
{
    const SplineWeights8 w8 = Broadcast(w);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i s = Clamp255x8(Spline8(w8, Load8Bytes(R0 + i), Load8Bytes(R1 + i), Load8Bytes(R2 + i),
                                             Load8Bytes(R3 + i)));
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(sv + i), _mm_packus_epi16(words, words));
    }
    for (; i < n; ++i)
        sv[i] = uint8_t(Clamp255(Spline(w, R0[i], R1[i], R2[i], R3[i])));
}

// Eight bytes of the diagonal classes. Per byte the class (2 or 3) and the
// side of the cell's diagonal the pixel is on ("near": the base corner is
// on the top row) pick the row of the corner table:
//   class 2 near: K TR, a = W2 - r      class 2 far: K BL, a = r
//   class 3 near: K TL, a = r           class 3 far: K BR, a = W2 - r
// so K is on the right (a = W2 - r, e from (W2 - r) H2 / W2) exactly when
// the class is 2 and the side near or the class 3 and the side far; on the
// near side b = a + (ry W2) / H2 and e = ry + ..., on the far side
// b = a + W2 - (ry W2) / H2 and e = H2 - ry + ...; KV is K's vertical and
// KH its horizontal neighbour.
struct DiagonalConstants {
    __m256i w2, ryWdivH, restWdivHUp, farB, nearE, farE, one;
    ConstantDivisor byW2, byH2;
};

__attribute__((target("avx2"))) inline __m256i Diagonal8(const DiagonalConstants& k, __m256i cls, __m256i tl,
                                                       __m256i tr, __m256i bl, __m256i br, __m256i r,
                                                       __m256i qR, __m256i qWr)
{
    const __m256i is2 = _mm256_cmpeq_epi32(cls, _mm256_set1_epi32(2));
    // For a whole number r, ry W2 < r H2 holds exactly when r exceeds
    // (ry W2) / H2 truncated, and r H2 < (H2 - ry) W2 exactly when r is
    // below (H2 - ry) W2 / H2 rounded up: no product per byte.
    const __m256i near2 = _mm256_cmpgt_epi32(r, k.ryWdivH);
    const __m256i near3 = _mm256_cmpgt_epi32(k.restWdivHUp, r);
    const __m256i near = _mm256_blendv_epi8(near3, near2, is2);
    const __m256i right = _mm256_cmpeq_epi32(is2, near);
    const __m256i a = _mm256_blendv_epi8(r, _mm256_sub_epi32(k.w2, r), right);
    const __m256i b = _mm256_add_epi32(a, _mm256_blendv_epi8(k.farB, k.ryWdivH, near));
    const __m256i e = _mm256_add_epi32(_mm256_blendv_epi8(qR, qWr, right), _mm256_blendv_epi8(k.farE, k.nearE, near));
    const __m256i kTop = _mm256_blendv_epi8(tl, tr, right), kBottom = _mm256_blendv_epi8(bl, br, right);
    const __m256i hTop = _mm256_blendv_epi8(tr, tl, right), hBottom = _mm256_blendv_epi8(br, bl, right);
    const __m256i K = _mm256_blendv_epi8(kBottom, kTop, near);
    const __m256i KV = _mm256_blendv_epi8(kTop, kBottom, near);
    const __m256i KH = _mm256_blendv_epi8(hBottom, hTop, near);
    // e <= 2 H2 and b <= 2 W2, so the products stay below 255 x 2^16.
    const __m256i f1 = Clamp255x8(LerpByConstant(K, KV, e, k.byH2));
    const __m256i f2 = Clamp255x8(LerpByConstant(K, KH, b, k.byW2));
    // a <= b, so the last lerp stays between f1 and f2; where b is 0 (class
    // 3 near at r = 0 in row 0 of the window) the pixel is R1 at K's column.
    const __m256i noLine = _mm256_cmpgt_epi32(k.one, b);
    const __m256 bf = _mm256_cvtepi32_ps(_mm256_max_epi32(b, k.one));
    const __m256i line = LerpDiv(f1, f2, a, bf);
    return _mm256_blendv_epi8(line, kTop, noLine);
}

// The 16 bytes that the block's shuffle index picks from the 16 at p.
__attribute__((target("avx2"))) inline __m128i Gather16(const uint8_t* p, __m128i index)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), index);
}

// Eight 16-bit table entries as 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i Widen16(const uint16_t* p)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <typename T>
__attribute__((target("avx2"))) inline __m256i Load8(const T* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline __m256i AbsDiff16(const uint8_t* p, const uint8_t* q)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return _mm256_cvtepu8_epi16(_mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)));
}

// Classes of columns 1 .. (16-column blocks before W - 2) from the
// deciding bytes g0 .. g3 of the window's rows, in 16-bit lanes (every sum
// stays below 7 x 255); returns the first column not done. The quotients
// by 7 and 6 are (sum x 37450) >> 18 and (sum x 43691) >> 18, exact for
// sums below 43690 and 131072.
__attribute__((target("avx2"))) uint32_t ClassifyAvx2(uint32_t W, const uint8_t* g0, const uint8_t* g1,
                                                      const uint8_t* g2, const uint8_t* g3, uint8_t* classes)
{
    const __m256i by7 = _mm256_set1_epi16(short(37450)), by6 = _mm256_set1_epi16(short(43691 - 65536));
    const __m256i one = _mm256_set1_epi16(1), three = _mm256_set1_epi16(3);
    uint32_t c = 1;
    // The loads reach column c + 17, inside the row while c + 16 <= W - 2.
    for (; c + 16 <= W - 2; c += 16) {
        const uint8_t *r0 = g0 + c, *r1 = g1 + c, *r2 = g2 + c, *r3 = g3 + c;
        const __m256i d12 = AbsDiff16(r1, r2 + 1), d21 = AbsDiff16(r1 + 1, r2);
        __m256i m1 = _mm256_add_epi16(_mm256_add_epi16(AbsDiff16(r0, r1 + 1), AbsDiff16(r2, r3 + 1)),
                                      _mm256_add_epi16(AbsDiff16(r2 + 1, r3 + 2), AbsDiff16(r0 - 1, r1)));
        m1 = _mm256_add_epi16(m1, _mm256_mullo_epi16(d12, three));
        __m256i m2 = _mm256_add_epi16(_mm256_add_epi16(AbsDiff16(r3 + 1, r2 + 2), AbsDiff16(r1, r0 + 1)),
                                      _mm256_add_epi16(AbsDiff16(r3, r2 + 1), AbsDiff16(r1 - 1, r0)));
        m2 = _mm256_add_epi16(m2, _mm256_mullo_epi16(d21, three));
        const __m256i dv = AbsDiff16(r1 - 1, r0 - 1);
        __m256i mv = _mm256_add_epi16(_mm256_add_epi16(AbsDiff16(r1 + 1, r2 + 1), _mm256_add_epi16(dv, dv)),
                                      _mm256_add_epi16(AbsDiff16(r1 + 1, r0 + 1), AbsDiff16(r1, r2)));
        mv = _mm256_add_epi16(mv, AbsDiff16(r1, r0));
        __m256i mh = _mm256_add_epi16(_mm256_add_epi16(AbsDiff16(r0, r0 + 1), AbsDiff16(r0, r0 - 1)),
                                      _mm256_add_epi16(AbsDiff16(r1, r1 - 1), AbsDiff16(r1, r1 + 1)));
        mh = _mm256_add_epi16(mh, _mm256_add_epi16(AbsDiff16(r2, r2 - 1), AbsDiff16(r2, r2 + 1)));
        m1 = _mm256_srli_epi16(_mm256_mulhi_epu16(m1, by7), 2);
        m2 = _mm256_srli_epi16(_mm256_mulhi_epu16(m2, by7), 2);
        mv = _mm256_srli_epi16(_mm256_mulhi_epu16(mv, by6), 2);
        mh = _mm256_srli_epi16(_mm256_mulhi_epu16(mh, by6), 2);
        const __m256i structured =
            _mm256_or_si256(_mm256_and_si256(_mm256_cmpgt_epi16(m1, mh), _mm256_cmpgt_epi16(m2, mh)),
                            _mm256_and_si256(_mm256_cmpgt_epi16(m1, mv), _mm256_cmpgt_epi16(m2, mv)));
        // Structured: 1 when mv >= mh, else 0. Diagonal: 3 when m1 >= m2, else 2.
        const __m256i straight = _mm256_andnot_si256(_mm256_cmpgt_epi16(mh, mv), one);
        const __m256i diagonal = _mm256_sub_epi16(three, _mm256_and_si256(_mm256_cmpgt_epi16(m2, m1), one));
        const __m256i cls = _mm256_blendv_epi8(diagonal, straight, structured);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(cls), _mm256_extracti128_si256(cls, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(classes + c), bytes);
    }
    return c;
}

// The class-0 splines of one 16-byte block on row R (its block shuffle
// reaches the bytes one pixel left and two right of each source byte), for
// the halves (8 bytes) that `halves` marks (bit 0 the first); the other
// half gets values that no row reads.
__attribute__((target("avx2"))) inline void BlockSplines(const uint8_t* R, uint32_t base, int B, __m128i ix,
                                                         const SplineWeights8* w, int halves, uint8_t* out)
{
    const __m128i q0 = Gather16(R + base - B, ix), q1 = Gather16(R + base, ix);
    const __m128i q2 = Gather16(R + base + B, ix), q3 = Gather16(R + base + 2 * B, ix);
    __m256i res[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int h = 0; h < 2; ++h) {
        if (halves & (1 << h))
            res[h] = Clamp255x8(Spline8(w[h], Widen(q0, h), Widen(q1, h), Widen(q2, h), Widen(q3, h)));
    }
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(res[0], res[1]), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
}

}  // namespace

__attribute__((target("avx2"))) void PrepareEdgeWindowAvx2(int B, uint32_t W, uint32_t W2, const ColumnMap* map,
                                                           const uint8_t* R0, const uint8_t* R1,
                                                           const uint8_t* R2, const uint8_t* R3,
                                                           EdgeWindow* window, const EdgeFastTables& fast)
{
    uint8_t* classes = window->classes;
    if (B == 3) {
        // The middle bytes decide; gather them into rows of their own.
        uint8_t* g[4] = {fast.middle, fast.middle + W, fast.middle + 2 * size_t(W), fast.middle + 3 * size_t(W)};
        const uint8_t* rows[4] = {R0, R1, R2, R3};
        for (int k = 0; k < 4; ++k)
            for (uint32_t c = 0; c < W; ++c)
                g[k][c] = rows[k][3 * size_t(c) + 1];
        Classify<1>(W, g[0], g[1], g[2], g[3], classes, ClassifyAvx2(W, g[0], g[1], g[2], g[3], classes));
    } else {
        Classify<1>(W, R0, R1, R2, R3, classes, ClassifyAvx2(W, R0, R1, R2, R3, classes));
    }
    ExpandClasses(B, W, classes, fast.classBytes);

    // The class-0 splines of every block holding a class-0 byte; the other
    // bytes of such a block get values that no row reads.
    const size_t n = size_t(W2) * B;
    const __m128i zero8 = _mm_setzero_si128();
    for (size_t j0 = 0, blk = 0; j0 < n; j0 += 16, ++blk) {
        const uint32_t base = fast.base[blk];
        if (base == kNoBlock || base < uint32_t(B)) {
            const uint32_t x0 = uint32_t(j0 / B), x1 = uint32_t(std::min(n, j0 + 16) + B - 1) / B;
            if (B == 3)
                ClassZeroSplines<3>(map, x0, x1, R1, R2, window);
            else
                ClassZeroSplines<1>(map, x0, x1, R1, R2, window);
            continue;
        }
        const __m128i ix = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fast.idx + j0));
        const int zeros = _mm_movemask_epi8(_mm_cmpeq_epi8(Gather16(fast.classBytes + base, ix), zero8));
        if (zeros == 0)
            continue;
        const int halves = ((zeros & 0xFF) ? 1 : 0) | ((zeros & 0xFF00) ? 2 : 0);
        const __m128i E = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fast.E + j0));
        const SplineWeights8 w[2] = {WeightsFromE8(Widen(E, 0)), WeightsFromE8(Widen(E, 1))};
        BlockSplines(R1, base, B, ix, w, halves, window->splineR1 + j0);
        BlockSplines(R2, base, B, ix, w, halves, window->splineR2 + j0);
    }
}

__attribute__((target("avx2"))) void EdgeRowAvx2(int B, uint32_t W, uint32_t W2, uint32_t H2, const ColumnMap* map,
                                                 const uint8_t* R0, const uint8_t* R1, const uint8_t* R2,
                                                 const uint8_t* R3, const EdgeWindow& window,
                                                 const EdgeFastTables& fast, int32_t ry, uint8_t* out)
{
    const size_t inRow = size_t(W) * B, n = size_t(W2) * B;
    const SplineWeights wv = WeightsOf(ry, int(H2));
    uint8_t* sv = fast.sv;
    VerticalSplinesAvx2(inRow, wv, R0, R1, R2, R3, sv);

    const RowContext rc = MakeRowContext(W2, H2, map, R1, R2, window, ry);
    DiagonalConstants k;
    k.w2 = _mm256_set1_epi32(int32_t(W2));
    k.restWdivHUp = _mm256_set1_epi32(int32_t((rc.restW + H2 - 1) / H2));
    k.ryWdivH = _mm256_set1_epi32(rc.ryWdivH);
    k.farB = _mm256_set1_epi32(int32_t(W2) - rc.ryWdivH);
    k.nearE = _mm256_set1_epi32(ry);
    k.farE = _mm256_set1_epi32(int32_t(H2) - ry);
    k.one = _mm256_set1_epi32(1);
    k.byW2 = MakeDivisor(W2);
    k.byH2 = MakeDivisor(H2);
    const __m256i fy = _mm256_set1_epi32(int32_t(((uint64_t(ry) << 24) + H2 - 1) / H2));
    const __m128i one8 = _mm_set1_epi8(1), zero8 = _mm_setzero_si128();

    for (size_t j0 = 0, blk = 0; j0 < n; j0 += 16, ++blk) {
        const uint32_t base = fast.base[blk];
        if (base == kNoBlock) {
            // Whole pixels covering the block, scalar; bytes of the
            // neighbouring blocks get the same values they get there.
            const uint32_t x0 = uint32_t(j0 / B), x1 = uint32_t(std::min(n, j0 + 16) + B - 1) / B;
            for (uint32_t x = x0; x < x1; ++x) {
                if (B == 3)
                    IntervalColumns<3>(rc, uint32_t(map[x].c), x, x + 1, sv, out);
                else
                    IntervalColumns<1>(rc, uint32_t(map[x].c), x, x + 1, sv, out);
            }
            continue;
        }
        const __m128i ix = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fast.idx + j0));
        const __m128i cls = Gather16(fast.classBytes + base, ix);
        const int mask1 = _mm_movemask_epi8(_mm_cmpeq_epi8(cls, one8));
        const int mask0 = _mm_movemask_epi8(_mm_cmpeq_epi8(cls, zero8));
        const bool diagonal = (mask1 | mask0) != 0xFFFF;
        __m128i s0 = zero8, s1 = zero8, tl = zero8, tr = zero8, bl = zero8, br = zero8, h1 = zero8, h2 = zero8;
        if (mask1) {
            s0 = Gather16(sv + base, ix);
            s1 = Gather16(sv + base + B, ix);
        }
        if (mask0) {
            h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window.splineR1 + j0));
            h2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window.splineR2 + j0));
        }
        if (diagonal) {
            tl = Gather16(R1 + base, ix);
            tr = Gather16(R1 + base + B, ix);
            bl = Gather16(R2 + base, ix);
            br = Gather16(R2 + base + B, ix);
        }
        __m256i res[2];
        for (int h = 0; h < 2; ++h) {
            const size_t j = j0 + 8 * size_t(h);
            const __m256i c = Widen(cls, h);
            __m256i v = _mm256_setzero_si256();
            // Each half computes only the classes it holds.
            const int half1 = (mask1 >> (8 * h)) & 0xFF, half0 = (mask0 >> (8 * h)) & 0xFF;
            if (diagonal && (half1 | half0) != 0xFF) {
                v = Diagonal8(k, c, Widen(tl, h), Widen(tr, h), Widen(bl, h), Widen(br, h), Widen16(fast.r + j),
                              Widen16(fast.qR + j), Widen16(fast.qWr + j));
            }
            if (half1) {
                const __m256i f = Load8(fast.mul + j);
                v = _mm256_blendv_epi8(v, LerpFrac24(Widen(s0, h), Widen(s1, h), f),
                                       _mm256_cmpeq_epi32(c, _mm256_set1_epi32(1)));
            }
            if (half0)
                v = _mm256_blendv_epi8(v, LerpFrac24(Widen(h1, h), Widen(h2, h), fy),
                                       _mm256_cmpeq_epi32(c, _mm256_setzero_si256()));
            res[h] = v;
        }
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(res[0], res[1]), 0xD8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j0), bytes);
    }
}

}  // namespace bbUpscale
