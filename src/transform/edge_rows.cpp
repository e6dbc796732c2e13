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
#include <cstdlib>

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

template <int B>
void Classify(uint32_t W, const uint8_t* R0, const uint8_t* R1, const uint8_t* R2, const uint8_t* R3,
              uint8_t* classes)
{
    // The middle byte decides for RGB (the only byte for Gray).
    constexpr int m = B / 2;
    auto at = [](const uint8_t* row, uint32_t c) { return int(row[size_t(c) * B + m]); };
    classes[0] = 1;
    classes[W - 1] = 1;
    classes[W - 2] = 1;
    for (uint32_t c = 1; c + 3 <= W; ++c) {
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

template <int B>
void Prepare(uint32_t W, uint32_t W2, const ColumnMap* map, const uint8_t* R0, const uint8_t* R1,
             const uint8_t* R2, const uint8_t* R3, EdgeWindow* window)
{
    (void)W2;
    Classify<B>(W, R0, R1, R2, R3, window->classes);
    const uint32_t* start = window->tables->intervalStart;
    // Only class-0 intervals read the horizontal splines; columns 0 and
    // W - 2 are class 1, so c - 1 and c + 2 below stay inside the row.
    for (uint32_t c = 1; c + 2 < W; ++c) {
        if (window->classes[c] != 0)
            continue;
        const size_t i = size_t(c) * B;
        for (uint32_t x = start[c]; x < start[c + 1]; ++x) {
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

template <int B>
void Row(uint32_t W, uint32_t W2, uint32_t H2, const ColumnMap* map, const uint8_t* R0, const uint8_t* R1,
         const uint8_t* R2, const uint8_t* R3, const EdgeWindow& window, int32_t ry, int32_t* sv, uint8_t* out)
{
    const int w2 = int(W2), h2 = int(H2);
    const uint8_t* classes = window.classes;
    const EdgeTables& t = *window.tables;
    const uint32_t* start = t.intervalStart;

    // Vertical splines of every column that a class-1 interval reads
    // (its own column and the next).
    const SplineWeights wv = WeightsOf(ry, h2);
    for (uint32_t c = 0; c < W; ++c) {
        const bool needed = classes[c] == 1 || (c > 0 && classes[c - 1] == 1);
        if (!needed)
            continue;
        for (int ch = 0; ch < B; ++ch) {
            const size_t i = size_t(c) * B + ch;
            sv[i] = Clamp255(Spline(wv, R0[i], R1[i], R2[i], R3[i]));
        }
    }

    // Row constants of the diagonal lines.
    const int64_t ryW = int64_t(ry) * w2;
    const int32_t ryWdivH = int32_t(ryW / h2);
    const int64_t restW = int64_t(h2 - ry) * w2;
    const uint32_t fy = Fraction32(ry, H2);
    const int shiftY = LerpShift(H2), shiftX = LerpShift(W2);

    // One source interval at a time: its class holds for all its output
    // columns, and inside it r, and with it every condition below, grows
    // with x.
    for (uint32_t c = 0; c + 1 < W; ++c) {
        const uint32_t x0 = start[c], x1 = start[c + 1];
        if (x0 == x1)
            continue;
        const size_t ci = size_t(c) * B, cn = ci + B;
        switch (classes[c]) {
        case 1:
            for (uint32_t x = x0; x < x1; ++x) {
                for (int ch = 0; ch < B; ++ch)
                    out[size_t(x) * B + ch] = uint8_t(LerpBy32(sv[ci + ch], sv[cn + ch], map[x].mul));
            }
            break;
        case 0:
            for (size_t i = size_t(x0) * B; i < size_t(x1) * B; ++i)
                out[i] = uint8_t(LerpBy32(window.splineR1[i], window.splineR2[i], fy));
            break;
        case 2: {
            // ry W2 < r H2: from TR (to BR and TL); otherwise from BL (to TL and BR).
            uint32_t split = x0;
            while (split < x1 && !(ryW < map[split].rH))
                ++split;
            DiagonalRun<B>(map, x0, split, R2 + ci, R1 + ci, R2 + cn, R1 + ci, false, -ryWdivH + w2, -ry + h2,
                           w2, t, shiftX, shiftY, out);
            DiagonalRun<B>(map, split, x1, R1 + cn, R2 + cn, R1 + ci, R1 + cn, true, ryWdivH, ry, w2, t, shiftX,
                           shiftY, out);
            break;
        }
        default: {
            // r H2 < (H2 - ry) W2: from TL (to BL and TR); otherwise from BR (to TR and BL).
            uint32_t split = x0;
            while (split < x1 && map[split].rH < restW)
                ++split;
            DiagonalRun<B>(map, x0, split, R1 + ci, R2 + ci, R1 + cn, R1 + ci, false, ryWdivH, ry, w2, t, shiftX,
                           shiftY, out);
            DiagonalRun<B>(map, split, x1, R2 + cn, R1 + cn, R2 + ci, R1 + cn, true, w2 - ryWdivH, -ry + h2, w2,
                           t, shiftX, shiftY, out);
            break;
        }
        }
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

}  // namespace bbUpscale
