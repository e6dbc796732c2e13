// rtBilinearCorners: bilinear in floating point with the corner pixels of
// the source mapped onto those of the result; every blend truncated. The
// vector forms compute the same double products and sums as the plain
// loops (no contraction into fused multiply-adds), or, for fractions that
// are exact multiples of 2^-45, the same truncations in integer lanes.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bitmapbuffer/errors.h"
#include "platform/platform.h"
#include "transform/bilinear_driver.h"
#include "transform/geometry_internal.h"
#include "transform/resize_internal.h"

namespace bbResize {

namespace {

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

// Consecutive result rows as the driver's jobs, each at the row positions
// of the whole image.
template <unsigned BPP>
struct CornerMethod {
    using Blend = uint8_t;
    using Fraction = double;
    struct Job {
        uint32_t first, end;
    };

    uint32_t width, height, sourceHeight, lastColumn;
    FloatColumns cols;

    Job Span(uint32_t first, uint32_t end) const { return Job{first, end}; }
    void Position(Job&, uint32_t y, uint32_t& t, double& fy) const
    {
        const double py = CornerPosition(sourceHeight, y, height);
        const double tf = std::floor(py);
        t = uint32_t(tf);
        fy = py - tf;
    }
    uint32_t After(const Job&, uint32_t y) const
    {
        return y < height ? uint32_t(std::floor(CornerPosition(sourceHeight, y, height))) : sourceHeight;
    }
    size_t BlendValues() const { return size_t(width) * BPP; }
    void Horizontal(const uint8_t* row, uint8_t* out) const { CornerHorizontal<BPP>(row, cols, width, lastColumn, out); }
    void Blend2(const uint8_t* top, const uint8_t* bottom, const uint8_t*, const uint8_t*, double fy,
                uint8_t* out) const
    {
        CornerVertical(top, bottom, size_t(width) * BPP, fy, out);
    }
    // (1 - 0) x top + 0 x bottom is top, and the last row is top itself.
    void Blend1(const uint8_t* top, const uint8_t*, double, uint8_t* out) const
    {
        std::memcpy(out, top, size_t(width) * BPP);
    }
};

template <unsigned BPP>
bool Run(const BitmapBuffer& source, BitmapBuffer& result, bool parallel, progress_callback* progress)
{
    CornerMethod<BPP> m{result.Width(), result.Height(), source.Height(), source.Width() - 1, {}};
    if (!m.cols.Build(source.Width(), m.width)) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    return RunBilinear(m, source, result, parallel, progress);
}

}  // namespace

bool CornerBilinear(const BitmapBuffer& source, BitmapBuffer& result, bool parallel, progress_callback* progress)
{
    return result.Format() == RGB ? Run<3>(source, result, parallel, progress)
                                  : Run<1>(source, result, parallel, progress);
}

}  // namespace bbResize
