// CColorMath: a 256-entry palette and its 65,536-cell nearest-colour table.
//
// The table build is the expensive step (65,536 exact searches over 256
// entries, once per palette). It runs on a packed copy of the entries kept
// behind the table, four entries per SSE2 step: red and green as pairs of
// 16-bit differences so that one multiply-add gives dr^2 + dg^2, blue paired
// with 0. Differences stay within 16 bits and sums within 32 unsigned bits
// for every colour within +-32,000, so the packed search gives exactly the
// answer of the plain one there; farther colours go to the plain search.
#include <emmintrin.h>

#include <cstring>

#include "bitmapbuffer/ColorMath.h"
#include "colormath/colormath_internal.h"
#include "platform/platform.h"

namespace {

constexpr size_t kPaletteBytes = 256 * sizeof(RGBQUAD);
// Packed entries: per group of four, {r0 g0 r1 g1 r2 g2 r3 g3} {b0 0 b1 0 b2 0 b3 0}.
constexpr size_t kPackedValues = 64 * 16;
constexpr size_t kTableBytes = CColorMathInternals::kCells + kPackedValues * sizeof(int16_t);
constexpr int kPackedLimit = 32000;

int16_t* Packed(unsigned char* table) { return reinterpret_cast<int16_t*>(table + CColorMathInternals::kCells); }

void Pack(const RGBQUAD* palette, int16_t* packed)
{
    for (unsigned i = 0; i < 256; ++i) {
        int16_t* group = packed + (i / 4) * 16;
        const unsigned lane = i % 4;
        group[2 * lane] = palette[i].rgbRed;
        group[2 * lane + 1] = palette[i].rgbGreen;
        group[8 + 2 * lane] = palette[i].rgbBlue;
        group[8 + 2 * lane + 1] = 0;
    }
}

// Exact nearest entry (smallest distance, lowest index on ties) for a
// colour whose components lie within +-kPackedLimit.
unsigned char PackedSearch(const int16_t* packed, int r, int g, int b)
{
    const __m128i queryRG = _mm_set_epi16(short(g), short(r), short(g), short(r), short(g), short(r), short(g), short(r));
    const __m128i queryB = _mm_set_epi16(0, short(b), 0, short(b), 0, short(b), 0, short(b));
    // Unsigned comparison through signed compares of values with the top bit flipped.
    const __m128i flip = _mm_set1_epi32(int(0x80000000u));
    __m128i best = _mm_xor_si128(_mm_set1_epi32(0x7FFFFFFF), flip);
    __m128i bestIndex = _mm_setzero_si128();
    __m128i index = _mm_set_epi32(3, 2, 1, 0);
    const __m128i four = _mm_set1_epi32(4);
    for (unsigned i = 0; i < 64; ++i, packed += 16) {
        const __m128i drg = _mm_sub_epi16(queryRG, _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed)));
        const __m128i db = _mm_sub_epi16(queryB, _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + 8)));
        const __m128i d = _mm_xor_si128(_mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db, db)), flip);
        // Strictly less: within a lane the indices rise, so the lane keeps its lowest tie.
        const __m128i less = _mm_cmplt_epi32(d, best);
        best = _mm_or_si128(_mm_and_si128(less, d), _mm_andnot_si128(less, best));
        bestIndex = _mm_or_si128(_mm_and_si128(less, index), _mm_andnot_si128(less, bestIndex));
        index = _mm_add_epi32(index, four);
    }
    alignas(16) int32_t value[4];
    alignas(16) int32_t where[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(value), best);
    _mm_store_si128(reinterpret_cast<__m128i*>(where), bestIndex);
    unsigned answer = 0;
    for (unsigned lane = 0; lane < 4; ++lane) {
        // A lane that never improved holds the start value with index 0,
        // which can only win when no entry improved at all: answer 0.
        if (value[lane] < value[answer] || (value[lane] == value[answer] && where[lane] < where[answer]))
            answer = lane;
    }
    return (unsigned char)where[answer];
}

}  // namespace

unsigned char CColorMathInternals::SnapshotSearch(CColorMath& m, int r, int g, int b)
{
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
    unsigned char* cell = table;
    for (int b = 7; b < 256; b += 8)
        for (int g = 3; g < 256; g += 4)
            for (int r = 7; r < 256; r += 8)
                *cell++ = PackedSearch(packed, r, g, b);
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
