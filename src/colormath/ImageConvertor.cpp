// CImageConvertor: serpentine error diffusion of 24-bit rows onto a palette.
//
// The work is bound by one chain per pixel: the error carried in from the
// previous pixel decides the cell, the cell's entry decides the error, and
// that decides the carry to the next pixel. No row can start before the row
// above has finished (the rows run in opposite directions), so only a
// shorter chain and fewer instructions around it make it faster. The chain
// here is: add the carry, form the cell, read the entry's colour bytes from
// the cell, read the carry share from a small table by that byte. An AVX2
// build of the same loop was tried and gained nothing: the loop waits on
// the chain, not on instructions. Everything
// else hangs off the chain and overlaps it: the three shares left in the
// error rows below are spread for all three channels in one SSE2 step,
// which is why the rows are kept interleaved while a call runs.
//
// Colours that the carried error pushes out of the cube must get the exact
// nearest entry, not a table cell's. The cell grid therefore reaches past
// the cube on every side: working colours are held with an offset of 128,
// and one grid of 64 x 128 x 64 cells covers -128..383 in each channel,
// with the table's own cells inside the cube. A cell outside the cube
// starts "unknown". The first colour that lands in it tests the cell's box
// against every entry: when only one entry can be nearest anywhere in the
// box, the cell becomes that entry's and later colours there cost one read
// like any other; when up to four can, they are kept and compared for each
// colour; otherwise the colour takes the search of the whole palette, as
// do colours beyond the grid.
#include <emmintrin.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(BB_TEST_HOOKS)
#include <atomic>
#endif

#include "bitmapbuffer/ColorMath.h"
#include "colormath/colormath_internal.h"
#include "platform/platform.h"
#include "platform/random.h"

namespace {

// Three planar rows plus the interleaved working rows (four values a
// pixel, 16-byte aligned) must be countable.
constexpr unsigned long kMaxWidth = (UINT32_MAX - 16) / 7;

// Working colours are held as value + kBias; the grid covers biased values
// 0..511 in each channel: red and blue in steps of 8, green in steps of 4,
// exactly the table's cells inside the cube.
constexpr int kBias = 128;
constexpr unsigned kGridCells = 1u << 19;

inline unsigned GridCell(unsigned r, unsigned g, unsigned b) { return (b >> 3) << 13 | (g >> 2) << 6 | r >> 3; }
inline bool OnGrid(int r, int g, int b) { return ((r | g | b) & ~511) == 0; }

// The one block behind cellWords: the grid's words, what is known of each
// cell outside the cube, each entry's word, and the entries' red, green
// and blue as 16-bit planes for the box test.
constexpr size_t kBoxesAt = kGridCells;                 // in 32-bit values
constexpr size_t kEntryWordsAt = kBoxesAt + kGridCells;
constexpr size_t kPlanesAt = kEntryWordsAt + 256;       // 3 x 256 16-bit values
constexpr size_t kGridBlockBytes = (kPlanesAt + 3 * 128) * sizeof(uint32_t);

// A cell's word: red, green, blue and the index, one byte each in that
// order in memory; the row loop reads the bytes it needs one by one.
inline uint32_t CellWord(const RGBQUAD& e, unsigned index)
{
    const unsigned char bytes[4] = {e.rgbRed, e.rgbGreen, e.rgbBlue, (unsigned char)index};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

// What an unknown cell outside the cube knows: not looked at yet, "search
// the whole palette", or up to four candidates, one byte each in rising
// order, the last repeated to fill (never 0 or all ones, as a box that
// needs looking at has at least two different candidates).
constexpr uint32_t kBoxNotLooked = 0;
constexpr uint32_t kBoxSearch = 0xFFFFFFFFu;

#if defined(BB_TEST_HOOKS)
std::atomic<unsigned long long> g_searches{0};
inline void CountSearch() { g_searches.fetch_add(1, std::memory_order_relaxed); }
#else
inline void CountSearch() {}
#endif

// The start noise is 15-bit draws (0..32767) of the C library's generator.
inline int Draw15() { return bbPlatform::Draw15(); }

// Everything the row loop needs besides the rows.
struct Cells {
    uint32_t* words;             // the grid
    uint32_t* boxes;             // per grid cell
    const uint32_t* entryWords;  // per entry
    const int16_t* planes;       // red, green, blue of the entries, 256 each
    const RGBQUAD* palette;
    CColorMath* math;
    uint32_t unknown;
};

Cells CellsOf(uint32_t* cellWords, CColorMath& math, uint32_t unknown)
{
    return Cells{cellWords,
                 cellWords + kBoxesAt,
                 cellWords + kEntryWordsAt,
                 reinterpret_cast<const int16_t*>(cellWords + kPlanesAt),
                 CColorMathInternals::Palette(math),
                 &math,
                 unknown};
}

// Minimum of four signed 32-bit lanes, SSE2 only.
inline __m128i Min32(__m128i a, __m128i b)
{
    const __m128i less = _mm_cmplt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(less, a), _mm_andnot_si128(less, b));
}

// The entries that can be nearest to some colour of the box of `cell`: no
// entry whose smallest distance to the box exceeds the smallest largest
// distance U of any entry can be, since that one entry is nearer than U
// everywhere in the box. Entries at exactly U stay in, so a tie anywhere in
// the box keeps both sides. Returns how many there are and the first four
// in index order. Eight entries a step: per channel the differences to the
// box's ends (16-bit), the nearer and farther one, and their squares
// summed in 32 bits by multiply-adds.
unsigned BoxCandidates(const int16_t* planes, unsigned cell, unsigned* first)
{
    const int lo[3] = {int(cell & 63) * 8 - kBias, int(cell >> 6 & 127) * 4 - kBias, int(cell >> 13) * 8 - kBias};
    const int hi[3] = {lo[0] + 7, lo[1] + 3, lo[2] + 7};
    __m128i vlo[3], vhi[3];
    for (int c = 0; c < 3; ++c) {
        vlo[c] = _mm_set1_epi16(short(lo[c]));
        vhi[c] = _mm_set1_epi16(short(hi[c]));
    }
    const __m128i zero = _mm_setzero_si128();
    alignas(16) int32_t near[256];
    __m128i bound = _mm_set1_epi32(INT_MAX);
    for (unsigned i = 0; i < 256; i += 8) {
        __m128i n[3], f[3];
        for (int c = 0; c < 3; ++c) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 256 * c + i));
            const __m128i below = _mm_sub_epi16(vlo[c], p);   // > 0: entry below the box
            const __m128i above = _mm_sub_epi16(p, vhi[c]);   // > 0: entry above the box
            n[c] = _mm_max_epi16(_mm_max_epi16(below, above), zero);
            f[c] = _mm_min_epi16(below, above);               // minus the larger distance
        }
        const __m128i nLow = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(n[0], n[1]), _mm_unpacklo_epi16(n[0], n[1])),
                                           _mm_madd_epi16(_mm_unpacklo_epi16(n[2], zero), _mm_unpacklo_epi16(n[2], zero)));
        const __m128i nHigh = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(n[0], n[1]), _mm_unpackhi_epi16(n[0], n[1])),
                                            _mm_madd_epi16(_mm_unpackhi_epi16(n[2], zero), _mm_unpackhi_epi16(n[2], zero)));
        const __m128i fLow = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(f[0], f[1]), _mm_unpacklo_epi16(f[0], f[1])),
                                           _mm_madd_epi16(_mm_unpacklo_epi16(f[2], zero), _mm_unpacklo_epi16(f[2], zero)));
        const __m128i fHigh = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(f[0], f[1]), _mm_unpackhi_epi16(f[0], f[1])),
                                            _mm_madd_epi16(_mm_unpackhi_epi16(f[2], zero), _mm_unpackhi_epi16(f[2], zero)));
        _mm_store_si128(reinterpret_cast<__m128i*>(near + i), nLow);
        _mm_store_si128(reinterpret_cast<__m128i*>(near + i + 4), nHigh);
        bound = Min32(bound, Min32(fLow, fHigh));
    }
    bound = Min32(bound, _mm_shuffle_epi32(bound, _MM_SHUFFLE(1, 0, 3, 2)));
    bound = Min32(bound, _mm_shuffle_epi32(bound, _MM_SHUFFLE(2, 3, 0, 1)));
    unsigned count = 0;
    for (unsigned i = 0; i < 256; i += 4) {
        const __m128i out = _mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(near + i)), bound);
        unsigned in = ~unsigned(_mm_movemask_ps(_mm_castsi128_ps(out))) & 0xF;
        for (; in; in &= in - 1, ++count)
            if (count < 4)
                first[count] = i + unsigned(__builtin_ctz(in));
    }
    return count;
}

inline int Square(int v) { return v * v; }

// The exact answer for a colour (unbiased) by a search of the whole palette.
__attribute__((noinline)) const unsigned char* SearchedEntry(const Cells& cx, int r, int g, int b)
{
    CountSearch();
    const unsigned index = CColorMathInternals::SnapshotSearch(*cx.math, r, g, b);
    return reinterpret_cast<const unsigned char*>(cx.entryWords + index);
}

// The nearest of a box's candidates, the lowest index on ties: each
// candidate as 256 * distance + index (distances within the grid stay
// below 2^24), and the smallest of the four, compared in pairs so that the
// comparisons do not queue one behind the other.
inline const unsigned char* NearestCandidate(const Cells& cx, uint32_t box, int r, int g, int b)
{
    auto key = [&](unsigned i) {
        const RGBQUAD& e = cx.palette[i];
        return uint32_t(Square(r - e.rgbRed) + Square(g - e.rgbGreen) + Square(b - e.rgbBlue)) << 8 | i;
    };
    const uint32_t k0 = key(box & 0xFF), k1 = key(box >> 8 & 0xFF), k2 = key(box >> 16 & 0xFF), k3 = key(box >> 24);
    const uint32_t low = k0 < k1 ? k0 : k1, high = k2 < k3 ? k2 : k3;
    return reinterpret_cast<const unsigned char*>(cx.entryWords + ((low < high ? low : high) & 0xFF));
}

// The first colour in an unknown cell: looks at the cell's box, keeps what
// it found, and answers the colour (unbiased).
__attribute__((noinline)) const unsigned char* FirstInBox(const Cells& cx, unsigned cell, int r, int g, int b)
{
    uint32_t box = cx.boxes[cell];
    if (box == kBoxNotLooked) {
        unsigned first[4];
        const unsigned count = BoxCandidates(cx.planes, cell, first);
        if (count == 1) {
            cx.words[cell] = cx.entryWords[first[0]];
            return reinterpret_cast<const unsigned char*>(cx.words + cell);
        }
        if (count <= 4) {
            for (unsigned i = count; i < 4; ++i)
                first[i] = first[count - 1];
            box = first[0] | first[1] << 8 | first[2] << 16 | first[3] << 24;
        } else {
            box = kBoxSearch;
        }
        cx.boxes[cell] = box;
    }
    if (box == kBoxSearch)
        return SearchedEntry(cx, r, g, b);
    return NearestCandidate(cx, box, r, g, b);
}

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The entry (its word's bytes) that Convert gives the working colour r, g,
// b (with the offset): the cell's inside the cube, the exact nearest outside
// it.
inline const unsigned char* ExactEntry(const Cells& cx, int r, int g, int b)
{
    if (__builtin_expect(!OnGrid(r, g, b), 0))
        return SearchedEntry(cx, r - kBias, g - kBias, b - kBias);
    const unsigned cell = GridCell(unsigned(r), unsigned(g), unsigned(b));
    // The red part (one shift) joins last, in the address: the blue and
    // green parts and the grid's base are added while it is worked out.
    const uint32_t* slab = cx.words + ((unsigned(b) >> 3) << 13 | (unsigned(g) >> 2) << 6);
    __asm__("" : "+r"(slab));
    const uint32_t* word = slab + (unsigned(r) >> 3);
    if (__builtin_expect(*word != cx.unknown, 1))
        return reinterpret_cast<const unsigned char*>(word);
    const uint32_t box = cx.boxes[cell];
    if (box != kBoxNotLooked && box != kBoxSearch)
        return NearestCandidate(cx, box, r - kBias, g - kBias, b - kBias);
    return FirstInBox(cx, cell, r - kBias, g - kBias, b - kBias);
}

// The share of error e (-255..255) carried to the next pixel: 7e / 16
// rounded towards minus infinity (arithmetic shift), nothing for errors of
// -2..2. One read of a small table instead of the arithmetic: the carry is
// on every pixel's chain, and the table takes a dozen instructions out of
// each pixel. It is laid out by x - v for the error v - x of a pixel value
// v and an entry value x, so that the entry's byte indexes it directly
// from a base that already holds the pixel's value.
struct CarryShares {
    signed char share[511];
    constexpr CarryShares() : share()
    {
        for (int e = -255; e <= 255; ++e)
            share[255 - e] = (signed char)(e >= -2 && e <= 2 ? 0 : (7 * e) >> 4);
    }
};
constexpr CarryShares kCarryShares;

// One row in direction kStep over the interleaved rows `work` (entry k at
// work + 4k: red, green, blue, unused; entries -1 and width are spare; all
// held with the offset kBias). kIndices: palette indices, out-of-cube
// colours answered exactly; otherwise the entry's colour, colours clamped
// into the cube.
template <int kStep, bool kIndices>
void ConvertRow(const Cells& cx, long width, int32_t* work, const unsigned char* source,
                unsigned char* destination)
{
    const unsigned char* cells = reinterpret_cast<const unsigned char*>(cx.words);
    const signed char* carry = kCarryShares.share + 255;   // carry[x - v]: the share of error v - x
    long k = kStep > 0 ? 0 : width - 1;
    int32_t* at = work + 4 * k;
    const unsigned char* p = source + 3 * k;
    unsigned char* out = destination + (kIndices ? 1 : 3) * k;
    // The three error rows around pixel k: behind (k - step, final once
    // pixel k has added to it), below (k) and ahead (k + step).
    __m128i behind = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 4 * kStep));
    __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i ahead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * kStep));
    const __m128i two = _mm_set1_epi32(2), minusTwo = _mm_set1_epi32(-2);
    int r = p[0], g = p[1], b = p[2];
    // The working colour (with its offset) of pixel k.
    int wr = r + at[0], wg = g + at[1], wb = b + at[2];
    for (long n = width;;) {
        const unsigned char* entry =
            kIndices ? ExactEntry(cx, wr, wg, wb)
                     : cells + 4 * size_t(GridCell(unsigned(Clamp(wr, kBias, kBias + 255)),
                                                   unsigned(Clamp(wg, kBias, kBias + 255)),
                                                   unsigned(Clamp(wb, kBias, kBias + 255))));
        // The error is the pixel's own value against the entry; the carry
        // that chose the entry does not enter it.
        const int xr = entry[0], xg = entry[1], xb = entry[2];
        const int er = r - xr, eg = g - xg, eb = b - xb;
        const signed char *carryR = carry - r, *carryG = carry - g, *carryB = carry - b;
        // Kept as bases: folded back into carry[x - v], the subtraction
        // would return to the chain.
        __asm__("" : "+r"(carryR), "+r"(carryG), "+r"(carryB));
        if (kIndices) {
            *out = entry[3];
        } else {
            out[0] = entry[0], out[1] = entry[1], out[2] = entry[2];
        }
        // The shares left below, all three channels at once: errors of
        // -2..2 masked to 0, then e / 16, 5e / 16 and 3e / 16 by arithmetic
        // shifts.
        __m128i e = _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_cvtsi32_si128(er), _mm_cvtsi32_si128(eg)),
                                       _mm_cvtsi32_si128(eb));
        e = _mm_and_si128(e, _mm_or_si128(_mm_cmpgt_epi32(e, two), _mm_cmplt_epi32(e, minusTwo)));
        const __m128i share1 = _mm_srai_epi32(e, 4);
        const __m128i share5 = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(e, 2), e), 4);
        const __m128i share3 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(e, e), e), 4);
        behind = _mm_add_epi32(behind, share3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at - 4 * kStep), behind);
        below = _mm_add_epi32(below, share5);
        ahead = _mm_add_epi32(ahead, share1);
        if (--n == 0)
            break;
        at += 4 * kStep, p += 3 * kStep, out += (kIndices ? 1 : 3) * kStep;
        r = p[0], g = p[1], b = p[2];
        // The next pixel's carry: its own entry as earlier rows left it
        // (this row's share to it is still in `ahead`, not in memory) plus
        // 7/16 of this pixel's error.
        wr = r + at[0] + carryR[xr];
        wg = g + at[1] + carryG[xg];
        wb = b + at[2] + carryB[xb];
        behind = below, below = ahead;
        ahead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * kStep));
    }
    // The last pixel's own entry and the spare beyond it.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), below);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 4 * kStep), ahead);
}

}  // namespace

unsigned char CImageConvertorInternals::Nearest(CImageConvertor& c, int r, int g, int b)
{
    if (!c.cellWords || !c.errorBlock)
        return 0;
    return ExactEntry(CellsOf(c.cellWords, c.colorMath, c.unknownWord), r + kBias, g + kBias, b + kBias)[3];
}

#if defined(BB_TEST_HOOKS)
unsigned long long ConvertFullSearchCount() { return g_searches.load(); }
void ResetConvertFullSearchCount() { g_searches.store(0); }
#endif

CImageConvertor::CImageConvertor()
    : errorBlock(nullptr),
      errorRed(nullptr),
      errorGreen(nullptr),
      errorBlue(nullptr),
      rowWidth(0),
      rowsDone(0),
      blockWidth(0),
      workRows(nullptr),
      cellWords(nullptr),
      unknownWord(0)
{
}

CImageConvertor::~CImageConvertor()
{
    bbPlatform::HeapFree(errorBlock);
    bbPlatform::HeapFree(cellWords);
}

void CImageConvertor::SetPaletteAndCells(RGBQUAD* palette)
{
    // The table answers an index and the error needs that entry's colour:
    // one word per cell holding both takes a dependent load out of every
    // pixel's chain. Cells outside the cube start unknown, with a word no
    // entry has (entry 0's word with one bit changed).
    colorMath.SetPalette(palette);
    const unsigned char* table = CColorMathInternals::Table(colorMath);
    const RGBQUAD* entries = CColorMathInternals::Palette(colorMath);
    uint32_t* entryWords = cellWords + kEntryWordsAt;
    int16_t* planes = reinterpret_cast<int16_t*>(cellWords + kPlanesAt);
    for (unsigned i = 0; i < 256; ++i) {
        entryWords[i] = CellWord(entries[i], i);
        planes[i] = entries[i].rgbRed;
        planes[256 + i] = entries[i].rgbGreen;
        planes[512 + i] = entries[i].rgbBlue;
    }
    unknownWord = entryWords[0] ^ 1u;
    for (unsigned cell = 0; cell < kGridCells; ++cell)
        cellWords[cell] = unknownWord;
    std::memset(cellWords + kBoxesAt, 0, kGridCells * sizeof(uint32_t));
    unsigned cell = 0;
    for (unsigned b = 0; b < 256; b += 8)
        for (unsigned g = 0; g < 256; g += 4)
            for (unsigned r = 0; r < 256; r += 8, ++cell)
                cellWords[GridCell(r + kBias, g + kBias, b + kBias)] = entryWords[table[cell]];
}

void CImageConvertor::Create(RGBQUAD* palette, unsigned long width)
{
    if (errorBlock && rowWidth >= width) {
        // A narrower (or equal) image reuses the rows, error values and all.
        rowWidth = uint32_t(width);
        SetPaletteAndCells(palette);
        rowsDone = 0;
        return;
    }
    bbPlatform::HeapFree(errorBlock);
    errorBlock = errorRed = errorGreen = errorBlue = workRows = nullptr;
    rowWidth = blockWidth = rowsDone = 0;
    if (!CColorMathInternals::Ready(colorMath) || width > kMaxWidth)
        return;
    if (!cellWords)
        cellWords = static_cast<uint32_t*>(bbPlatform::HeapAlloc(kGridBlockBytes));
    if (!cellWords)
        return;
    // The three rows, then (16-byte aligned) the interleaved working rows.
    const size_t planar = 3 * size_t(width) + 6;
    errorBlock = static_cast<int32_t*>(bbPlatform::HeapAlloc((planar + 3 + 4 * (size_t(width) + 2)) * sizeof(int32_t)));
    if (!errorBlock)
        return;
    // Each row has one spare entry on either side for the shares that fall
    // off its ends.
    errorRed = errorBlock + 1;
    errorGreen = errorBlock + width + 3;
    errorBlue = errorBlock + 2 * width + 5;
    int32_t* work = errorBlock + planar;
    while (reinterpret_cast<uintptr_t>(work) % 16 != 0)
        ++work;
    workRows = work + 4;
    rowWidth = blockWidth = uint32_t(width);
    FillStartErrors();
    SetPaletteAndCells(palette);
    rowsDone = 0;
}

void CImageConvertor::ResetErrors()
{
    if (errorBlock)
        FillStartErrors();
    rowsDone = 0;
}

// The host's seed replaces the clock for every later Create and ResetErrors
// until it is cleared.
void CImageConvertor::SetStartNoiseSeed(unsigned seed) { bbPlatform::SetRandomSeed(seed); }

void CImageConvertor::ClearStartNoiseSeed() { bbPlatform::ClearRandomSeed(); }

void CImageConvertor::FillStartErrors()
{
    // The whole block, also after a narrower Create: the rows stay where the
    // block's own width put them, so refilling only 3 * rowWidth + 6 values
    // would leave the green and blue rows with the old image's errors.
    bbPlatform::StartRandom();
    for (size_t i = 3 * size_t(blockWidth) + 6; i-- > 0;)
        errorBlock[i] = Draw15() * 20 / 32767 - 10;
}

unsigned long CImageConvertor::Convert(unsigned long rows, unsigned char* source, unsigned char* destination)
{
    return ConvertRows<true>(rows, source, destination);
}

unsigned long CImageConvertor::Convert2RGB(unsigned long rows, unsigned char* source, unsigned char* destination)
{
    return ConvertRows<false>(rows, source, destination);
}

template <bool kIndices>
unsigned long CImageConvertor::ConvertRows(unsigned long rows, const unsigned char* source,
                                           unsigned char* destination)
{
    const unsigned long pixels = rows * rowWidth;
    if (!destination || !source || rowWidth == 0 || !errorBlock || rows == 0)
        return pixels;
    // The rows interleaved (and offset) for the call, and back afterwards.
    const long width = long(rowWidth);
    for (long k = -1; k <= width; ++k) {
        int32_t* w = workRows + 4 * k;
        w[0] = errorRed[k] + kBias, w[1] = errorGreen[k] + kBias, w[2] = errorBlue[k] + kBias, w[3] = 0;
    }
    const Cells cx = CellsOf(cellWords, colorMath, unknownWord);
    const size_t inRow = 3 * size_t(rowWidth);
    const size_t outRow = kIndices ? size_t(rowWidth) : inRow;
    for (unsigned long i = 0; i < rows; ++i) {
        const unsigned char* in = source + i * inRow;
        unsigned char* out = destination + i * outRow;
        if (((rowsDone + i) & 1) == 0)
            ConvertRow<1, kIndices>(cx, width, workRows, in, out);
        else
            ConvertRow<-1, kIndices>(cx, width, workRows, in, out);
    }
    for (long k = -1; k <= width; ++k) {
        const int32_t* w = workRows + 4 * k;
        errorRed[k] = w[0] - kBias, errorGreen[k] = w[1] - kBias, errorBlue[k] = w[2] - kBias;
    }
    rowsDone += uint32_t(rows);
    return pixels;
}
