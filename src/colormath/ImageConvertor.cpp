// CImageConvertor: serpentine error diffusion of 24-bit rows onto a palette.
//
// Per pixel: one read of the cell's entry word (or, for a colour pushed out
// of the cube, the exact search), three error updates and one store; no
// allocation and no call into another unit on the common path. The work is
// bound by the chain from one pixel's carried error through its cell and
// entry to the next pixel's carry, which no row can start before the row
// above has finished (the rows run in opposite directions).
#include <climits>
#include <cstdlib>
#include <ctime>

#if defined(BB_TEST_HOOKS)
#include <atomic>
#endif

#include "bitmapbuffer/ColorMath.h"
#include "colormath/colormath_internal.h"
#include "platform/platform.h"

namespace {

// Three rows of width + 2 values must be countable in 32 bits.
constexpr unsigned long kMaxWidth = (UINT32_MAX - 6) / 3;

#if defined(BB_TEST_HOOKS)
std::atomic<unsigned long long> g_fullSearches{0};
inline void CountFullSearch() { g_fullSearches.fetch_add(1, std::memory_order_relaxed); }
#else
inline void CountFullSearch() {}
#endif

// Bits in RAND_MAX: the start noise wants 15-bit draws (0..32767), and
// glibc's rand() gives 31 bits, so its top 15 are taken.
constexpr int RandBits()
{
    int bits = 0;
    for (unsigned long long m = RAND_MAX; m; m >>= 1)
        ++bits;
    return bits;
}
constexpr int kRandShift = RandBits() > 15 ? RandBits() - 15 : 0;

inline int Draw15() { return std::rand() >> kRandShift; }

// One channel's error row around the pixel being converted, held in
// registers: `behind` (k - step, final once this pixel has added to it),
// `below` (k) and `ahead` (k + step, still the value earlier rows left).
// Each pixel thus loads one entry and stores one, and the carry reads the
// ahead entry before this row changes it. Shifts are arithmetic: they round
// towards minus infinity, so -3 spreads -2, -1, -1, -1.
struct ErrorWindow {
    int32_t behind, below, ahead;

    // Adds the shares of error e of pixel k and returns the error carried to
    // the next pixel. Errors of -2..2 are not spread. The shares are worked
    // out before that test and then selected, which keeps the test off the
    // path from this pixel's entry to the next pixel's carry.
    int Spread(int e)
    {
        const bool spread = unsigned(e + 2) > 4u;
        const int carry = ahead + (spread ? (7 * e) >> 4 : 0);
        ahead += spread ? e >> 4 : 0;
        below += spread ? (5 * e) >> 4 : 0;
        behind += spread ? (3 * e) >> 4 : 0;
        return carry;
    }
};

inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

}  // namespace

#if defined(BB_TEST_HOOKS)
unsigned long long ConvertFullSearchCount() { return g_fullSearches.load(); }
void ResetConvertFullSearchCount() { g_fullSearches.store(0); }
#endif

CImageConvertor::CImageConvertor()
    : errorBlock(nullptr),
      errorRed(nullptr),
      errorGreen(nullptr),
      errorBlue(nullptr),
      rowWidth(0),
      rowsDone(0),
      blockWidth(0),
      cellEntries(nullptr)
{
}

CImageConvertor::~CImageConvertor()
{
    bbPlatform::HeapFree(errorBlock);
    bbPlatform::HeapFree(cellEntries);
}

namespace {

inline uint32_t EntryWord(const RGBQUAD& e, unsigned index)
{
    return uint32_t(e.rgbRed) | uint32_t(e.rgbGreen) << 8 | uint32_t(e.rgbBlue) << 16 | uint32_t(index) << 24;
}

}  // namespace

void CImageConvertor::SetPaletteAndCells(RGBQUAD* palette)
{
    // The table answers an index and the error needs that entry's colour:
    // one word per cell holding both takes a dependent load out of every
    // pixel's path from its carried error to the next.
    colorMath.SetPalette(palette);
    const unsigned char* table = CColorMathInternals::Table(colorMath);
    const RGBQUAD* entries = CColorMathInternals::Palette(colorMath);
    for (unsigned cell = 0; cell < CColorMathInternals::kCells; ++cell)
        cellEntries[cell] = EntryWord(entries[table[cell]], table[cell]);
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
    errorBlock = errorRed = errorGreen = errorBlue = nullptr;
    rowWidth = blockWidth = rowsDone = 0;
    if (!CColorMathInternals::Ready(colorMath) || width > kMaxWidth)
        return;
    if (!cellEntries)
        cellEntries = static_cast<uint32_t*>(bbPlatform::HeapAlloc(CColorMathInternals::kCells * sizeof(uint32_t)));
    if (!cellEntries)
        return;
    errorBlock = static_cast<int32_t*>(bbPlatform::HeapAlloc((3 * size_t(width) + 6) * sizeof(int32_t)));
    if (!errorBlock)
        return;
    // Each row has one spare entry on either side for the shares that fall
    // off its ends.
    errorRed = errorBlock + 1;
    errorGreen = errorBlock + width + 3;
    errorBlue = errorBlock + 2 * width + 5;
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

void CImageConvertor::FillStartErrors()
{
    // The whole block, also after a narrower Create: the rows stay where the
    // block's own width put them, so refilling only 3 * rowWidth + 6 values
    // would leave the green and blue rows with the old image's errors.
    std::srand(unsigned(std::time(nullptr)));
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

namespace {

// One row in direction kStep. kIndices: palette indices, out-of-cube
// colours searched exactly; otherwise the entry's colour, clamped lookup.
template <int kStep, bool kIndices>
void ConvertRow(CColorMath& math, const uint32_t* cells, long width, int32_t* errR, int32_t* errG, int32_t* errB,
                const unsigned char* source, unsigned char* destination)
{
    const RGBQUAD* palette = CColorMathInternals::Palette(math);
    long k = kStep > 0 ? 0 : width - 1;
    ErrorWindow wR{errR[k - kStep], errR[k], errR[k + kStep]};
    ErrorWindow wG{errG[k - kStep], errG[k], errG[k + kStep]};
    ErrorWindow wB{errB[k - kStep], errB[k], errB[k + kStep]};
    int carryR = wR.below, carryG = wG.below, carryB = wB.below;
    for (long n = 0;; ++n, k += kStep) {
        const unsigned char* p = source + 3 * k;
        const int r = p[0], g = p[1], b = p[2];
        int wr = r + carryR, wg = g + carryG, wb = b + carryB;
        uint32_t entry;
        if (kIndices) {
            if (__builtin_expect(((wr | wg | wb) & ~0xFF) == 0, 1)) {
                entry = cells[CColorMathInternals::Cell(unsigned(wr), unsigned(wg), unsigned(wb))];
            } else {
                CountFullSearch();
                const unsigned index = CColorMathInternals::SnapshotSearch(math, wr, wg, wb);
                entry = EntryWord(palette[index], index);
            }
        } else {
            wr = Clamp255(wr), wg = Clamp255(wg), wb = Clamp255(wb);
            entry = cells[CColorMathInternals::Cell(unsigned(wr), unsigned(wg), unsigned(wb))];
        }
        const int er = int(entry & 0xFF), eg = int(entry >> 8 & 0xFF), eb = int(entry >> 16 & 0xFF);
        // The error is the pixel's own value against the entry; the carry
        // that chose the entry does not enter it.
        carryR = wR.Spread(r - er);
        carryG = wG.Spread(g - eg);
        carryB = wB.Spread(b - eb);
        if (kIndices) {
            destination[k] = (unsigned char)(entry >> 24);
        } else {
            unsigned char* out = destination + 3 * k;
            out[0] = (unsigned char)er;
            out[1] = (unsigned char)eg;
            out[2] = (unsigned char)eb;
        }
        // The behind entry is final; slide the window by one.
        errR[k - kStep] = wR.behind;
        errG[k - kStep] = wG.behind;
        errB[k - kStep] = wB.behind;
        if (n + 1 == width)
            break;
        wR = ErrorWindow{wR.below, wR.ahead, errR[k + 2 * kStep]};
        wG = ErrorWindow{wG.below, wG.ahead, errG[k + 2 * kStep]};
        wB = ErrorWindow{wB.below, wB.ahead, errB[k + 2 * kStep]};
    }
    // The last pixel's own entry and the spare beyond it.
    errR[k] = wR.below, errR[k + kStep] = wR.ahead;
    errG[k] = wG.below, errG[k + kStep] = wG.ahead;
    errB[k] = wB.below, errB[k + kStep] = wB.ahead;
}

}  // namespace

template <bool kIndices>
unsigned long CImageConvertor::ConvertRows(unsigned long rows, const unsigned char* source,
                                           unsigned char* destination)
{
    const unsigned long pixels = rows * rowWidth;
    if (!destination || !source || rowWidth == 0 || !errorBlock || rows == 0)
        return pixels;
    const size_t inRow = 3 * size_t(rowWidth);
    const size_t outRow = kIndices ? size_t(rowWidth) : inRow;
    for (unsigned long i = 0; i < rows; ++i) {
        const unsigned char* in = source + i * inRow;
        unsigned char* out = destination + i * outRow;
        if (((rowsDone + i) & 1) == 0)
            ConvertRow<1, kIndices>(colorMath, cellEntries, rowWidth, errorRed, errorGreen, errorBlue, in, out);
        else
            ConvertRow<-1, kIndices>(colorMath, cellEntries, rowWidth, errorRed, errorGreen, errorBlue, in, out);
    }
    rowsDone += uint32_t(rows);
    return pixels;
}
