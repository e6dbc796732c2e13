// The grey row kernel: eight pixels per SSSE3 step, sixteen per AVX2 step.
//
// Each step gathers the red, green and blue bytes of eight pixels (24
// bytes) into 16-bit lanes with byte shuffles of two overlapping 16-byte
// loads (bytes 0..15 and 8..23, so nothing past the pixels is read), and
// sums 77 R + 150 G + 29 B + 128 in those lanes: at most 256 * 255 + 128 =
// 65,408, so the 16-bit sums never wrap and the shift by 8 gives exactly
// the plain loop's bytes. AVX2 does the same in both 128-bit halves, the
// second half on the next eight pixels.
#include "colormath/grey.h"

#include <immintrin.h>

#include "platform/cpu.h"

namespace bbGrey {

namespace {

// Byte shuffles, lowest byte first, of the load at byte 0 (A) and of the
// load at byte 8 (B) that put one channel of pixels 0..7 into 16-bit lanes
// (-1 clears a byte): red, green, blue in turn.
alignas(16) constexpr int8_t kShuffles[6][16] = {
    {0, -1, 3, -1, 6, -1, 9, -1, 12, -1, 15, -1, -1, -1, -1, -1},       // red from A: pixels 0..5
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 10, -1, 13, -1},   // red from B: pixels 6, 7
    {1, -1, 4, -1, 7, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1},      // green from A: pixels 0..4
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, -1, 11, -1, 14, -1},    // green from B: pixels 5..7
    {2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1},      // blue from A: pixels 0..4
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, -1, 12, -1, 15, -1},    // blue from B: pixels 5..7
};

inline __m128i Shuffle128(int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles[i])); }

// Eight pixels at `p` as eight 16-bit greys.
__attribute__((target("ssse3"), always_inline)) inline __m128i Eight(const uint8_t* p)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m128i r = _mm_or_si128(_mm_shuffle_epi8(a, Shuffle128(0)), _mm_shuffle_epi8(b, Shuffle128(1)));
    const __m128i g = _mm_or_si128(_mm_shuffle_epi8(a, Shuffle128(2)), _mm_shuffle_epi8(b, Shuffle128(3)));
    const __m128i bl = _mm_or_si128(_mm_shuffle_epi8(a, Shuffle128(4)), _mm_shuffle_epi8(b, Shuffle128(5)));
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(77)), _mm_mullo_epi16(g, _mm_set1_epi16(150)));
    sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_mullo_epi16(bl, _mm_set1_epi16(29)), _mm_set1_epi16(128)));
    return _mm_srli_epi16(sum, 8);
}

__attribute__((target("avx2"), always_inline)) inline __m256i Shuffle256(int i)
{
    return _mm256_broadcastsi128_si256(Shuffle128(i));
}

// Sixteen pixels at `p` as sixteen 16-bit greys: pixels 0..7 in the low
// half, 8..15 in the high half.
__attribute__((target("avx2"), always_inline)) inline __m256i Sixteen(const uint8_t* p)
{
    const __m256i a =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24)), 1);
    const __m256i b =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 1);
    const __m256i r = _mm256_or_si256(_mm256_shuffle_epi8(a, Shuffle256(0)), _mm256_shuffle_epi8(b, Shuffle256(1)));
    const __m256i g = _mm256_or_si256(_mm256_shuffle_epi8(a, Shuffle256(2)), _mm256_shuffle_epi8(b, Shuffle256(3)));
    const __m256i bl = _mm256_or_si256(_mm256_shuffle_epi8(a, Shuffle256(4)), _mm256_shuffle_epi8(b, Shuffle256(5)));
    __m256i sum =
        _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(77)), _mm256_mullo_epi16(g, _mm256_set1_epi16(150)));
    sum = _mm256_add_epi16(sum, _mm256_add_epi16(_mm256_mullo_epi16(bl, _mm256_set1_epi16(29)), _mm256_set1_epi16(128)));
    return _mm256_srli_epi16(sum, 8);
}

}  // namespace

void FromRGBPlain(const uint8_t* rgb, size_t n, uint8_t* grey)
{
    for (size_t x = 0; x < n; ++x, rgb += 3)
        grey[x] = uint8_t(Of(rgb[0], rgb[1], rgb[2]));
}

__attribute__((target("ssse3"))) void FromRGBSsse3(const uint8_t* rgb, size_t n, uint8_t* grey)
{
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const uint8_t* p = rgb + 3 * x;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + x), _mm_packus_epi16(Eight(p), Eight(p + 24)));
    }
    FromRGBPlain(rgb + 3 * x, n - x, grey + x);
}

__attribute__((target("avx2"))) void FromRGBAvx2(const uint8_t* rgb, size_t n, uint8_t* grey)
{
    size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        const uint8_t* p = rgb + 3 * x;
        // The pack interleaves the halves (0..7, 16..23, 8..15, 24..31):
        // the permute puts them back in order.
        const __m256i packed = _mm256_packus_epi16(Sixteen(p), Sixteen(p + 48));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + x), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    FromRGBSsse3(rgb + 3 * x, n - x, grey + x);
}

void FromRGB(const uint8_t* rgb, size_t n, uint8_t* grey)
{
    if (bbPlatform::VectorKernels(bbPlatform::CpuFeature::Avx2))
        FromRGBAvx2(rgb, n, grey);
    else if (bbPlatform::VectorKernels(bbPlatform::CpuFeature::Ssse3))
        FromRGBSsse3(rgb, n, grey);
    else
        FromRGBPlain(rgb, n, grey);
}

}  // namespace bbGrey
