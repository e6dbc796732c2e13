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

// Horizontal step of one source row into `out` (width taps, Channels bytes
// a pixel): truncated, kept in 8 bits.
template <int Channels>
void HorizontalRow(const uint8_t* row, const Tap* taps, size_t width, uint8_t* out)
{
    for (size_t j = 0; j < width; ++j) {
        const Tap& t = taps[j];
        const uint8_t* p = row + t.i0 * Channels;
        const uint8_t* q = row + t.i1 * Channels;
        for (int ch = 0; ch < Channels; ++ch)
            out[j * Channels + ch] =
                static_cast<uint8_t>(static_cast<int>(t.w0 * static_cast<double>(p[ch]) + t.w1 * static_cast<double>(q[ch])));
    }
}

void VerticalRow(const uint8_t* top, const uint8_t* bottom, double w0, double w1, size_t n, uint8_t* out)
{
    for (size_t k = 0; k < n; ++k)
        out[k] = static_cast<uint8_t>(static_cast<int>(w0 * static_cast<double>(top[k]) + w1 * static_cast<double>(bottom[k])));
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
    if (sourceBitsPixel != depth || static_cast<uint32_t>(stage) > fsLast)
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
        bbPlatform::HeapBytes rows = bbPlatform::AllocBytes(2 * outRow);
        if (!rows)
            return kRefused;
        uint8_t* slot[2] = {rows.get(), rows.get() + outRow};
        uint64_t held[2] = {UINT64_MAX, UINT64_MAX};
        auto rowFor = [&](uint64_t y, int avoid) -> const uint8_t* {
            for (int s = 0; s < 2; ++s)
                if (held[s] == y)
                    return slot[s];
            int s = avoid == 0 ? 1 : 0;
            if (channels == 3)
                HorizontalRow<3>(src + y * inRow, taps, static_cast<size_t>(tw), slot[s]);
            else
                HorizontalRow<1>(src + y * inRow, taps, static_cast<size_t>(tw), slot[s]);
            held[s] = y;
            return slot[s];
        };
        for (uint32_t i = 0; i < n; ++i) {
            const Tap y = MakeTap(static_cast<double>(i) / spread, h);
            const uint8_t* top = rowFor(y.i0, -1);
            const int topSlot = top == slot[0] ? 0 : 1;
            const uint8_t* bottom = rowFor(y.i1, topSlot);
            VerticalRow(top, bottom, y.w0, y.w1, outRow, out + static_cast<size_t>(i) * outRow);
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
