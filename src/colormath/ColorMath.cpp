// CColorMath: a 256-entry palette and its 65,536-cell nearest-colour table.
//
// The table build is the expensive step (65,536 exact searches over 256
// entries, once per palette). It runs on a packed copy of the entries kept
// behind the table, four entries per SSE2 step or eight per AVX2 step: red
// and green as pairs of 16-bit differences so that one multiply-add gives
// dr^2 + dg^2, blue paired with 0. Differences stay within 16 bits and sums
// within 32 unsigned bits for every colour within +-32,000, so the packed
// search gives exactly the answer of the plain one there; farther colours
// go to the plain search.
//
// With AVX2, colours within -1792..2047 (the table's own corners and every
// colour the convertor's diffused error produces in practice) take a keyed
// search instead: differences scaled by 16 make the multiply-adds yield
// 256 * distance + index in one 32-bit value, so a single unsigned minimum
// per step finds the smallest distance with the lowest index on ties.
#include <immintrin.h>

#include <cstring>

#include "bitmapbuffer/ColorMath.h"
#include "colormath/colormath_internal.h"
#include "platform/cpu.h"
#include "platform/platform.h"

namespace {

constexpr size_t kPaletteBytes = 256 * sizeof(RGBQUAD);
// Packed entries, per group of eight: {r0 g0 .. r7 g7} {b0 0 .. b7 0} as
// 16-bit values, so that an SSE2 step takes four entries and an AVX2 step
// eight from the same layout.
constexpr size_t kPackedValues = 32 * 32;
// Keyed entries, per group of eight: {16r 16g} {16b 0} {16b -index}.
constexpr size_t kKeyedValues = 32 * 48;
constexpr size_t kTableBytes = CColorMathInternals::kCells + (kPackedValues + kKeyedValues) * sizeof(int16_t);
constexpr int kPackedLimit = 32000;
constexpr int kKeyedLow = -1792, kKeyedHigh = 2047;

int16_t* Packed(unsigned char* table) { return reinterpret_cast<int16_t*>(table + CColorMathInternals::kCells); }
int16_t* Keyed(unsigned char* table) { return Packed(table) + kPackedValues; }

void PackKeyed(const RGBQUAD* palette, int16_t* keyed)
{
    for (unsigned i = 0; i < 256; ++i) {
        int16_t* group = keyed + (i / 8) * 48;
        const unsigned lane = i % 8;
        group[2 * lane] = int16_t(16 * palette[i].rgbRed);
        group[2 * lane + 1] = int16_t(16 * palette[i].rgbGreen);
        group[16 + 2 * lane] = int16_t(16 * palette[i].rgbBlue);
        group[16 + 2 * lane + 1] = 0;
        group[32 + 2 * lane] = int16_t(16 * palette[i].rgbBlue);
        group[32 + 2 * lane + 1] = int16_t(-int(i));
    }
}

void Pack(const RGBQUAD* palette, int16_t* packed)
{
    for (unsigned i = 0; i < 256; ++i) {
        int16_t* group = packed + (i / 8) * 32;
        const unsigned lane = i % 8;
        group[2 * lane] = palette[i].rgbRed;
        group[2 * lane + 1] = palette[i].rgbGreen;
        group[16 + 2 * lane] = palette[i].rgbBlue;
        group[16 + 2 * lane + 1] = 0;
    }
}

// Picks, among per-lane bests (values with the top bit flipped, so signed
// order is unsigned order), the smallest value, the lowest index on ties. A
// lane that never improved holds the start value with index 0, which can
// only win when no entry improved at all: answer 0.
unsigned char Reduce(const int32_t* value, const int32_t* where, unsigned lanes)
{
    unsigned answer = 0;
    for (unsigned lane = 1; lane < lanes; ++lane)
        if (value[lane] < value[answer] || (value[lane] == value[answer] && where[lane] < where[answer]))
            answer = lane;
    return (unsigned char)where[answer];
}

// Exact nearest entry (smallest distance, lowest index on ties) for a
// colour whose components lie within +-kPackedLimit: SSE2, four entries a
// step, two independent chains of bests.
unsigned char PackedSearchSSE2(const int16_t* packed, int r, int g, int b)
{
    const __m128i queryRG = _mm_set_epi16(short(g), short(r), short(g), short(r), short(g), short(r), short(g), short(r));
    const __m128i queryB = _mm_set_epi16(0, short(b), 0, short(b), 0, short(b), 0, short(b));
    const __m128i flip = _mm_set1_epi32(int(0x80000000u));
    const __m128i start = _mm_xor_si128(_mm_set1_epi32(0x7FFFFFFF), flip);
    __m128i best0 = start, best1 = start;
    __m128i where0 = _mm_setzero_si128(), where1 = _mm_setzero_si128();
    __m128i index0 = _mm_set_epi32(3, 2, 1, 0), index1 = _mm_set_epi32(7, 6, 5, 4);
    const __m128i eight = _mm_set1_epi32(8);
    auto step = [&](const int16_t* rg, const int16_t* bz, __m128i index, __m128i& best, __m128i& where) {
        const __m128i drg = _mm_sub_epi16(queryRG, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rg)));
        const __m128i db = _mm_sub_epi16(queryB, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bz)));
        const __m128i d = _mm_xor_si128(_mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db, db)), flip);
        // Strictly less: within a lane the indices rise, so it keeps its lowest tie.
        const __m128i less = _mm_cmplt_epi32(d, best);
        best = _mm_or_si128(_mm_and_si128(less, d), _mm_andnot_si128(less, best));
        where = _mm_or_si128(_mm_and_si128(less, index), _mm_andnot_si128(less, where));
    };
    for (unsigned i = 0; i < 32; ++i, packed += 32) {
        step(packed, packed + 16, index0, best0, where0);
        step(packed + 8, packed + 24, index1, best1, where1);
        index0 = _mm_add_epi32(index0, eight);
        index1 = _mm_add_epi32(index1, eight);
    }
    alignas(16) int32_t value[8];
    alignas(16) int32_t where[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(value), best0);
    _mm_store_si128(reinterpret_cast<__m128i*>(value + 4), best1);
    _mm_store_si128(reinterpret_cast<__m128i*>(where), where0);
    _mm_store_si128(reinterpret_cast<__m128i*>(where + 4), where1);
    return Reduce(value, where, 8);
}

// One AVX2 step: eight entries of a group against the query.
__attribute__((target("avx2"), always_inline)) inline void StepAVX2(const int16_t* group, __m256i queryRG,
                                                                    __m256i queryB, __m256i flip, __m256i index,
                                                                    __m256i& best, __m256i& where)
{
    const __m256i drg = _mm256_sub_epi16(queryRG, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)));
    const __m256i db = _mm256_sub_epi16(queryB, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 16)));
    const __m256i d = _mm256_xor_si256(_mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(db, db)), flip);
    const __m256i less = _mm256_cmpgt_epi32(best, d);
    best = _mm256_blendv_epi8(best, d, less);
    where = _mm256_blendv_epi8(where, index, less);
}

// The same search with AVX2, eight entries a step, on processors that have
// it (chosen at run time; the answer is the same either way).
__attribute__((target("avx2"))) unsigned char PackedSearchAVX2(const int16_t* packed, int r, int g, int b)
{
    const __m256i queryRG = _mm256_set1_epi32(int((uint32_t(uint16_t(g)) << 16) | uint16_t(r)));
    const __m256i queryB = _mm256_set1_epi32(int(uint16_t(b)));
    const __m256i flip = _mm256_set1_epi32(int(0x80000000u));
    const __m256i start = _mm256_xor_si256(_mm256_set1_epi32(0x7FFFFFFF), flip);
    __m256i best0 = start, best1 = start;
    __m256i where0 = _mm256_setzero_si256(), where1 = _mm256_setzero_si256();
    __m256i index0 = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    __m256i index1 = _mm256_add_epi32(index0, _mm256_set1_epi32(8));
    const __m256i sixteen = _mm256_set1_epi32(16);
    for (unsigned i = 0; i < 16; ++i, packed += 64) {
        StepAVX2(packed, queryRG, queryB, flip, index0, best0, where0);
        StepAVX2(packed + 32, queryRG, queryB, flip, index1, best1, where1);
        index0 = _mm256_add_epi32(index0, sixteen);
        index1 = _mm256_add_epi32(index1, sixteen);
    }
    alignas(32) int32_t value[16];
    alignas(32) int32_t where[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(value), best0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(value + 8), best1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(where), where0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(where + 8), where1);
    return Reduce(value, where, 16);
}

// One keyed step: 256 * distance + index of eight entries, folded into `best`.
__attribute__((target("avx2"), always_inline)) inline __m256i KeyedStep(const int16_t* group, __m256i queryRG,
                                                                        __m256i queryB1, __m256i queryB0, __m256i best)
{
    // (16 dr, 16 dg), (16 db, 1) and (16 db, index): the two multiply-adds
    // give 256 (dr^2 + dg^2) and 256 db^2 + index.
    const __m256i rg = _mm256_sub_epi16(queryRG, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)));
    const __m256i b1 = _mm256_sub_epi16(queryB1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 16)));
    const __m256i b2 = _mm256_sub_epi16(queryB0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 32)));
    const __m256i key = _mm256_add_epi32(_mm256_madd_epi16(rg, rg), _mm256_madd_epi16(b1, b2));
    return _mm256_min_epu32(best, key);
}

// Exact nearest entry for a colour whose components lie within
// kKeyedLow..kKeyedHigh. Distances there stay below 2^24, so the search's
// start value of 2^31 - 1 never decides anything.
__attribute__((target("avx2"))) unsigned char KeyedSearchAVX2(const int16_t* keyed, int r, int g, int b)
{
    const __m256i queryRG = _mm256_set1_epi32(int((uint32_t(uint16_t(16 * g)) << 16) | uint16_t(16 * r)));
    const __m256i queryB1 = _mm256_set1_epi32(int((1u << 16) | uint16_t(16 * b)));
    const __m256i queryB0 = _mm256_set1_epi32(int(uint16_t(16 * b)));
    __m256i best0 = _mm256_set1_epi32(-1), best1 = best0, best2 = best0, best3 = best0;
    for (unsigned i = 0; i < 8; ++i, keyed += 4 * 48) {
        best0 = KeyedStep(keyed, queryRG, queryB1, queryB0, best0);
        best1 = KeyedStep(keyed + 48, queryRG, queryB1, queryB0, best1);
        best2 = KeyedStep(keyed + 96, queryRG, queryB1, queryB0, best2);
        best3 = KeyedStep(keyed + 144, queryRG, queryB1, queryB0, best3);
    }
    const __m256i m = _mm256_min_epu32(_mm256_min_epu32(best0, best1), _mm256_min_epu32(best2, best3));
    __m128i h = _mm_min_epu32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    h = _mm_min_epu32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
    h = _mm_min_epu32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
    return (unsigned char)(_mm_cvtsi128_si32(h) & 0xFF);
}

using SearchFunction = unsigned char (*)(const int16_t*, int, int, int);

bool HaveAVX2() { return bbPlatform::VectorKernels(bbPlatform::CpuFeature::Avx2); }
SearchFunction ChooseSearch() { return HaveAVX2() ? PackedSearchAVX2 : PackedSearchSSE2; }

#if defined(BB_TEST_HOOKS)
SearchFunction PackedSearch = ChooseSearch();
bool UseKeyed = HaveAVX2();
#else
const SearchFunction PackedSearch = ChooseSearch();
const bool UseKeyed = HaveAVX2();
#endif

inline bool InKeyedRange(int v) { return v >= kKeyedLow && v <= kKeyedHigh; }

}  // namespace

#if defined(BB_TEST_HOOKS)
void UseSSE2SearchOnly(bool sse2Only)
{
    bbPlatform::SetVectorKernelsForTests(!sse2Only);
    PackedSearch = ChooseSearch();
    UseKeyed = HaveAVX2();
}
#endif

unsigned char CColorMathInternals::SnapshotSearch(CColorMath& m, int r, int g, int b)
{
    if (UseKeyed && InKeyedRange(r) && InKeyedRange(g) && InKeyedRange(b))
        return KeyedSearchAVX2(Keyed(m.table), r, g, b);
    if (r >= -kPackedLimit && r <= kPackedLimit && g >= -kPackedLimit && g <= kPackedLimit &&
        b >= -kPackedLimit && b <= kPackedLimit)
        return PackedSearch(Packed(m.table), r, g, b);
    return m.GetNearestColor2(r, g, b);
}

CColorMath::CColorMath()
    : palette(static_cast<RGBQUAD*>(bbPlatform::HeapAlloc(kPaletteBytes, true))),
      table(static_cast<unsigned char*>(bbPlatform::HeapAlloc(kTableBytes, true)))
{
    // Both or neither: a half-built object is treated as having neither.
    if (!palette || !table) {
        bbPlatform::HeapFree(palette);
        bbPlatform::HeapFree(table);
        palette = nullptr;
        table = nullptr;
    }
}

CColorMath::~CColorMath()
{
    bbPlatform::HeapFree(table);
    bbPlatform::HeapFree(palette);
}

void CColorMath::SetPalette(RGBQUAD* newPalette)
{
    if (!palette)
        return;
    if (newPalette)
        std::memcpy(palette, newPalette, kPaletteBytes);
    int16_t* packed = Packed(table);
    Pack(palette, packed);
    PackKeyed(palette, Keyed(table));
    unsigned char* cell = table;
    const bool keyed = UseKeyed;
    for (int b = 7; b < 256; b += 8)
        for (int g = 3; g < 256; g += 4)
            for (int r = 7; r < 256; r += 8)
                *cell++ = keyed ? KeyedSearchAVX2(Keyed(table), r, g, b) : PackedSearch(packed, r, g, b);
}

RGBQUAD* CColorMath::GetPalette() { return palette; }

RGBQUAD CColorMath::operator[](int index)
{
    if (!palette)
        return RGBQUAD{0, 0, 0, 0};
    return palette[index < 0 ? 0 : index > 255 ? 255 : index];
}

unsigned char CColorMath::GetNearestColor(int r, int g, int b)
{
    if (!table)
        return 0;
    if (((r | g | b) & ~0xFF) == 0)
        return table[CColorMathInternals::Cell(unsigned(r), unsigned(g), unsigned(b))];
    return GetNearestColor2(r, g, b);
}

unsigned char CColorMath::GetNearestColorUI(int r, int g, int b)
{
    if (!table)
        return 0;
    r = r < 0 ? 0 : r > 255 ? 255 : r;
    g = g < 0 ? 0 : g > 255 ? 255 : g;
    b = b < 0 ? 0 : b > 255 ? 255 : b;
    return table[CColorMathInternals::Cell(unsigned(r), unsigned(g), unsigned(b))];
}

unsigned char CColorMath::GetNearestColor2(int r, int g, int b)
{
    if (!palette)
        return 0;
    // Distances are 32-bit unsigned sums, compared unsigned; far outside the
    // cube they wrap (defined, if meaningless) instead of overflowing. An
    // entry is given up as soon as a partial sum passes the best so far;
    // while the sums do not wrap (every colour within +-32,000) that cannot
    // change the answer.
    const uint32_t ur = uint32_t(r), ug = uint32_t(g), ub = uint32_t(b);
    uint32_t best = 0x7FFFFFFF;
    unsigned answer = 0;
    auto visit = [&](unsigned i) {
        const RGBQUAD& e = palette[i];
        uint32_t d = ur - e.rgbRed;
        uint32_t sum = d * d;
        if (sum > best)
            return;
        d = ug - e.rgbGreen;
        sum += d * d;
        if (sum > best)
            return;
        d = ub - e.rgbBlue;
        sum += d * d;
        if (sum < best) {
            best = sum;
            answer = i;
        }
    };
    for (unsigned i = 0; i < 256; i += 4) {
        visit(i);
        visit(i + 1);
        visit(i + 2);
        visit(i + 3);
    }
    return (unsigned char)answer;
}
