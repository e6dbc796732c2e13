// CImageConvertor: serpentine error diffusion of 24-bit rows onto a palette.
//
// Per pixel: one table read (or, for a colour pushed out of the cube, the
// exact search), three error updates and one store; no allocation and no
// call into another unit on the common path.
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

// Spreads one channel's error around pixel k of a row running in direction
// kStep (+1 or -1) and returns the error carried to the next pixel. Errors
// of -2..2 are not spread; with them taken as 0 every share below is 0 and
// the carry is just the row's stored error, which is the same thing without
// a branch the picture decides. Shifts are arithmetic: they round towards
// minus infinity, so -3 spreads -2, -1, -1, -1.
template <int kStep>
inline int Spread(int32_t* errors, long k, int e)
{
    if (unsigned(e + 2) <= 4u)
        e = 0;
    const int carry = errors[k + kStep] + ((7 * e) >> 4);
    errors[k + kStep] += e >> 4;
    errors[k] += (5 * e) >> 4;
    errors[k - kStep] += (3 * e) >> 4;
    return carry;
}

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
      blockWidth(0)
{
}

CImageConvertor::~CImageConvertor() { bbPlatform::HeapFree(errorBlock); }

void CImageConvertor::Create(RGBQUAD* palette, unsigned long width)
{
    if (errorBlock && rowWidth >= width) {
        // A narrower (or equal) image reuses the rows, error values and all.
        rowWidth = uint32_t(width);
        colorMath.SetPalette(palette);
        rowsDone = 0;
        return;
    }
    bbPlatform::HeapFree(errorBlock);
    errorBlock = errorRed = errorGreen = errorBlue = nullptr;
    rowWidth = blockWidth = rowsDone = 0;
    if (!CColorMathInternals::Ready(colorMath) || width > kMaxWidth)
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
    colorMath.SetPalette(palette);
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
void ConvertRow(CColorMath& math, long width, int32_t* errR, int32_t* errG, int32_t* errB,
                const unsigned char* source, unsigned char* destination)
{
    const unsigned char* table = CColorMathInternals::Table(math);
    const RGBQUAD* palette = CColorMathInternals::Palette(math);
    long k = kStep > 0 ? 0 : width - 1;
    int carryR = errR[k], carryG = errG[k], carryB = errB[k];
    for (long n = 0; n < width; ++n, k += kStep) {
        const unsigned char* p = source + 3 * k;
        const int r = p[0], g = p[1], b = p[2];
        int wr = r + carryR, wg = g + carryG, wb = b + carryB;
        unsigned index;
        if (kIndices) {
            if (((wr | wg | wb) & ~0xFF) == 0) {
                index = table[CColorMathInternals::Cell(unsigned(wr), unsigned(wg), unsigned(wb))];
            } else {
                CountFullSearch();
                index = CColorMathInternals::SnapshotSearch(math, wr, wg, wb);
            }
        } else {
            wr = Clamp255(wr), wg = Clamp255(wg), wb = Clamp255(wb);
            index = table[CColorMathInternals::Cell(unsigned(wr), unsigned(wg), unsigned(wb))];
        }
        const RGBQUAD entry = palette[index];
        // The error is the pixel's own value against the entry; the carry
        // that chose the entry does not enter it.
        carryR = Spread<kStep>(errR, k, r - entry.rgbRed);
        carryG = Spread<kStep>(errG, k, g - entry.rgbGreen);
        carryB = Spread<kStep>(errB, k, b - entry.rgbBlue);
        if (kIndices) {
            destination[k] = (unsigned char)index;
        } else {
            unsigned char* out = destination + 3 * k;
            out[0] = entry.rgbRed;
            out[1] = entry.rgbGreen;
            out[2] = entry.rgbBlue;
        }
    }
}

}  // namespace

template <bool kIndices>
unsigned long CImageConvertor::ConvertRows(unsigned long rows, const unsigned char* source,
                                           unsigned char* destination)
{
    const unsigned long pixels = rows * rowWidth;
    if (!destination || !source || rowWidth == 0 || !errorBlock)
        return pixels;
    const size_t inRow = 3 * size_t(rowWidth);
    const size_t outRow = kIndices ? size_t(rowWidth) : inRow;
    for (unsigned long i = 0; i < rows; ++i) {
        const unsigned char* in = source + i * inRow;
        unsigned char* out = destination + i * outRow;
        if (((rowsDone + i) & 1) == 0)
            ConvertRow<1, kIndices>(colorMath, rowWidth, errorRed, errorGreen, errorBlue, in, out);
        else
            ConvertRow<-1, kIndices>(colorMath, rowWidth, errorRed, errorGreen, errorBlue, in, out);
    }
    rowsDone += uint32_t(rows);
    return pixels;
}
