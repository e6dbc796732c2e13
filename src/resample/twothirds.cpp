// Two-thirds reduction: every 3 x 3 block of source pixels becomes 2 x 2.
//
// Rows are taken in triples from the top of the run; a band that does not
// complete its last triple leaves up to two rows in the carry buffer for the
// next band. Each triple is reduced horizontally into a scratch buffer of
// three output rows, then vertically into its two output rows. A value
// pair comes from (p0, p1, p2) with weights 2/3 and 1/3, rounded either
// jointly, (2 p0 + p1) / 3, or split, (2 p0) / 3 + p1 / 3; which one each
// pass uses depends on the depth and on where the triple comes from.
#include <algorithm>
#include <cstring>

#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include "platform/platform.h"
#include "resample/resample_internal.h"

using namespace bbResample;

namespace {

enum Rounding { kSplit, kJoint };

// The first value of a pair; the second is Weigh(p2, p1).
template <Rounding R>
inline uint16_t Weigh(uint16_t near, uint16_t middle)
{
    if (R == kJoint)
        return static_cast<uint16_t>((2 * near + middle) / 3);
    return static_cast<uint16_t>((2 * near) / 3 + middle / 3);
}

template <Rounding R, int Channels>
void ReduceRowPlain(const uint8_t* src, size_t triples, uint8_t* out)
{
    for (size_t k = 0; k < triples; ++k) {
        for (int ch = 0; ch < Channels; ++ch) {
            const uint16_t p0 = src[(3 * k) * Channels + ch];
            const uint16_t p1 = src[(3 * k + 1) * Channels + ch];
            const uint16_t p2 = src[(3 * k + 2) * Channels + ch];
            out[(2 * k) * Channels + ch] = static_cast<uint8_t>(Weigh<R>(p0, p1));
            out[(2 * k + 1) * Channels + ch] = static_cast<uint8_t>(Weigh<R>(p2, p1));
        }
    }
}

// ---- vectors: the same integers, 16 values at a time ----

// x / 3 for 16-bit x up to 765: (x * 0xAAAB) >> 17 is exact there.
inline __m128i Div3(__m128i x)
{
    return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(0xAAAB))), 1);
}

template <Rounding R>
inline __m128i Weigh16(__m128i near, __m128i middle)
{
    const __m128i twice = _mm_add_epi16(near, near);
    if (R == kJoint)
        return Div3(_mm_add_epi16(twice, middle));
    return _mm_add_epi16(Div3(twice), Div3(middle));
}

template <Rounding R>
inline __m128i Weigh8(__m128i near, __m128i middle)
{
    const __m128i z = _mm_setzero_si128();
    __m128i lo = Weigh16<R>(_mm_unpacklo_epi8(near, z), _mm_unpacklo_epi8(middle, z));
    __m128i hi = Weigh16<R>(_mm_unpackhi_epi8(near, z), _mm_unpackhi_epi8(middle, z));
    return _mm_packus_epi16(lo, hi);
}

bool HaveAvx2();
template <Rounding R>
__attribute__((target("avx2"))) size_t WeighBytesAvx2(const uint8_t* near, const uint8_t* middle, size_t n, uint8_t* o);

// o[i] = Weigh(near[i], middle[i]) for i < n.
template <Rounding R>
void WeighBytes(const uint8_t* near, const uint8_t* middle, size_t n, uint8_t* o)
{
    size_t i = 0;
    const size_t vectorEnd = VectorsAllowed() ? n : 0;
    if (HaveAvx2())
        i = WeighBytesAvx2<R>(near, middle, n, o);
    for (; i + 16 <= vectorEnd; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i),
                         Weigh8<R>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(middle + i))));
    for (; i < n; ++i)
        o[i] = static_cast<uint8_t>(Weigh<R>(near[i], middle[i]));
}

// ---- AVX2 (chosen at run time): the same steps on 32 bytes at once ----

bool HaveAvx2() { return bbPlatform::VectorKernels(bbPlatform::CpuFeature::Avx2); }

__attribute__((target("avx2"), always_inline)) inline __m256i Div3x2(__m256i x)
{
    return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<short>(0xAAAB))), 1);
}

template <Rounding R>
__attribute__((target("avx2"), always_inline)) inline __m256i Weigh8x2(__m256i near, __m256i middle)
{
    // Unpacking and packing stay inside each 128-bit lane, so the bytes
    // come back in their order.
    const __m256i z = _mm256_setzero_si256();
    __m256i n[2] = {_mm256_unpacklo_epi8(near, z), _mm256_unpackhi_epi8(near, z)};
    __m256i m[2] = {_mm256_unpacklo_epi8(middle, z), _mm256_unpackhi_epi8(middle, z)};
    __m256i r[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i twice = _mm256_add_epi16(n[h], n[h]);
        r[h] = R == kJoint ? Div3x2(_mm256_add_epi16(twice, m[h])) : _mm256_add_epi16(Div3x2(twice), Div3x2(m[h]));
    }
    return _mm256_packus_epi16(r[0], r[1]);
}

template <Rounding R>
__attribute__((target("avx2"))) size_t WeighBytesAvx2(const uint8_t* near, const uint8_t* middle, size_t n, uint8_t* o)
{
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i),
                            Weigh8x2<R>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(near + i)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(middle + i))));
    return i;
}

// 8 bits with SSSE3: 16 column triples (48 bytes) are split into their
// first, middle and third values by byte shuffles, weighed in vectors and
// interleaved back into 32 output bytes. Returns the triples done.
template <Rounding R>
__attribute__((target("ssse3"))) size_t ReduceRow8Ssse3(const uint8_t* src, size_t triples, uint8_t* out)
{
    // pick[q][b]: lane j takes source byte 3j + q from 16-byte block b, or
    // 0 (-1) when another block holds it.
    alignas(16) static const int8_t pick[3][3][16] = {
        {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13}},
        {{1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14}},
        {{2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15}},
    };
    size_t k = 0;
    for (; k + 16 <= triples; k += 16) {
        const __m128i* in = reinterpret_cast<const __m128i*>(src + 3 * k);
        const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1), c = _mm_loadu_si128(in + 2);
        __m128i p[3];
        for (int q = 0; q < 3; ++q)
            p[q] = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(pick[q][0]))),
                             _mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(pick[q][1])))),
                _mm_shuffle_epi8(c, _mm_load_si128(reinterpret_cast<const __m128i*>(pick[q][2]))));
        const __m128i first = Weigh8<R>(p[0], p[1]);
        const __m128i second = Weigh8<R>(p[2], p[1]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm_unpacklo_epi8(first, second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k + 16), _mm_unpackhi_epi8(first, second));
    }
    return k;
}

bool HaveSsse3() { return bbPlatform::VectorKernels(bbPlatform::CpuFeature::Ssse3); }

// 24 bits with SSSE3: for 8 triples (72 source bytes, 48 output bytes) the
// "near" and "middle" value of every output byte are shuffled straight into
// output order, then weighed in vectors. Output byte o = 6k + d of triple k
// weighs s[9k + d] (d < 3) or s[9k + d + 3] (d >= 3) against s[9k + 3 + d % 3].
struct Shuffle24 {
    alignas(16) int8_t m[3][2][5][16];  // [output vector][near/middle][source vector][lane]
    // Which source vectors hold the lanes of each output vector, near and
    // middle values: [r][a] = first, last.
    static constexpr int kFrom[3][2][2] = {{{0, 1}, {0, 1}}, {{1, 2}, {1, 3}}, {{2, 4}, {3, 4}}};
    Shuffle24()
    {
        for (int r = 0; r < 3; ++r)
            for (int a = 0; a < 2; ++a)
                for (int v = 0; v < 5; ++v) {
                    for (int l = 0; l < 16; ++l) {
                        int o = 16 * r + l, k = o / 6, d = o % 6;
                        int index = a == 0 ? 9 * k + (d < 3 ? d : d + 3) : 9 * k + 3 + d % 3;
                        bool here = index / 16 == v;
                        m[r][a][v][l] = here ? static_cast<int8_t>(index % 16) : -1;
                    }
                }
    }
};

template <Rounding R>
__attribute__((target("ssse3"))) size_t ReduceRow24Ssse3(const uint8_t* src, size_t triples, uint8_t* out)
{
    static const Shuffle24 sh;
    size_t k = 0;
    // The 5th source vector reaches 8 bytes into the next triple, which
    // exists while k + 8 < triples.
    for (; k + 8 < triples; k += 8) {
        __m128i in[5];
        for (int v = 0; v < 5; ++v)
            in[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 9 * k + 16 * v));
#pragma GCC unroll 3
        for (int r = 0; r < 3; ++r) {
            __m128i pick[2];
#pragma GCC unroll 2
            for (int a = 0; a < 2; ++a) {
                pick[a] = _mm_setzero_si128();
#pragma GCC unroll 3
                for (int v = Shuffle24::kFrom[r][a][0]; v <= Shuffle24::kFrom[r][a][1]; ++v)
                    pick[a] = _mm_or_si128(pick[a], _mm_shuffle_epi8(in[v], _mm_load_si128(reinterpret_cast<const __m128i*>(sh.m[r][a][v]))));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6 * k + 16 * r), Weigh8<R>(pick[0], pick[1]));
        }
    }
    return k;
}

// 24 bits with AVX2: two groups of 8 triples side by side, one in each
// 128-bit lane, with the shuffles of the SSSE3 form.
template <Rounding R>
__attribute__((target("avx2"))) size_t ReduceRow24Avx2(const uint8_t* src, size_t triples, uint8_t* out)
{
    static const Shuffle24 sh;
    size_t k = 0;
    // As in the SSSE3 form, the last vector of the second group reaches 8
    // bytes into the triple after it, which exists while k + 16 < triples.
    for (; k + 16 < triples; k += 16) {
        __m256i in[5];
        for (int v = 0; v < 5; ++v)
            in[v] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(src + 9 * (k + 8) + 16 * v),
                                        reinterpret_cast<const __m128i*>(src + 9 * k + 16 * v));
#pragma GCC unroll 3
        for (int r = 0; r < 3; ++r) {
            __m256i pick[2];
#pragma GCC unroll 2
            for (int a = 0; a < 2; ++a) {
                pick[a] = _mm256_setzero_si256();
#pragma GCC unroll 3
                for (int v = Shuffle24::kFrom[r][a][0]; v <= Shuffle24::kFrom[r][a][1]; ++v)
                    pick[a] = _mm256_or_si256(
                        pick[a], _mm256_shuffle_epi8(in[v], _mm256_broadcastsi128_si256(_mm_load_si128(
                                                                reinterpret_cast<const __m128i*>(sh.m[r][a][v])))));
            }
            _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(out + 6 * (k + 8) + 16 * r),
                                 reinterpret_cast<__m128i*>(out + 6 * k + 16 * r), Weigh8x2<R>(pick[0], pick[1]));
        }
    }
    return k;
}

template <Rounding R>
__attribute__((target("avx2"), always_inline)) inline __m256i Weigh16x2(__m256i near, __m256i middle)
{
    const __m256i twice = _mm256_add_epi16(near, near);
    if (R == kJoint)
        return Div3x2(_mm256_add_epi16(twice, middle));
    return _mm256_add_epi16(Div3x2(twice), Div3x2(middle));
}

// 24 bits with AVX2, both passes of a row triple at once: the horizontal
// values of the three rows stay in 16-bit lanes (at most 255, so the pack
// and unpack between the passes would change nothing) and are weighed
// vertically straight into the two output rows; no scratch row is written
// or read. Shuffles and lanes as in ReduceRow24Avx2. Returns the triples
// done.
template <Rounding H, Rounding V>
__attribute__((target("avx2"))) size_t ReduceTriple24Avx2(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2,
                                                          size_t triples, uint8_t* o0, uint8_t* o1)
{
    static const Shuffle24 sh;
    const uint8_t* rows[3] = {r0, r1, r2};
    const __m256i z = _mm256_setzero_si256();
    size_t k = 0;
    // The last vector of the second group reaches 8 bytes into the triple
    // after it, which exists while k + 16 < triples.
    for (; k + 16 < triples; k += 16) {
#pragma GCC unroll 3
        for (int r = 0; r < 3; ++r) {
            __m256i lo[3], hi[3];  // horizontal values of rows 0..2, 16 bits
#pragma GCC unroll 3
            for (int q = 0; q < 3; ++q) {
                const uint8_t* src = rows[q];
                __m256i pick[2];
#pragma GCC unroll 2
                for (int a = 0; a < 2; ++a) {
                    pick[a] = _mm256_setzero_si256();
#pragma GCC unroll 3
                    for (int v = Shuffle24::kFrom[r][a][0]; v <= Shuffle24::kFrom[r][a][1]; ++v)
                        pick[a] = _mm256_or_si256(
                            pick[a],
                            _mm256_shuffle_epi8(
                                _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(src + 9 * (k + 8) + 16 * v),
                                                    reinterpret_cast<const __m128i*>(src + 9 * k + 16 * v)),
                                _mm256_broadcastsi128_si256(
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(sh.m[r][a][v])))));
                }
                lo[q] = Weigh16x2<H>(_mm256_unpacklo_epi8(pick[0], z), _mm256_unpacklo_epi8(pick[1], z));
                hi[q] = Weigh16x2<H>(_mm256_unpackhi_epi8(pick[0], z), _mm256_unpackhi_epi8(pick[1], z));
            }
            const __m256i first = _mm256_packus_epi16(Weigh16x2<V>(lo[0], lo[1]), Weigh16x2<V>(hi[0], hi[1]));
            const __m256i second = _mm256_packus_epi16(Weigh16x2<V>(lo[2], lo[1]), Weigh16x2<V>(hi[2], hi[1]));
            _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(o0 + 6 * (k + 8) + 16 * r),
                                 reinterpret_cast<__m128i*>(o0 + 6 * k + 16 * r), first);
            _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(o1 + 6 * (k + 8) + 16 * r),
                                 reinterpret_cast<__m128i*>(o1 + 6 * k + 16 * r), second);
        }
    }
    return k;
}

template <Rounding R, int Channels>
void ReduceRow(const uint8_t* src, size_t triples, uint8_t* out)
{
    size_t done = 0;
    if (Channels == 3 && HaveAvx2())
        done = ReduceRow24Avx2<R>(src, triples, out);
    if (HaveSsse3())
        done += Channels == 3 ? ReduceRow24Ssse3<R>(src + 9 * done, triples - done, out + 6 * done)
                              : ReduceRow8Ssse3<R>(src, triples, out);
    ReduceRowPlain<R, Channels>(src + 3 * done * Channels, triples - done, out + 2 * done * Channels);
}

template <Rounding R>
void ReduceColumns(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, size_t n, uint8_t* o0, uint8_t* o1)
{
    WeighBytes<R>(r0, r1, n, o0);
    WeighBytes<R>(r2, r1, n, o1);
}

// 1 bit: the first and third pixel of each column triple. All W bits are
// written; the spare bits of the last byte stay as the zero-filled scratch
// buffer has them.
void ReduceBits(const uint8_t* src, size_t triples, uint8_t* out)
{
    for (size_t k = 0; k < triples; ++k) {
        SetBit(out, 2 * k, GetBit(src, 3 * k));
        SetBit(out, 2 * k + 1, GetBit(src, 3 * k + 2));
    }
}

// The geometry of one call.
struct Layout {
    unsigned depth;     // 1, 8 or 24
    size_t triples;     // column triples: w / 3
    size_t inRow;       // bytes of a source row
    size_t outRow;      // bytes of an output row
};

template <Rounding H, Rounding V>
void ReduceTriple(const Layout& l, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* scratch,
                  uint8_t* out)
{
    uint8_t* s0 = scratch;
    uint8_t* s1 = scratch + l.outRow;
    uint8_t* s2 = scratch + 2 * l.outRow;
    uint8_t* o0 = out;
    uint8_t* o1 = out + l.outRow;
    if (l.depth == 1) {
        ReduceBits(r0, l.triples, s0);
        ReduceBits(r1, l.triples, s1);
        ReduceBits(r2, l.triples, s2);
        // Rows: the first and the third of the triple.
        std::memcpy(o0, s0, l.outRow);
        std::memcpy(o1, s2, l.outRow);
        return;
    }
    if (l.depth == 8) {
        ReduceRow<H, 1>(r0, l.triples, s0);
        ReduceRow<H, 1>(r1, l.triples, s1);
        ReduceRow<H, 1>(r2, l.triples, s2);
        ReduceColumns<V>(s0, s1, s2, l.outRow, o0, o1);
        return;
    }
    // 24 bits: the fused vectors first, the rest of the row through the
    // scratch rows.
    const size_t done = HaveAvx2() ? ReduceTriple24Avx2<H, V>(r0, r1, r2, l.triples, o0, o1) : 0;
    if (done == l.triples)
        return;
    ReduceRow<H, 3>(r0 + 9 * done, l.triples - done, s0);
    ReduceRow<H, 3>(r1 + 9 * done, l.triples - done, s1);
    ReduceRow<H, 3>(r2 + 9 * done, l.triples - done, s2);
    ReduceColumns<V>(s0, s1, s2, l.outRow - 6 * done, o0 + 6 * done, o1 + 6 * done);
}

}  // namespace

unsigned long CImageResample::ApplyTwoThirds256(unsigned long sourceWidth, unsigned long sourceHeight,
                                                unsigned int sourceBitsPixel, unsigned char* source,
                                                FilterStage stage, unsigned char* destination, IMAGEtagSIZE* size)
{
    return TwoThirds(8, sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
}

unsigned long CImageResample::ApplyTwoThirdsRGB(unsigned long sourceWidth, unsigned long sourceHeight,
                                                unsigned int sourceBitsPixel, unsigned char* source,
                                                FilterStage stage, unsigned char* destination, IMAGEtagSIZE* size)
{
    return TwoThirds(24, sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
}

unsigned long CImageResample::ApplyTwoThirdsBW(unsigned long sourceWidth, unsigned long sourceHeight,
                                               unsigned int sourceBitsPixel, unsigned char* source,
                                               FilterStage stage, unsigned char* destination, IMAGEtagSIZE* size)
{
    return TwoThirds(1, sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
}

unsigned long CImageResample::TwoThirds(unsigned int depth, unsigned long sourceWidth, unsigned long sourceHeight,
                                        unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                        unsigned char* destination, IMAGEtagSIZE* size)
{
    if (sourceBitsPixel != depth || static_cast<uint32_t>(stage) > fsLast)
        return kRefused;
    if (sourceWidth > UINT32_MAX || sourceHeight > UINT32_MAX)
        return kRefused;
    const uint64_t w = sourceWidth, h = sourceHeight;
    Layout l;
    l.depth = depth;
    l.triples = static_cast<size_t>(w / 3);
    const uint64_t W = 2 * l.triples;
    // 1-bit rows start at whole bytes: w / 8 bytes when w is a multiple of
    // 8, and the byte holding the last pixels otherwise, so no pixel is
    // read from the next row or beyond the band.
    l.inRow = static_cast<size_t>(depth == 1 ? (w + 7) / 8 : w * (depth / 8));
    l.outRow = static_cast<size_t>(depth == 1 ? (W + 7) / 8 : W * (depth / 8));
    const uint64_t carryNeed = 3 * static_cast<uint64_t>(l.inRow);

    if (stage == fsLast || h == 0) {
        SetSize(size, W, 0);
        return 0;
    }
    uint64_t rows;
    if (stage == fsFirst) {
        rows = 2 * (h / 3);
    } else {
        // Only a band that continues this run's carry is taken.
        if (h < 3 - carryRows || w != carryWidth || !carry || carryBytes != carryNeed) {
            SetSize(size, W, 0);
            return 0;
        }
        rows = 2 * ((h + carryRows) / 3);
    }
    uint64_t bytes;
    if (!Product(l.outRow, rows, bytes))
        return kRefused;
    if (!destination) {
        SetSize(size, W, rows);
        return static_cast<unsigned long>(bytes);
    }

    bbPlatform::HeapBytes scratch = bbPlatform::AllocBytes(3 * l.outRow + 1, true);
    if (!scratch)
        return kRefused;
    // A carry buffer is reused only when it is exactly as large as this run
    // needs: a buffer left by a run of another depth or method of the same
    // width would be too small for this one.
    if (stage == fsFirst && !EnsureCarry(static_cast<unsigned long>(carryNeed)))
        return kRefused;

    const uint8_t* src = source;
    uint8_t* out = destination;
    const size_t in = l.inRow;
    uint64_t taken = 0;  // source rows of the band used so far

    if (stage == fsMiddle) {
        // Complete the carried triple from the top of the band.
        const size_t need = 3 - carryRows;
        std::memcpy(carry + carryRows * in, src, need * in);
        // Joint rounding in both passes at every depth, whether rows were
        // carried or not.
        ReduceTriple<kJoint, kJoint>(l, carry, carry + in, carry + 2 * in, scratch.get(), out);
        out += 2 * l.outRow;
        taken = need;
    }
    for (; taken + 3 <= h; taken += 3) {
        const uint8_t* r0 = src + taken * in;
        if (depth == 8 && stage == fsFirst)
            ReduceTriple<kSplit, kSplit>(l, r0, r0 + in, r0 + 2 * in, scratch.get(), out);
        else if (depth == 8)
            ReduceTriple<kSplit, kJoint>(l, r0, r0 + in, r0 + 2 * in, scratch.get(), out);
        else
            ReduceTriple<kJoint, kJoint>(l, r0, r0 + in, r0 + 2 * in, scratch.get(), out);
        out += 2 * l.outRow;
    }
    const uint64_t left = h - taken;
    std::memcpy(carry, src + taken * in, static_cast<size_t>(left * in));
    carryRows = static_cast<uint32_t>(left);
    carryWidth = static_cast<uint32_t>(w);

    SetSize(size, W, rows);
    return static_cast<unsigned long>(bytes);
}
