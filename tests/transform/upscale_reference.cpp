/*
 * Resizes an 8-bit image to W2 by H2 and then sharpens the result if either dimension grew.
 * UpScale runs the stages in order: InterpolateRows maps each output pixel back to a source cell
 * and blends the samples around it, Radii turns the scale into a window size, and Filter stretches
 * local contrast in place. With edgeDirected set, Classes first labels each source cell by the
 * direction in which it changes least, and that label picks the interpolation scheme. The
 * arithmetic is integer throughout, so truncation and shift order are part of the result. Source
 * and target dimensions must be at least 2, because sizes minus one are used as divisors.
 */
#include "upscale_reference.h"

#include <algorithm>
#include <cstdlib>

namespace upscaleRef {

namespace {

const int kHalfCurve[128] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   1,   1,   1,
    1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,  5,  5,  5,  6,   6,   7,   7,   7,   8,
    8,  9,  10, 10, 11, 11, 12, 12, 13, 14, 14, 15, 16, 17, 17, 18, 19,  20,  21,  22,  22,  23,
    24, 25, 26, 27, 28, 29, 30, 31, 32, 34, 35, 36, 37, 38, 39, 41, 42,  43,  45,  46,  47,  49,
    50, 52, 53, 55, 56, 58, 59, 61, 63, 64, 66, 68, 69, 71, 73, 75, 77,  78,  80,  82,  84,  86,
    88, 90, 92, 94, 96, 99, 101, 103, 105, 107, 110, 112, 114, 117, 119, 122, 124, 127};

// The upper half mirrors the table, so Curve(i) + Curve(255 - i) is 255; Curve(127) = 127 and
// Curve(128) = 128. The index must lie in 0..255.
int Curve(int i) { return i < 128 ? kHalfCurve[i] : 255 - kHalfCurve[255 - i]; }

int Clamp(long long v) { return v < 0 ? 0 : v > 255 ? 255 : int(v); }

// p + (q - p) n / d, truncated toward zero.
long long Lerp(long long p, long long q, long long n, long long d) { return p + (q - p) * n / d; }

// Rows beyond the top or bottom repeat the border row, so the four-row neighbourhoods need no
// special case.
int Row(const Image& src, long long r) { return int(std::max(0LL, std::min<long long>(r, src.H - 1))); }

struct Mapping {
    long long s, r;
};
// Splits a position into source index s and remainder r, in units of 1 / (n2 - 1). With n = 3, n2
// = 5, pos = 3: P = 6, giving s = 1, r = 2. The last position gives s = n - 1, r = 0.
Mapping Map(long long pos, long long n, long long n2)
{
    const long long P = pos * (n - 1);
    const long long s = P / (n2 - 1);
    return {s, P - s * (n2 - 1)};
}

}  // namespace

// Linear blend from p1 to p2 plus cubic corrections from the second differences A and D, with the
// fraction n / d held in 1/128 steps. At n = 0 the A terms cancel and p1 comes back exactly.
// Division truncates toward zero while the shifts round negatives down, so regrouping terms
// changes results: samples 0, 0, 150, 150 at 1/2 give 75 + 1 - 5 - 2 + 5 = 74. The result can
// leave 0..255, so callers clamp it.
int S(int p0, int p1, int p2, int p3, int n, int d)
{
    const int E = (n * 128) / d;
    const int F = 128 - E;
    const int A = p0 - 2 * p1 + p2;
    const int D = p1 - 2 * p2 + p3;
    return p1 + (((p2 - p1) * E) >> 7) + ((((F * F * F) >> 7) * A / 15) >> 14) - ((F * A / 15) >> 7) +
           ((((E * E * E) >> 7) * D / 15) >> 14) - ((D * E / 15) >> 7);
}

std::vector<int> Classes(const Image& src, int sy)
{
    const int W = src.W;
    // Three-channel images are classified on channel 1 alone, so all channels of a pixel share one
    // scheme.
    const int m = src.B == 3 ? 1 : 0;
    const int r0 = Row(src, sy - 1), r1 = Row(src, sy), r2 = Row(src, sy + 1), r3 = Row(src, sy + 2);
    auto R0 = [&](int c) { return int(src.at(c, r0, m)); };
    auto R1 = [&](int c) { return int(src.at(c, r1, m)); };
    auto R2 = [&](int c) { return int(src.at(c, r2, m)); };
    auto R3 = [&](int c) { return int(src.at(c, r3, m)); };
    // Border cells keep class 1, the scheme that reads only columns c and c + 1. The others are
    // set only for 1..W - 3, where c - 1 and c + 2 exist.
    std::vector<int> cls(W, 1);
    for (int c = 1; c <= W - 3; ++c) {
        // M1 and M2 score change along the two diagonals, MV and MH along columns and rows. Each
        // divisor is the sum of its term weights, which makes the scores comparable.
        const int M1 = (std::abs(R0(c) - R1(c + 1)) + std::abs(R2(c) - R3(c + 1)) + std::abs(R2(c + 1) - R3(c + 2)) +
                        std::abs(R0(c - 1) - R1(c)) + std::abs(3 * (R1(c) - R2(c + 1)))) / 7;
        const int M2 = (std::abs(R3(c + 1) - R2(c + 2)) + std::abs(R1(c) - R0(c + 1)) + std::abs(R3(c) - R2(c + 1)) +
                        std::abs(R1(c - 1) - R0(c)) + std::abs(3 * (R1(c + 1) - R2(c)))) / 7;
        const int MV = (std::abs(R1(c + 1) - R2(c + 1)) + std::abs(2 * (R1(c - 1) - R0(c - 1))) +
                        std::abs(R1(c + 1) - R0(c + 1)) + std::abs(R1(c) - R2(c)) + std::abs(R1(c) - R0(c))) / 6;
        const int MH = (std::abs(R0(c) - R0(c + 1)) + std::abs(R0(c) - R0(c - 1)) + std::abs(R1(c) - R1(c - 1)) +
                        std::abs(R1(c) - R1(c + 1)) + std::abs(R2(c) - R2(c - 1)) + std::abs(R2(c) - R2(c + 1))) / 6;
        // An axis class needs MH or MV strictly below both diagonals; class 1 then puts the cubic
        // along columns, where change is larger. A flat cell scores 0 everywhere and falls through
        // to class 3.
        if ((MH < M1 && MH < M2) || (MV < M1 && MV < M2))
            cls[c] = MV >= MH ? 1 : 0;
        else
            cls[c] = M1 >= M2 ? 3 : 2;
    }
    cls[W - 2] = 1;
    return cls;
}

Image InterpolateRows(const Image& src, int W2, int H2, bool edgeDirected)
{
    Image out;
    out.B = src.B;
    out.W = W2;
    out.H = H2;
    out.px.assign(size_t(W2) * H2 * src.B, 0);
    const int W = src.W;
    for (int y = 0; y < H2; ++y) {
        const Mapping my = Map(y, src.H, H2);
        const long long sy = my.s, ry = my.r;
        const std::vector<int> cls = edgeDirected ? Classes(src, int(sy)) : std::vector<int>();
        const int R0 = Row(src, sy - 1), R1 = Row(src, sy), R2 = Row(src, sy + 1), R3 = Row(src, sy + 2);
        for (int x = 0; x < W2; ++x) {
            const Mapping mx = Map(x, W, W2);
            const long long X = (long long)x * (W - 1);
            // The last column is folded into cell W - 2 so that c + 1 stays valid. With W = 3, W2
            // = 5, x = 4, c is 1 and r is 4.
            const long long c = std::min<long long>(mx.s, W - 2);
            const long long r = X - c * (W2 - 1);
            for (int ch = 0; ch < src.B; ++ch) {
                auto v = [&](int row, long long col) { return (long long)src.at(int(col), row, ch); };
                int pixel;
                if (!edgeDirected) {
                    // Weights divide by H2 and W2, not by size minus one, so they stay below 1.
                    const int Vc = Clamp(Lerp(v(R1, c), v(R2, c), ry, H2));
                    const int Vc1 = Clamp(Lerp(v(R1, c + 1), v(R2, c + 1), ry, H2));
                    pixel = Clamp(Lerp(Vc, Vc1, r, W2));
                } else {
                    auto SV = [&](long long col) {
                        return Clamp(S(int(v(R0, col)), int(v(R1, col)), int(v(R2, col)), int(v(R3, col)), int(ry),
                                       H2));
                    };
                    auto SH = [&](int row) {
                        return Clamp(S(int(v(row, c - 1)), int(v(row, c)), int(v(row, c + 1)), int(v(row, c + 2)),
                                       int(r), W2));
                    };
                    switch (cls[c]) {
                    case 1:
                        pixel = Clamp(Lerp(SV(c), SV(c + 1), r, W2));
                        break;
                    case 0:
                        pixel = Clamp(Lerp(SH(R1), SH(R2), ry, H2));
                        break;
                    // The cell is cut along its smoother diagonal, and K is the right-angle corner
                    // of the triangle holding the pixel. A line through the pixel parallel to that
                    // diagonal meets the vertical leg at e and the horizontal leg at b, both
                    // measured from K; a is the pixel's horizontal distance from K. Class 2 with w
                    // = h = 4, r = 3, ry = 1 gives a = 1, b = 2, e = 2: the mean of two leg
                    // midpoints.
                    default: {
                        // corners as (row, column)
                        int Krow, Kcol, KVrow, KVcol, KHrow, KHcol;
                        long long a, b, e;
                        const long long w = W2, h = H2;
                        if (cls[c] == 2 && ry * w < r * h) {
                            Krow = R1, Kcol = int(c + 1), KVrow = R2, KVcol = int(c + 1), KHrow = R1, KHcol = int(c);
                            a = w - r, b = a + (ry * w) / h, e = ry + (a * h) / w;
                        } else if (cls[c] == 2) {
                            Krow = R2, Kcol = int(c), KVrow = R1, KVcol = int(c), KHrow = R2, KHcol = int(c + 1);
                            a = r, b = a - (ry * w) / h + w, e = -ry + (a * h) / w + h;
                        } else if (r * h < (h - ry) * w) {
                            Krow = R1, Kcol = int(c), KVrow = R2, KVcol = int(c), KHrow = R1, KHcol = int(c + 1);
                            a = r, b = a + (ry * w) / h, e = ry + (a * h) / w;
                        } else {
                            Krow = R2, Kcol = int(c + 1), KVrow = R1, KVcol = int(c + 1), KHrow = R2, KHcol = int(c);
                            a = w - r, b = w - (ry * w) / h + a, e = -ry + (a * h) / w + h;
                        }
                        // Only the class 3 triangle with K at (R1, c) can reach b = 0, when the
                        // pixel sits on that corner; this also avoids dividing by zero below.
                        if (b <= 0) {
                            pixel = int(v(R1, Kcol));
                        } else {
                            const int f1 = Clamp(Lerp(v(Krow, Kcol), v(KVrow, KVcol), e, h));
                            const int f2 = Clamp(Lerp(v(Krow, Kcol), v(KHrow, KHcol), b, w));
                            pixel = Clamp(Lerp(f1, f2, a, b));
                        }
                        break;
                    }
                    }
                }
                out.at(x, y, ch) = uint8_t(pixel);
            }
        }
    }
    return out;
}

void Radii(int W, int H, int W2, int H2, int* ax, int* ay)
{
    // Growth in one dimension is enough to enable the filter; zero radii disable it. W = 101, W2 =
    // 400 gives 400 / 100 + 1 = 5.
    if (W2 > W || H2 > H) {
        *ax = std::min(std::max(W2 / (W - 1) + 1, 2), 100);
        *ay = std::min(std::max(H2 / (H - 1) + 1, 2), 100);
    } else {
        *ax = *ay = 0;
    }
}

// Works in place in raster order, so each window mixes already filtered pixels with untouched
// ones; changing the scan order changes the output.
void Filter(Image& img, int ax, int ay)
{
    const int W2 = img.W, H2 = img.H;
    for (int k = 0; k < H2; ++k) {
        for (int x = 0; x < W2; ++x) {
            int ch = 0;
            if (img.B == 3) {
                const int p0 = img.at(x, k, 0), p1 = img.at(x, k, 1), p2 = img.at(x, k, 2);
                // Picks a largest channel, with ties going to the higher index. A zero there means
                // the whole pixel is black, and skipping it protects the division by v.
                if (p0 > p1 && p0 > p2)
                    ch = 0;
                else if (p2 < p1)
                    ch = 1;
                else
                    ch = 2;
            }
            const int v = img.at(x, k, ch);
            if (v == 0)
                continue;
            // Starting from v keeps mn <= v <= mx even when the step of 2 misses the centre, as it
            // does for odd radii.
            int mn = v, mx = v;
            for (int j = std::max(k - ay, 0); j <= std::min(k + ay, H2 - 1); j += 2) {
                for (int c = std::max(x - ax, 0); c <= std::min(x + ax, W2 - 1); c += 2) {
                    mn = std::min(mn, int(img.at(c, j, ch)));
                    mx = std::max(mx, int(img.at(c, j, ch)));
                }
            }
            if (mx - mn <= 30)
                continue;
            // v = mx yields 256, which the clamp brings into Curve's range. For mn = 50, mx = 150,
            // v = 100: m = 128, Curve gives 128, and b = 50 + (12800 >> 8) = 100, unchanged.
            const int m = Clamp(((v - mn) * 256) / (mx - mn));
            const int b = mn + ((Curve(m) * (mx - mn)) >> 8);
            if (img.B == 1) {
                img.at(x, k, 0) = uint8_t(Clamp(b));
            } else {
                // The other channels scale by b / v, roughly preserving the ratios between
                // channels.
                for (int i = 0; i < 3; ++i) {
                    if (i != ch)
                        img.at(x, k, i) = uint8_t(Clamp(img.at(x, k, i) * b / v));
                }
                img.at(x, k, ch) = uint8_t(Clamp(b));
            }
        }
    }
}

Image UpScale(const Image& src, int W2, int H2, bool edgeDirected)
{
    Image out = InterpolateRows(src, W2, H2, edgeDirected);
    int ax = 0, ay = 0;
    Radii(src.W, src.H, W2, H2, &ax, &ay);
    if (ax > 0 && ay > 0)
        Filter(out, ax, ay);
    return out;
}

}  // namespace upscaleRef
