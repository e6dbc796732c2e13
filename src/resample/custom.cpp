// The custom method: resampling to any target size. 8 and 24 bits are
// interpolated bilinearly in double precision and truncated twice (after
// the horizontal and after the vertical step); 1 bit takes the nearest
// pixel, ties to the lower index.
//
// Each band is resampled on its own: output rows never reach into another
// band, and the running counts rowsIn/rowsOut only decide how many output
// rows a band gets, so that a run's rows add up to ratioY * (source rows).
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "platform/platform.h"
#include "resample/resample_internal.h"

using namespace bbResample;

namespace {

// The sampling position of one output column or row: the two source
// indices and their weights, (1 - s) + i0 and s - i0 as the formula has
// them (not 1 - f, which rounds differently).
struct Tap {
    size_t i0, i1;
    double w0, w1;
};

// Source position `s` over `n` source samples. A position outside the
// samples (only for a width or height that does not match the set-up) is
// pinned to the last sample with full weight, so nothing outside the rows
// is read.
inline Tap MakeTap(double s, uint64_t n)
{
    Tap t;
    if (!(s >= 0.0)) {
        t.i0 = t.i1 = 0;
        t.w0 = 1.0;
        t.w1 = 0.0;
        return t;
    }
    if (!(s < static_cast<double>(n))) {
        t.i0 = t.i1 = static_cast<size_t>(n - 1);
        t.w0 = 1.0;
        t.w1 = 0.0;
        return t;
    }
    const uint64_t i0 = static_cast<uint64_t>(s);
    t.i0 = static_cast<size_t>(i0);
    t.i1 = static_cast<size_t>(i0 + 1 < n ? i0 + 1 : i0);
    t.w0 = (1.0 - s) + static_cast<double>(i0);
    t.w1 = s - static_cast<double>(i0);
    return t;
}

// The truncation of a row count to a 64-bit integer, of which the low 32
// bits count. False when the value has no such truncation (not finite, or
// 2^63 and more); a negative count gives no rows.
inline bool RowCount(double v, uint32_t& n)
{
    if (std::isnan(v) || v >= 9223372036854775808.0)
        return false;
    n = v < 0.0 ? 0u : static_cast<uint32_t>(static_cast<int64_t>(v));
    return true;
}

// The column taps of the 8- and 24-bit paths, one array per field so that
// vectors load four neighbouring columns at once. Indices are pixels.
struct Columns {
    const int32_t* i0;
    const int32_t* i1;
    const double* w0;
    const double* w1;
};

// Horizontal step of one source row into `out` (Channels bytes a pixel),
// columns [from, to): truncated, kept in 8 bits.
template <int Channels>
void HorizontalPlain(const uint8_t* row, const Columns& c, size_t from, size_t to, uint8_t* out)
{
    for (size_t j = from; j < to; ++j) {
        const uint8_t* p = row + static_cast<size_t>(c.i0[j]) * Channels;
        const uint8_t* q = row + static_cast<size_t>(c.i1[j]) * Channels;
        for (int ch = 0; ch < Channels; ++ch)
            out[j * Channels + ch] = static_cast<uint8_t>(
                static_cast<int>(c.w0[j] * static_cast<double>(p[ch]) + c.w1[j] * static_cast<double>(q[ch])));
    }
}

void VerticalPlain(const uint8_t* top, const uint8_t* bottom, double w0, double w1, size_t from, size_t n,
                   uint8_t* out)
{
    for (size_t k = from; k < n; ++k)
        out[k] = static_cast<uint8_t>(
            static_cast<int>(w0 * static_cast<double>(top[k]) + w1 * static_cast<double>(bottom[k])));
}

// ---- AVX2: four values in double lanes, multiplied and added as the
// formula has them (no fused multiply-add), so the bytes are those of the
// plain loops ----

bool HaveAvx2() { return bbPlatform::VectorKernels(bbPlatform::CpuFeature::Avx2); }

// The low byte of each 32-bit lane: "kept in 8 bits".
__attribute__((target("avx2"))) inline int LowBytes(__m128i v)
{
    const __m128i pick = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    return _mm_cvtsi128_si32(_mm_shuffle_epi8(v, pick));
}

// 8 bits: four columns at a time. Away from the right edge a column's two
// pixels are neighbours (x1 = x0 + 1), so one 16-bit load fetches both,
// never past the row. Returns the columns done.
__attribute__((target("avx2"))) size_t Horizontal8Avx2(const uint8_t* row, const Columns& c, size_t width,
                                                          size_t /*limit*/, uint8_t* out)
{
    const __m128i low = _mm_set1_epi32(0xFF);
    const int32_t* i0 = c.i0;
    const int32_t* i1 = c.i1;
    const double* w0 = c.w0;
    const double* w1 = c.w1;
    auto pair = [row](int32_t x) {
        uint16_t v;
        std::memcpy(&v, row + x, 2);
        return static_cast<int>(v);
    };
    size_t j = 0;
    for (; j + 4 <= width && i1[j + 3] == i0[j + 3] + 1; j += 4) {
        // Built in registers: four small stores read back as one vector
        // would stall on store forwarding.
        __m128i words = _mm_cvtsi32_si128(pair(i0[j]));
        words = _mm_insert_epi32(words, pair(i0[j + 1]), 1);
        words = _mm_insert_epi32(words, pair(i0[j + 2]), 2);
        words = _mm_insert_epi32(words, pair(i0[j + 3]), 3);
        // Little-endian: the low byte is x0, the high byte x1.
        __m256d p = _mm256_cvtepi32_pd(_mm_and_si128(words, low));
        __m256d q = _mm256_cvtepi32_pd(_mm_srli_epi32(words, 8));
        __m256d v = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(w0 + j), p), _mm256_mul_pd(_mm256_loadu_pd(w1 + j), q));
        int bytes = LowBytes(_mm256_cvttpd_epi32(v));
        std::memcpy(out + j, &bytes, 4);
    }
    return j;
}

// 24 bits: one pixel's three channels (and one byte of the next pixel,
// ignored) per vector. The 4-byte store's last byte is the next pixel's,
// rewritten by it; the row's last pixel is left to the plain loop.
__attribute__((target("avx2"))) size_t Horizontal24Avx2(const uint8_t* row, const Columns& c, size_t width,
                                                           size_t limit, uint8_t* out)
{
    size_t j = 0;
    for (; j + 1 < width && 3 * static_cast<size_t>(c.i1[j]) + 4 <= limit; ++j) {
        int a, b;
        std::memcpy(&a, row + 3 * static_cast<size_t>(c.i0[j]), 4);
        std::memcpy(&b, row + 3 * static_cast<size_t>(c.i1[j]), 4);
        __m256d p = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(a)));
        __m256d q = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(b)));
        __m256d v = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(c.w0[j]), p), _mm256_mul_pd(_mm256_set1_pd(c.w1[j]), q));
        int bytes = LowBytes(_mm256_cvttpd_epi32(v));
        std::memcpy(out + 3 * j, &bytes, 4);
    }
    return j;
}

// Returns the bytes done (a multiple of 4).
__attribute__((target("avx2"))) size_t VerticalAvx2(const uint8_t* top, const uint8_t* bottom, double w0, double w1,
                                                       size_t n, uint8_t* out)
{
    const __m256d a = _mm256_set1_pd(w0), b = _mm256_set1_pd(w1);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + k));
        __m128i u = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + k));
        __m256d t0 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(t));
        __m256d t1 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(t, 4)));
        __m256d u0 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(u));
        __m256d u1 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(u, 4)));
        int lo = LowBytes(_mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a, t0), _mm256_mul_pd(b, u0))));
        int hi = LowBytes(_mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a, t1), _mm256_mul_pd(b, u1))));
        std::memcpy(out + k, &lo, 4);
        std::memcpy(out + k + 4, &hi, 4);
    }
    return k;
}

// Pixels x and x + 1 of an 8-bit row as one 16-bit value.
inline int PixelPair(const uint8_t* row, int32_t x)
{
    uint16_t v;
    std::memcpy(&v, row + x, 2);
    return static_cast<int>(v);
}

// One horizontal step of four 8-bit columns (or one 24-bit pixel), as
// doubles of the truncated, 8-bit values.
__attribute__((target("avx2"), always_inline)) inline __m256d FusedStep8(const uint8_t* row, const int32_t* i0,
                                                                          __m256d x0, __m256d x1)
{
    // Built in registers (small stores read back as a vector would stall).
    __m128i words = _mm_cvtsi32_si128(PixelPair(row, i0[0]));
    words = _mm_insert_epi32(words, PixelPair(row, i0[1]), 1);
    words = _mm_insert_epi32(words, PixelPair(row, i0[2]), 2);
    words = _mm_insert_epi32(words, PixelPair(row, i0[3]), 3);
    const __m128i low = _mm_set1_epi32(0xFF);
    __m256d p = _mm256_cvtepi32_pd(_mm_and_si128(words, low));
    __m256d q = _mm256_cvtepi32_pd(_mm_srli_epi32(words, 8));
    __m128i t = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(x0, p), _mm256_mul_pd(x1, q)));
    return _mm256_cvtepi32_pd(_mm_and_si128(t, low));
}

__attribute__((target("avx2"), always_inline)) inline __m256d FusedStep24(const uint8_t* row, const Columns& c,
                                                                           size_t j)
{
    int pa, pb;
    std::memcpy(&pa, row + 3 * static_cast<size_t>(c.i0[j]), 4);
    std::memcpy(&pb, row + 3 * static_cast<size_t>(c.i1[j]), 4);
    __m256d p = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(pa)));
    __m256d q = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(pb)));
    __m128i t = _mm256_cvttpd_epi32(
        _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(c.w0[j]), p), _mm256_mul_pd(_mm256_set1_pd(c.w1[j]), q)));
    return _mm256_cvtepi32_pd(_mm_and_si128(t, _mm_set1_epi32(0xFF)));
}

// Both steps at once for an output row whose two source rows no other
// output row shares (a reduction): the horizontal values stay in registers,
// truncated and kept in 8 bits exactly as when they are stored. Columns
// [done, width) are left to the caller. `limit` is the bytes from row1's
// start to the band's end.
__attribute__((target("avx2"))) size_t Fused8Avx2(const uint8_t* row0, const uint8_t* row1, const Columns& c,
                                                     size_t width, double wy0, double wy1, uint8_t* out)
{
    const __m256d a = _mm256_set1_pd(wy0), b = _mm256_set1_pd(wy1);
    const int32_t* i0 = c.i0;
    const int32_t* i1 = c.i1;
    const double* w0 = c.w0;
    const double* w1 = c.w1;
    size_t j = 0;
    for (; j + 4 <= width && i1[j + 3] == i0[j + 3] + 1; j += 4) {
        const __m256d x0 = _mm256_loadu_pd(w0 + j), x1 = _mm256_loadu_pd(w1 + j);
        __m256d top = FusedStep8(row0, i0 + j, x0, x1);
        __m256d bottom = FusedStep8(row1, i0 + j, x0, x1);
        int bytes = LowBytes(_mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a, top), _mm256_mul_pd(b, bottom))));
        std::memcpy(out + j, &bytes, 4);
    }
    return j;
}

__attribute__((target("avx2"))) size_t Fused24Avx2(const uint8_t* row0, const uint8_t* row1, const Columns& c,
                                                      size_t width, size_t limit, double wy0, double wy1,
                                                      uint8_t* out)
{
    const __m256d a = _mm256_set1_pd(wy0), b = _mm256_set1_pd(wy1);
    size_t j = 0;
    for (; j + 1 < width && 3 * static_cast<size_t>(c.i1[j]) + 4 <= limit; ++j) {
        __m256d top = FusedStep24(row0, c, j);
        __m256d bottom = FusedStep24(row1, c, j);
        int bytes = LowBytes(_mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a, top), _mm256_mul_pd(b, bottom))));
        std::memcpy(out + 3 * j, &bytes, 4);
    }
    return j;
}

// The plain form of the same, for columns [from, width).
template <int Channels>
void FusedPlain(const uint8_t* row0, const uint8_t* row1, const Columns& c, size_t from, size_t width, double wy0,
                double wy1, uint8_t* out)
{
    for (size_t j = from; j < width; ++j) {
        const size_t x0 = static_cast<size_t>(c.i0[j]) * Channels, x1 = static_cast<size_t>(c.i1[j]) * Channels;
        for (int ch = 0; ch < Channels; ++ch) {
            const uint8_t top = static_cast<uint8_t>(static_cast<int>(
                c.w0[j] * static_cast<double>(row0[x0 + ch]) + c.w1[j] * static_cast<double>(row0[x1 + ch])));
            const uint8_t bottom = static_cast<uint8_t>(static_cast<int>(
                c.w0[j] * static_cast<double>(row1[x0 + ch]) + c.w1[j] * static_cast<double>(row1[x1 + ch])));
            out[j * Channels + ch] = static_cast<uint8_t>(
                static_cast<int>(wy0 * static_cast<double>(top) + wy1 * static_cast<double>(bottom)));
        }
    }
}

// Columns whose position falls on a source pixel (weights exactly 1 and
// 0): 1 * p + 0 * q is p exactly for any byte values, so the horizontal
// step is a copy of the pixel at i0.
template <int Channels>
void PickRow(const uint8_t* row, const int32_t* i0, size_t width, uint8_t* out)
{
    for (size_t j = 0; j < width; ++j) {
        const uint8_t* p = row + static_cast<size_t>(i0[j]) * Channels;
        for (int ch = 0; ch < Channels; ++ch)
            out[j * Channels + ch] = p[ch];
    }
}

template <int Channels>
void HorizontalRow(const uint8_t* row, const Columns& c, size_t width, size_t limit, uint8_t* out)
{
    size_t done = 0;
    if (HaveAvx2())
        done = Channels == 1 ? Horizontal8Avx2(row, c, width, limit, out) : Horizontal24Avx2(row, c, width, limit, out);
    HorizontalPlain<Channels>(row, c, done, width, out);
}

void VerticalRow(const uint8_t* top, const uint8_t* bottom, double w0, double w1, size_t n, uint8_t* out)
{
    size_t done = HaveAvx2() ? VerticalAvx2(top, bottom, w0, w1, n, out) : 0;
    VerticalPlain(top, bottom, w0, w1, done, n, out);
}

}  // namespace

unsigned long CImageResample::ApplyCustom256(unsigned long sourceWidth, unsigned long sourceHeight,
                                             unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                             unsigned char* destination, IMAGEtagSIZE* size)
{
    return Custom(8, sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
}

unsigned long CImageResample::ApplyCustomRGB(unsigned long sourceWidth, unsigned long sourceHeight,
                                             unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                             unsigned char* destination, IMAGEtagSIZE* size)
{
    return Custom(24, sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
}

unsigned long CImageResample::ApplyCustomBW(unsigned long sourceWidth, unsigned long sourceHeight,
                                            unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                            unsigned char* destination, IMAGEtagSIZE* size)
{
    return Custom(1, sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
}

unsigned long CImageResample::Custom(unsigned int depth, unsigned long sourceWidth, unsigned long sourceHeight,
                                     unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                     unsigned char* destination, IMAGEtagSIZE* size)
{
    // A derived class may call the variants directly, before any Create().
    if (!info || sourceBitsPixel != depth || static_cast<uint32_t>(stage) > fsLast)
        return kRefused;
    if (sourceWidth > UINT32_MAX || sourceHeight > UINT32_MAX)
        return kRefused;
    const uint64_t w = sourceWidth, h = sourceHeight;
    const uint64_t tw = info->targetWidth;
    if (stage == fsLast || h == 0) {
        SetSize(size, tw, 0);
        return 0;
    }

    // This band's share of output rows, and how they spread over its rows:
    // output row i samples source row i / spread.
    uint32_t n = 0;
    double spread;
    double newRowsIn;
    if (stage == fsFirst) {
        if (!RowCount(ratioY * static_cast<double>(h), n))
            return kRefused;
        newRowsIn = static_cast<double>(h);
        spread = ratioY;
    } else {
        newRowsIn = rowsIn + static_cast<double>(h);
        if (!RowCount(ratioY * newRowsIn - rowsOut, n))
            return kRefused;
        spread = static_cast<double>(n) / static_cast<double>(h);
    }
    const uint64_t rowBytes = depth == 1 ? (tw + 7) / 8 : tw * (depth / 8);
    uint64_t bytes;
    if (!Product(rowBytes, n, bytes))
        return kRefused;

    if (!destination) {
        // A measuring fsFirst sets rowsIn as the run's first call would; a
        // measuring fsMiddle leaves both counts, so the call with a
        // destination that follows still finds its own rows.
        if (stage == fsFirst)
            rowsIn = newRowsIn;
        SetSize(size, tw, n);
        return static_cast<unsigned long>(bytes);
    }
    if (n == 0 || tw == 0) {
        rowsIn = newRowsIn;
        if (stage == fsFirst)
            rowsOut = 0.0;
        SetSize(size, tw, n);
        return static_cast<unsigned long>(bytes);
    }
    // Source rows with no pixel cannot be sampled.
    if (w == 0)
        return kRefused;

    bbPlatform::HeapBytes tapBytes = bbPlatform::AllocBytes(static_cast<size_t>(tw) * sizeof(Tap));
    if (!tapBytes)
        return kRefused;
    Tap* taps = reinterpret_cast<Tap*>(tapBytes.get());
    for (uint64_t j = 0; j < tw; ++j)
        taps[j] = MakeTap(static_cast<double>(j) / ratioX, w);

    const uint8_t* src = source;
    uint8_t* out = destination;
    if (depth == 1) {
        for (uint32_t i = 0; i < n; ++i) {
            const Tap y = MakeTap(static_cast<double>(i) / spread, h);
            const uint64_t row = (y.w0 >= 0.5 ? y.i0 : y.i1) * w;
            uint8_t* o = out + static_cast<size_t>(i) * rowBytes;
            for (uint64_t j = 0; j < tw; ++j) {
                const Tap& x = taps[j];
                SetBit(o, j, GetBit(src, row + (x.w0 >= 0.5 ? x.i0 : x.i1)));
            }
        }
    } else {
        // Each source row is interpolated horizontally once and kept while
        // consecutive output rows lean on it (two rows in hand).
        const int channels = depth == 24 ? 3 : 1;
        const size_t inRow = static_cast<size_t>(w) * channels;
        const size_t outRow = static_cast<size_t>(rowBytes);
        const size_t bandBytes = static_cast<size_t>(h) * inRow;
        const size_t cols = static_cast<size_t>(tw);
        // Vector gathers take 32-bit offsets.
        if (bandBytes > static_cast<size_t>(INT32_MAX) - 16)
            return kRefused;
        bbPlatform::HeapBytes table = bbPlatform::AllocBytes(cols * (2 * sizeof(int32_t) + 2 * sizeof(double)));
        bbPlatform::HeapBytes rows = bbPlatform::AllocBytes(2 * outRow);
        if (!table || !rows)
            return kRefused;
        double* w0 = reinterpret_cast<double*>(table.get());
        double* w1 = w0 + cols;
        int32_t* i0 = reinterpret_cast<int32_t*>(w1 + cols);
        int32_t* i1 = i0 + cols;
        for (size_t j = 0; j < cols; ++j) {
            const Tap& t = taps[j];
            i0[j] = static_cast<int32_t>(t.i0);
            i1[j] = static_cast<int32_t>(t.i1);
            w0[j] = t.w0;
            w1[j] = t.w1;
        }
        const Columns columns{i0, i1, w0, w1};
        bool onPixels = true;  // every column on a source pixel
        for (size_t j = 0; j < cols && onPixels; ++j)
            onPixels = w0[j] == 1.0 && w1[j] == 0.0;
        uint8_t* slot[2] = {rows.get(), rows.get() + outRow};
        uint64_t held[2] = {UINT64_MAX, UINT64_MAX};
        auto rowFor = [&](uint64_t y, int avoid) -> const uint8_t* {
            for (int s = 0; s < 2; ++s)
                if (held[s] == y)
                    return slot[s];
            int s = avoid == 0 ? 1 : 0;
            const size_t start = static_cast<size_t>(y) * inRow;
            if (channels == 3)
                HorizontalRow<3>(src + start, columns, cols, bandBytes - start, slot[s]);
            else
                HorizontalRow<1>(src + start, columns, cols, bandBytes - start, slot[s]);
            held[s] = y;
            return slot[s];
        };
        for (uint32_t i = 0; i < n; ++i) {
            const Tap y = MakeTap(static_cast<double>(i) / spread, h);
            uint8_t* o = out + static_cast<size_t>(i) * outRow;
            if (y.w0 == 1.0 && y.w1 == 0.0) {
                // The row falls on source row i0: 1 * top + 0 * bottom is
                // top exactly, so the output row is the horizontal step of
                // that one row (a copy of its pixels when the columns fall
                // on pixels too).
                const size_t start = static_cast<size_t>(y.i0) * inRow;
                if (onPixels && channels == 3)
                    PickRow<3>(src + start, i0, cols, o);
                else if (onPixels)
                    PickRow<1>(src + start, i0, cols, o);
                else if (channels == 3)
                    HorizontalRow<3>(src + start, columns, cols, bandBytes - start, o);
                else
                    HorizontalRow<1>(src + start, columns, cols, bandBytes - start, o);
                continue;
            }
            const bool shared = held[0] == y.i0 || held[1] == y.i0 || held[0] == y.i1 || held[1] == y.i1 ||
                                (i + 1 < n && static_cast<uint64_t>(static_cast<double>(i + 1) / spread) <= y.i1);
            if (!shared && HaveAvx2()) {
                // No other output row leans on these source rows: both
                // steps in one pass, nothing stored in between.
                const uint8_t* row0 = src + static_cast<size_t>(y.i0) * inRow;
                const uint8_t* row1 = src + static_cast<size_t>(y.i1) * inRow;
                const size_t limit = bandBytes - static_cast<size_t>(y.i1) * inRow;
                size_t done;
                if (channels == 3) {
                    done = Fused24Avx2(row0, row1, columns, cols, limit, y.w0, y.w1, o);
                    FusedPlain<3>(row0, row1, columns, done, cols, y.w0, y.w1, o);
                } else {
                    done = Fused8Avx2(row0, row1, columns, cols, y.w0, y.w1, o);
                    FusedPlain<1>(row0, row1, columns, done, cols, y.w0, y.w1, o);
                }
                continue;
            }
            const uint8_t* top = rowFor(y.i0, -1);
            const int topSlot = top == slot[0] ? 0 : 1;
            const uint8_t* bottom = rowFor(y.i1, topSlot);
            VerticalRow(top, bottom, y.w0, y.w1, outRow, o);
        }
    }

    rowsIn = newRowsIn;
    if (stage == fsFirst)
        rowsOut = static_cast<double>(n);
    else
        rowsOut += static_cast<double>(n);
    SetSize(size, tw, n);
    return static_cast<unsigned long>(bytes);
}
