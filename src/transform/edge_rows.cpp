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

inline SplineWeights WeightsOf(int n, int d)
{
    SplineWeights w;
    w.E = (n * 128) / d;
    w.F = 128 - w.E;
    w.E3 = (w.E * w.E * w.E) >> 7;
    w.F3 = (w.F * w.F * w.F) >> 7;
    return w;
}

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
    Classify<B>(W, R0, R1, R2, R3, window->classes);
    // Only class-0 intervals read the horizontal splines; columns 0 and
    // W - 2 are class 1, so c - 1 and c + 2 below stay inside the row.
    for (uint32_t x = 0; x < W2; ++x) {
        const uint32_t c = uint32_t(map[x].c);
        if (window->classes[c] != 0)
            continue;
        const SplineWeights w = WeightsOf(map[x].r, int(W2));
        for (int ch = 0; ch < B; ++ch) {
            const size_t i = size_t(c) * B + ch;
            window->splineR1[size_t(x) * B + ch] =
                uint8_t(Clamp255(Spline(w, R1[i - B], R1[i], R1[i + B], R1[i + 2 * B])));
            window->splineR2[size_t(x) * B + ch] =
                uint8_t(Clamp255(Spline(w, R2[i - B], R2[i], R2[i + B], R2[i + 2 * B])));
        }
    }
}

template <int B>
void Row(uint32_t W, uint32_t W2, uint32_t H2, const ColumnMap* map, const uint8_t* R0, const uint8_t* R1,
         const uint8_t* R2, const uint8_t* R3, const EdgeWindow& window, int32_t ry, int32_t* sv, uint8_t* out)
{
    const int w2 = int(W2), h2 = int(H2);
    const uint8_t* classes = window.classes;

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
    const uint32_t fy = LerpFactor(ry, H2);
    const int shiftY = LerpShift(H2), shiftX = LerpShift(W2);

    for (uint32_t x = 0; x < W2; ++x) {
        const ColumnMap& m = map[x];
        const size_t c = size_t(m.c);
        uint8_t* px = out + size_t(x) * B;
        switch (classes[c]) {
        case 1:
            for (int ch = 0; ch < B; ++ch)
                px[ch] = uint8_t(LerpBy(sv[c * B + ch], sv[(c + 1) * B + ch], m.mul, shiftX));
            break;
        case 0:
            for (int ch = 0; ch < B; ++ch)
                px[ch] = uint8_t(LerpBy(window.splineR1[size_t(x) * B + ch], window.splineR2[size_t(x) * B + ch],
                                        fy, shiftY));
            break;
        default: {
            // The line through the pixel parallel to the chosen diagonal,
            // between its exits f1 (on the vertical side through the base
            // corner K) and f2 (on the horizontal side).
            const uint8_t *K, *KV, *KH;
            size_t baseColumn;
            int a, b, e;
            if (classes[c] == 2) {
                if (ryW < m.rH) {
                    K = R1 + (c + 1) * B, KV = R2 + (c + 1) * B, KH = R1 + c * B, baseColumn = c + 1;
                    a = w2 - m.r, b = a + ryWdivH, e = ry + m.qWr;
                } else {
                    K = R2 + c * B, KV = R1 + c * B, KH = R2 + (c + 1) * B, baseColumn = c;
                    a = m.r, b = a - ryWdivH + w2, e = -ry + m.qR + h2;
                }
            } else {
                if (m.rH < restW) {
                    K = R1 + c * B, KV = R2 + c * B, KH = R1 + (c + 1) * B, baseColumn = c;
                    a = m.r, b = a + ryWdivH, e = ry + m.qR;
                } else {
                    K = R2 + (c + 1) * B, KV = R1 + (c + 1) * B, KH = R2 + c * B, baseColumn = c + 1;
                    a = w2 - m.r, b = w2 - ryWdivH + a, e = -ry + m.qWr + h2;
                }
            }
            if (b <= 0) {
                for (int ch = 0; ch < B; ++ch)
                    px[ch] = R1[baseColumn * B + ch];
                break;
            }
            for (int ch = 0; ch < B; ++ch) {
                const int f1 = Clamp255(Lerp(K[ch], KV[ch], e, h2));
                const int f2 = Clamp255(Lerp(K[ch], KH[ch], b, w2));
                px[ch] = uint8_t(Clamp255(Lerp(f1, f2, a, b)));
            }
            break;
        }
        }
    }
}

}  // namespace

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
