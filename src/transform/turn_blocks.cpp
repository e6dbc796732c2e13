// The quarter turns' block copy: whole blocks transposed in registers, the
// rows and columns past them pixel by pixel.
#include "transform/turn_blocks.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "platform/cpu.h"

namespace bbGeometry {

namespace {

// Rows [r0, r1), columns [c0, c1) of the block, pixel by pixel.
void PlainRect(unsigned bpp, const uint8_t* first, ptrdiff_t stepX, bool down, uint8_t* out, size_t outStride,
               uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1)
{
    const ptrdiff_t stepY = down ? ptrdiff_t(bpp) : -ptrdiff_t(bpp);
    for (uint32_t r = r0; r < r1; ++r) {
        const uint8_t* p = first + ptrdiff_t(r) * stepY + ptrdiff_t(c0) * stepX;
        uint8_t* o = out + size_t(r) * outStride + size_t(c0) * bpp;
        for (uint32_t i = c0; i < c1; ++i, p += stepX, o += bpp)
            for (unsigned c = 0; c < bpp; ++c)
                o[c] = p[c];
    }
}

// The lines of `bytes` bytes of rows [from, to) of `out`, asked for ahead
// of writing them: a block's stores land in rows far apart, which the
// hardware does not fetch ahead. Only a hint.
inline void PrefetchRowsForWriting(uint8_t* out, size_t stride, uint32_t from, uint32_t to, size_t bytes)
{
    for (uint32_t r = from; r < to; ++r)
        for (size_t b = 0; b < bytes; b += 64)
            __builtin_prefetch(out + size_t(r) * stride + b, 1);
}

// A block reads many source rows at once, more streams than the hardware
// follows: the line two ahead along each row is asked for while the block
// before it is copied.
constexpr ptrdiff_t kAhead = 128;

// Gray and palette, 16 x 16 bytes: v[j] byte k is the pixel of result row
// r0 + k, column c0 + j; three rounds of unpacking transpose them.
__attribute__((target("ssse3"))) void Bytes16x16Ssse3(const uint8_t* first, ptrdiff_t stepX, bool down,
                                                        uint8_t* out, size_t outStride, uint32_t rows,
                                                        uint32_t columns)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const ptrdiff_t stepY = down ? 1 : -1, ahead = down ? kAhead : -kAhead;
    for (uint32_t r0 = 0; r0 + 16 <= rows; r0 += 16) {
        PrefetchRowsForWriting(out, outStride, r0 + 16, std::min(rows, r0 + 32), columns);
        for (uint32_t c0 = 0; c0 + 16 <= columns; c0 += 16) {
            const uint8_t* base = first + ptrdiff_t(r0) * stepY + ptrdiff_t(c0) * stepX;
            __m128i v[16], a[16];
            for (int j = 0; j < 16; ++j) {
                const uint8_t* p = base + ptrdiff_t(j) * stepX;
                _mm_prefetch(reinterpret_cast<const char*>(p + ahead), _MM_HINT_T0);
                v[j] = down ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                            : _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 15)), reverse);
            }
            for (int j = 0; j < 16; j += 2) {
                a[j] = _mm_unpacklo_epi8(v[j], v[j + 1]);
                a[j + 1] = _mm_unpackhi_epi8(v[j], v[j + 1]);
            }
            for (int m = 0; m < 16; m += 4) {
                v[m] = _mm_unpacklo_epi16(a[m], a[m + 2]);
                v[m + 1] = _mm_unpackhi_epi16(a[m], a[m + 2]);
                v[m + 2] = _mm_unpacklo_epi16(a[m + 1], a[m + 3]);
                v[m + 3] = _mm_unpackhi_epi16(a[m + 1], a[m + 3]);
            }
            for (int p = 0; p < 16; p += 8)
                for (int q = 0; q < 4; ++q) {
                    a[p + 2 * q] = _mm_unpacklo_epi32(v[p + q], v[p + 4 + q]);
                    a[p + 2 * q + 1] = _mm_unpackhi_epi32(v[p + q], v[p + 4 + q]);
                }
            uint8_t* o = out + size_t(r0) * outStride + c0;
            for (int q = 0; q < 8; ++q) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + size_t(2 * q) * outStride),
                                 _mm_unpacklo_epi64(a[q], a[8 + q]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + size_t(2 * q + 1) * outStride),
                                 _mm_unpackhi_epi64(a[q], a[8 + q]));
            }
        }
    }
}

// The same network on both halves of 256-bit rows: 32 source bytes per
// column, the low half result rows r0 .. r0 + 15, the high half the 16
// below them.
__attribute__((target("avx2"))) void Bytes32x16Avx2(const uint8_t* first, ptrdiff_t stepX, bool down, uint8_t* out,
                                                      size_t outStride, uint32_t rows, uint32_t columns)
{
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12,
                                             11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const ptrdiff_t stepY = down ? 1 : -1, ahead = down ? kAhead : -kAhead;
    for (uint32_t r0 = 0; r0 + 32 <= rows; r0 += 32) {
        PrefetchRowsForWriting(out, outStride, r0 + 32, std::min(rows, r0 + 64), columns);
        for (uint32_t c0 = 0; c0 + 16 <= columns; c0 += 16) {
            const uint8_t* base = first + ptrdiff_t(r0) * stepY + ptrdiff_t(c0) * stepX;
            __m256i v[16], a[16];
            for (int j = 0; j < 16; ++j) {
                const uint8_t* p = base + ptrdiff_t(j) * stepX;
                _mm_prefetch(reinterpret_cast<const char*>(p + ahead), _MM_HINT_T0);
                if (down) {
                    v[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                } else {
                    // The 32 bytes ending at p, last first: each half
                    // reversed, then the halves swapped.
                    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 31));
                    v[j] = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(w, reverse), 0x4E);
                }
            }
            for (int j = 0; j < 16; j += 2) {
                a[j] = _mm256_unpacklo_epi8(v[j], v[j + 1]);
                a[j + 1] = _mm256_unpackhi_epi8(v[j], v[j + 1]);
            }
            for (int m = 0; m < 16; m += 4) {
                v[m] = _mm256_unpacklo_epi16(a[m], a[m + 2]);
                v[m + 1] = _mm256_unpackhi_epi16(a[m], a[m + 2]);
                v[m + 2] = _mm256_unpacklo_epi16(a[m + 1], a[m + 3]);
                v[m + 3] = _mm256_unpackhi_epi16(a[m + 1], a[m + 3]);
            }
            for (int p = 0; p < 16; p += 8)
                for (int q = 0; q < 4; ++q) {
                    a[p + 2 * q] = _mm256_unpacklo_epi32(v[p + q], v[p + 4 + q]);
                    a[p + 2 * q + 1] = _mm256_unpackhi_epi32(v[p + q], v[p + 4 + q]);
                }
            uint8_t* o = out + size_t(r0) * outStride + c0;
            const size_t half = size_t(16) * outStride;
            for (int q = 0; q < 8; ++q) {
                const __m256i even = _mm256_unpacklo_epi64(a[q], a[8 + q]);
                const __m256i odd = _mm256_unpackhi_epi64(a[q], a[8 + q]);
                uint8_t* row = o + size_t(2 * q) * outStride;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm256_castsi256_si128(even));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + outStride), _mm256_castsi256_si128(odd));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + half), _mm256_extracti128_si256(even, 1));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + half + outStride),
                                 _mm256_extracti128_si256(odd, 1));
            }
        }
    }
}

// RGB, 4 x 4 pixels, each widened to 32 bits for the transpose and
// narrowed again; every load and store touches exactly the block's 12
// bytes of a row.
__attribute__((target("ssse3"))) void Rgb4x4Ssse3(const uint8_t* first, ptrdiff_t stepX, bool down, uint8_t* out,
                                                    size_t outStride, uint32_t rows, uint32_t columns)
{
    // Lane k: the pixel of result row r0 + k, from the 12 loaded bytes (the
    // lowest address first: row r0 going down, row r0 + 3 going up).
    const __m128i widen = down ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                               : _mm_setr_epi8(9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1);
    const __m128i narrow = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const ptrdiff_t stepY = down ? 3 : -3, lowest = down ? 0 : -9, ahead = down ? kAhead : -kAhead;
    for (uint32_t r0 = 0; r0 + 4 <= rows; r0 += 4) {
        PrefetchRowsForWriting(out, outStride, r0 + 8, std::min(rows, r0 + 12), size_t(columns) * 3);
        for (uint32_t c0 = 0; c0 + 4 <= columns; c0 += 4) {
            const uint8_t* base = first + ptrdiff_t(r0) * stepY + ptrdiff_t(c0) * stepX + lowest;
            __m128i v[4];
            for (int j = 0; j < 4; ++j) {
                const uint8_t* p = base + ptrdiff_t(j) * stepX;
                _mm_prefetch(reinterpret_cast<const char*>(p + ahead), _MM_HINT_T0);
                int tail;
                std::memcpy(&tail, p + 8, 4);
                const __m128i bytes =
                    _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_cvtsi32_si128(tail));
                v[j] = _mm_shuffle_epi8(bytes, widen);
            }
            const __m128i t0 = _mm_unpacklo_epi32(v[0], v[1]), t1 = _mm_unpacklo_epi32(v[2], v[3]);
            const __m128i t2 = _mm_unpackhi_epi32(v[0], v[1]), t3 = _mm_unpackhi_epi32(v[2], v[3]);
            const __m128i r[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                                  _mm_unpackhi_epi64(t2, t3)};
            uint8_t* o = out + size_t(r0) * outStride + size_t(c0) * 3;
            for (int k = 0; k < 4; ++k) {
                const __m128i packed = _mm_shuffle_epi8(r[k], narrow);
                uint8_t* row = o + size_t(k) * outStride;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(row), packed);
                const int tail = _mm_cvtsi128_si32(_mm_srli_si128(packed, 8));
                std::memcpy(row + 8, &tail, 4);
            }
        }
    }
}

// RGB, 8 x 8 pixels: a column's 24 bytes loaded as 16 + 8 and spread over
// the two halves (four pixels each, widened to 32 bits), an 8 x 8
// transpose of 32-bit lanes, each result row narrowed back to 24 bytes and
// stored as 16 + 8.
__attribute__((target("avx2"))) void Rgb8x8Avx2(const uint8_t* first, ptrdiff_t stepX, bool down, uint8_t* out,
                                                  size_t outStride, uint32_t rows, uint32_t columns)
{
    // Lane k of a half: the k-th of its four pixels, in result row order
    // (going up the lowest address holds the last row).
    const __m256i widen = down ? _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3,
                                                  4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                               : _mm256_setr_epi8(9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1, 9, 10, 11, -1,
                                                  6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1);
    const __m256i narrow = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                            8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const ptrdiff_t stepY = down ? 3 : -3, lowest = down ? 0 : -21, ahead = down ? kAhead : -kAhead;
    for (uint32_t r0 = 0; r0 + 8 <= rows; r0 += 8) {
        PrefetchRowsForWriting(out, outStride, r0 + 8, std::min(rows, r0 + 16), size_t(columns) * 3);
        for (uint32_t c0 = 0; c0 + 8 <= columns; c0 += 8) {
            const uint8_t* base = first + ptrdiff_t(r0) * stepY + ptrdiff_t(c0) * stepX + lowest;
            __m256i v[8];
            // v[j] lane e: the pixel of result row r0 + e, column c0 + j.
            for (int j = 0; j < 8; ++j) {
                const uint8_t* p = base + ptrdiff_t(j) * stepX;
                _mm_prefetch(reinterpret_cast<const char*>(p + ahead), _MM_HINT_T0);
                const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
                const __m128i mid = _mm_alignr_epi8(hi, lo, 12);  // bytes 12 .. 23 first
                const __m256i w = down ? _mm256_set_m128i(mid, lo) : _mm256_set_m128i(lo, mid);
                v[j] = _mm256_shuffle_epi8(w, widen);
            }
            // u[m] low half: result row m, columns 0 .. 3 (u[4 + m]: 4 .. 7);
            // high half: row 4 + m.
            __m256i u[8];
            for (int g = 0; g < 8; g += 4) {
                const __m256i t0 = _mm256_unpacklo_epi32(v[g], v[g + 1]), t1 = _mm256_unpackhi_epi32(v[g], v[g + 1]);
                const __m256i t2 = _mm256_unpacklo_epi32(v[g + 2], v[g + 3]);
                const __m256i t3 = _mm256_unpackhi_epi32(v[g + 2], v[g + 3]);
                u[g] = _mm256_unpacklo_epi64(t0, t2);
                u[g + 1] = _mm256_unpackhi_epi64(t0, t2);
                u[g + 2] = _mm256_unpacklo_epi64(t1, t3);
                u[g + 3] = _mm256_unpackhi_epi64(t1, t3);
            }
            uint8_t* o = out + size_t(r0) * outStride + size_t(c0) * 3;
            for (int m = 0; m < 4; ++m)
                for (int h = 0; h < 2; ++h) {
                    const __m256i row = h ? _mm256_permute2x128_si256(u[m], u[4 + m], 0x31)
                                          : _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
                    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(row, narrow), compact);
                    uint8_t* to = o + size_t(m + 4 * h) * outStride;
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(packed));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(packed, 1));
                }
        }
    }
}

using BlockKernel = void (*)(const uint8_t*, ptrdiff_t, bool, uint8_t*, size_t, uint32_t, uint32_t);

// The whole blocks of `sideRows` rows by `sideColumns` columns with
// `kernel`, the columns right of them and the rows under them pixel by
// pixel.
void Cover(BlockKernel kernel, uint32_t sideRows, uint32_t sideColumns, unsigned bpp, const uint8_t* first,
           ptrdiff_t stepX, bool down, uint8_t* out, size_t outStride, uint32_t rows, uint32_t columns)
{
    const uint32_t wholeRows = rows - rows % sideRows, wholeColumns = columns - columns % sideColumns;
    kernel(first, stepX, down, out, outStride, wholeRows, wholeColumns);
    PlainRect(bpp, first, stepX, down, out, outStride, 0, wholeRows, wholeColumns, columns);
    PlainRect(bpp, first, stepX, down, out, outStride, wholeRows, rows, 0, columns);
}

}  // namespace

TurnKernel BestTurnKernel()
{
    if (bbPlatform::VectorKernels(bbPlatform::CpuFeature::Avx2))
        return TurnKernel::Avx2;
    if (bbPlatform::VectorKernels(bbPlatform::CpuFeature::Ssse3))
        return TurnKernel::Ssse3;
    return TurnKernel::Plain;
}

bool TurnKernelRuns(TurnKernel kernel)
{
    switch (kernel) {
    case TurnKernel::Plain: return true;
    case TurnKernel::Ssse3: return bbPlatform::ProcessorHas(bbPlatform::CpuFeature::Ssse3);
    case TurnKernel::Avx2: return bbPlatform::ProcessorHas(bbPlatform::CpuFeature::Avx2);
    }
    return false;
}

void TurnBlock(TurnKernel kernel, unsigned bpp, const uint8_t* first, ptrdiff_t stepX, bool down, uint8_t* out,
               size_t outStride, uint32_t rows, uint32_t columns)
{
    if (bpp == 1 && kernel == TurnKernel::Avx2) {
        // The rows under the last 32 in blocks of 16.
        const uint32_t wide = rows - rows % 32;
        Cover(Bytes32x16Avx2, 32, 16, 1, first, stepX, down, out, outStride, wide, columns);
        Cover(Bytes16x16Ssse3, 16, 16, 1, first + (down ? ptrdiff_t(wide) : -ptrdiff_t(wide)), stepX, down,
              out + size_t(wide) * outStride, outStride, rows - wide, columns);
    } else if (bpp == 1 && kernel == TurnKernel::Ssse3) {
        Cover(Bytes16x16Ssse3, 16, 16, 1, first, stepX, down, out, outStride, rows, columns);
    } else if (bpp == 3 && kernel == TurnKernel::Avx2) {
        Cover(Rgb8x8Avx2, 8, 8, 3, first, stepX, down, out, outStride, rows, columns);
    } else if (bpp == 3 && kernel == TurnKernel::Ssse3) {
        Cover(Rgb4x4Ssse3, 4, 4, 3, first, stepX, down, out, outStride, rows, columns);
    } else {
        PlainRect(bpp, first, stepX, down, out, outStride, 0, rows, 0, columns);
    }
}

}  // namespace bbGeometry
