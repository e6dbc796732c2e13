// The filter tables and the two integer passes of the antialiased resize.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "transform/geometry_internal.h"
#include "transform/reduce_internal.h"

namespace bbReduce {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Lanczos3(double x)
{
    if (x == 0.0)
        return 1.0;
    if (x <= -3.0 || x >= 3.0)
        return 0.0;
    const double px = kPi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Quantises one position's weights (over source positions lo .. lo + n - 1,
// already normalised to sum 1 up to rounding) by rounding their running sum
// to Q14: the steps of a running sum that ends at exactly 16384.
void Quantise(const std::vector<double>& w, std::vector<int32_t>& q)
{
    q.resize(w.size());
    double running = 0;
    int64_t previous = 0;
    for (size_t j = 0; j < w.size(); ++j) {
        running += w[j];
        const int64_t now = j + 1 == w.size() ? (int64_t(1) << kWeightBits)
                                              : int64_t(std::floor(running * double(1 << kWeightBits) + 0.5));
        q[j] = int32_t(now - previous);
        previous = now;
    }
}

}  // namespace

FilterTaps BuildTaps(uint32_t sourceSize, uint32_t size, bbTransformations::reduceType type)
{
    const uint64_t S = sourceSize, D = size;
    std::vector<uint32_t> lo(size);
    std::vector<std::vector<int32_t>> weights(size);
    std::vector<double> w;
    for (uint32_t i = 0; i < size; ++i) {
        uint64_t from = 0;
        if (type == bbTransformations::rdArea) {
            // In units of 1/D source pixel the result pixel covers
            // [i S, (i + 1) S), source pixel j covers [j D, (j + 1) D).
            const uint64_t a = i * S, b = (i + 1) * S;
            from = a / D;
            const uint64_t to = (b + D - 1) / D;  // exclusive
            // Exact: the running sum of shared lengths (out of S) rounded
            // to Q14, half up, in integers.
            std::vector<int32_t>& q = weights[i];
            q.assign(size_t(to - from), 0);
            uint64_t running = 0, previous = 0;
            for (uint64_t j = from; j < to; ++j) {
                running += std::min((j + 1) * D, b) - std::max(j * D, a);
                const uint64_t now = ((running << (kWeightBits + 1)) + S) / (2 * S);
                q[size_t(j - from)] = int32_t(now - previous);
                previous = now;
            }
        } else {
            const double scale = std::max(1.0, double(S) / double(D));
            const double centre = (double(i) + 0.5) * double(S) / double(D) - 0.5;
            const double support = 3.0 * scale;
            const int64_t first = int64_t(std::floor(centre - support)) + 1;
            const int64_t last = int64_t(std::ceil(centre + support)) - 1;
            // Fold positions outside the source onto its edge pixels.
            const int64_t clampedFirst = std::max<int64_t>(first, 0);
            const int64_t clampedLast = std::min<int64_t>(last, int64_t(S) - 1);
            from = uint64_t(std::min<int64_t>(clampedFirst, int64_t(S) - 1));
            const uint64_t to = uint64_t(std::max<int64_t>(clampedLast, int64_t(from))) + 1;
            w.assign(size_t(to - from), 0.0);
            double sum = 0;
            for (int64_t j = first; j <= last; ++j) {
                const double k = Lanczos3((double(j) - centre) / scale);
                const int64_t at = std::min<int64_t>(std::max<int64_t>(j, 0), int64_t(S) - 1);
                w[size_t(at - int64_t(from))] += k;
                sum += k;
            }
            for (double& v : w)
                v /= sum;
            Quantise(w, weights[i]);
        }
        // Zero weights at either end need no source rows.
        std::vector<int32_t>& q = weights[i];
        size_t b = 0, e = q.size();
        while (e > 1 && q[e - 1] == 0)
            --e;
        while (b + 1 < e && q[b] == 0)
            ++b;
        q = std::vector<int32_t>(q.begin() + ptrdiff_t(b), q.begin() + ptrdiff_t(e));
        lo[i] = uint32_t(from + b);
    }

    FilterTaps t;
    t.count = size;
    for (const auto& q : weights)
        t.taps = std::max<uint32_t>(t.taps, uint32_t(q.size()));
    t.first.resize(size);
    t.weight.assign(size_t(size) * t.taps, 0);
    for (uint32_t i = 0; i < size; ++i) {
        // The same taps for every position: start earlier where the row
        // would run past the source, with zero weights before the first.
        const uint32_t first = std::min<uint32_t>(lo[i], sourceSize - t.taps);
        t.first[i] = first;
        for (size_t j = 0; j < weights[i].size(); ++j)
            t.weight[size_t(i) * t.taps + (lo[i] - first) + j] = int16_t(weights[i][j]);
    }
    return t;
}

void VerticalPassPlain(const uint8_t* const* rows, const int16_t* w, unsigned taps, size_t from, size_t n,
                       int16_t* out)
{
    for (size_t i = from; i < n; ++i) {
        int32_t acc = 0;
        for (unsigned t = 0; t < taps; ++t)
            acc += int32_t(rows[t][i]) * w[t];
        out[i] = int16_t((acc + (1 << (kVerticalShift - 1))) >> kVerticalShift);
    }
}

namespace {

// Sixteen values a step: the bytes of two rows interleaved into 16-bit
// pairs, multiplied by the pair of weights and summed in 32-bit lanes
// (madd), which is the plain loop's sum in another order of exact integer
// additions.
__attribute__((target("avx2")))
void VerticalPassAvx2(const uint8_t* const* rows, const int32_t* pairs, unsigned taps, size_t n, int16_t* out,
                      size_t& done)
{
    const __m256i round = _mm256_set1_epi32(1 << (kVerticalShift - 1));
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
        unsigned t = 0;
        for (; t + 2 <= taps; t += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t + 1] + i));
            const __m256i wp = _mm256_set1_epi32(pairs[t / 2]);
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b)), wp));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b)), wp));
        }
        if (t < taps) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
            const __m256i wp = _mm256_set1_epi32(pairs[t / 2]);
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, zero)), wp));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, zero)), wp));
        }
        acc0 = _mm256_srai_epi32(_mm256_add_epi32(acc0, round), kVerticalShift);
        acc1 = _mm256_srai_epi32(_mm256_add_epi32(acc1, round), kVerticalShift);
        // packs works within 128-bit halves: 0-3 8-11 | 4-7 12-15.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(acc0, acc1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), words);
    }
    done = i;
}

template <unsigned BPP>
void HorizontalPlain(const int16_t* in, const FilterTaps& columns, uint8_t* out)
{
    const unsigned taps = columns.taps;
    for (uint32_t x = 0; x < columns.count; ++x) {
        const int16_t* w = columns.weight.data() + size_t(x) * taps;
        const int16_t* p = in + size_t(columns.first[x]) * BPP;
        int32_t acc[BPP];
        for (unsigned c = 0; c < BPP; ++c)
            acc[c] = 1 << (kHorizontalShift - 1);
        for (unsigned t = 0; t < taps; ++t)
            for (unsigned c = 0; c < BPP; ++c)
                acc[c] += int32_t(p[t * BPP + c]) * w[t];
        for (unsigned c = 0; c < BPP; ++c) {
            const int32_t v = acc[c] >> kHorizontalShift;
            out[size_t(x) * BPP + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

// Eight channel values a step, widened to 32-bit lanes: with the weight in
// the low half of each lane and 0 in the high half, madd gives the exact
// product. The lanes of a pixel's channel c are c, c + bpp, ... of each
// group of 8 x bpp; their sum is the plain loop's, added in another order.
template <unsigned BPP>
__attribute__((target("avx2")))
void HorizontalAvx2(const int16_t* in, const FilterTaps& columns, const WideTaps& wide, uint8_t* out)
{
    const size_t groups = wide.stride / (8 * BPP);
    alignas(32) int32_t lanes[8 * BPP];
    for (uint32_t x = 0; x < columns.count; ++x) {
        const int16_t* p = in + size_t(columns.first[x]) * BPP;
        const int32_t* w = wide.weight.data() + size_t(x) * wide.stride;
        __m256i acc[BPP];
        for (unsigned r = 0; r < BPP; ++r)
            acc[r] = _mm256_setzero_si256();
        for (size_t g = 0; g < groups; ++g)
            for (unsigned r = 0; r < BPP; ++r) {
                const size_t at = (g * BPP + r) * 8;
                const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
                const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + at));
                acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(v, k));
            }
        for (unsigned r = 0; r < BPP; ++r)
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8 * r), acc[r]);
        for (unsigned c = 0; c < BPP; ++c) {
            int32_t sum = 1 << (kHorizontalShift - 1);
            for (unsigned k = c; k < 8 * BPP; k += BPP)
                sum += lanes[k];
            const int32_t v = sum >> kHorizontalShift;
            out[size_t(x) * BPP + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

// Below this many taps the pixel's lane sums cost more than the products
// they save.
constexpr uint32_t kWideTaps = 8;

}  // namespace

WideTaps BuildWideTaps(const FilterTaps& columns, unsigned bpp)
{
    WideTaps wide;
    if (columns.taps < kWideTaps || !bbGeometry::UseAvx2())
        return wide;
    const size_t group = 8 * size_t(bpp);
    wide.stride = (size_t(columns.taps) * bpp + group - 1) / group * group;
    wide.weight.assign(wide.stride * columns.count, 0);
    for (uint32_t x = 0; x < columns.count; ++x)
        for (uint32_t t = 0; t < columns.taps; ++t)
            for (unsigned c = 0; c < bpp; ++c)
                wide.weight[x * wide.stride + t * bpp + c] =
                    int32_t(uint16_t(columns.weight[size_t(x) * columns.taps + t]));
    return wide;
}

void VerticalPass(const uint8_t* const* rows, const int16_t* w, const int32_t* pairs, unsigned taps, size_t n,
                  int16_t* out)
{
    size_t done = 0;
    if (bbGeometry::UseAvx2())
        VerticalPassAvx2(rows, pairs, taps, n, out, done);
    VerticalPassPlain(rows, w, taps, done, n, out);
}

void HorizontalPass(const int16_t* in, const FilterTaps& columns, const WideTaps& wide, unsigned bpp, uint8_t* out)
{
    if (wide.stride && bbGeometry::UseAvx2()) {
        if (bpp == 3)
            HorizontalAvx2<3>(in, columns, wide, out);
        else
            HorizontalAvx2<1>(in, columns, wide, out);
        return;
    }
    if (bpp == 3)
        HorizontalPlain<3>(in, columns, out);
    else
        HorizontalPlain<1>(in, columns, out);
}

}  // namespace bbReduce
