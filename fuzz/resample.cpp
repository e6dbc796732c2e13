// CImageResample band sequences.
//
// Input: method (0 to 5, 5 being refused), depth, widths, exponent or target
// size, then up to eight bands (rows and a stage each) whose pixels come
// from the rest of the input. Every source band is an exact-size heap block
// and every destination has a guard zone after the largest output the call
// could lawfully write, so a read or write outside either is caught; the
// bytes a call writes must stay within the count it returns.
#include <cmath>
#include <vector>

#include "bitmapbuffer/ImageResample.h"
#include "fuzz_support.h"

namespace bbFuzz {

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xA5;
constexpr unsigned long kRefused = (unsigned long)-1;

size_t SourceRowBytes(unsigned bits, unsigned w)
{
    return bits == 1 ? (w + 7) / 8 : size_t(w) * (bits == 24 ? 3 : 1);
}

}  // namespace

int FuzzResample(const uint8_t* data, size_t size)
{
    InitOnce();
    Input in(data, size);
    tagRESAMPLEINFO info;
    info.method = in.U8() % 6;
    static const unsigned kDepths[] = {1, 8, 24, 8, 24, 16};
    const unsigned bits = kDepths[in.U8() % 6];
    unsigned w = in.Range(1, 160);
    const bool anyWidth = in.Bool();
    if (bits == 1 && !anyWidth)
        w = (w + 7) & ~7u;  // the usual case: whole bytes per row
    const bool sameWidth = in.Bool();
    const uint32_t otherWidth = in.Range(0, 400);
    info.sourceWidth = sameWidth ? w : otherWidth;  // the custom set-up may be told another width
    info.sourceHeight = in.Range(0, 400);
    info.targetWidth = in.Range(0, 300);
    info.targetHeight = in.Range(0, 400);
    const uint8_t exponentByte = in.U8();
    const bool exponent = info.method == 1 || info.method == 3 || info.method == 4;
    if (exponent)
        info.targetWidth = exponentByte % 6;  // F up to 32
    const bool applyEarly = in.Bool();

    CImageResample resampler;
    if (applyEarly && resampler.Apply(w, 1, bits, nullptr, fsFirst, nullptr, nullptr) != kRefused)
        Fail("Apply before Create was not refused");
    if (resampler.Create(&info) != 1)
        Fail("Create did not return 1");

    const unsigned F = exponent ? 1u << info.targetWidth : 1;
    const double ratioY = info.sourceHeight ? double(info.targetHeight) / info.sourceHeight : 0.0;
    size_t outWidth = w;
    if (info.method == 1 || info.method == 3)
        outWidth = size_t(F) * w;
    else if (info.method == 2)
        outWidth = info.targetWidth;
    const size_t rowBound = outWidth * 3 + 8;

    const unsigned bands = 1 + in.U8() % 8;
    double rowsIn = 0;
    for (unsigned b = 0; b <= bands; ++b) {
        const bool closing = b == bands;
        FilterStage stage = closing ? fsLast : b == 0 ? fsFirst : fsMiddle;
        const uint8_t stageByte = in.U8();
        if ((stageByte & 0xF0) == 0xF0)
            stage = FilterStage(stageByte & 3);  // now and then a stage out of order, or 3
        const unsigned asked = in.Range(0, 40);
        const unsigned rows = closing && exponent ? 0 : asked;
        rowsIn += rows;

        // The largest lawful output of this call.
        size_t rowsBound = rows + 3;
        if (info.method == 1 || info.method == 4)
            rowsBound = size_t(F) * (rows + 2);
        else if (info.method == 2)
            rowsBound = size_t(std::ceil(ratioY * (rowsIn + 3))) + 3;
        const size_t bound = rowsBound * rowBound;
        if (bound > (size_t(32) << 20))
            return 0;  // too large to be worth the time

        const size_t sourceBytes = SourceRowBytes(bits, w) * rows;
        std::vector<uint8_t> source(sourceBytes);
        in.Take(source.data(), sourceBytes);
        std::vector<uint8_t> destination(bound + kGuard, kFill);

        IMAGEtagSIZE measured{~0u, ~0u}, got{~0u, ~0u};
        const bool measure = stage == fsFirst && (stageByte & 1);
        unsigned long expected = 0;
        if (measure)
            expected = resampler.Apply(w, rows, bits, source.empty() ? nullptr : source.data(), stage, nullptr,
                                       &measured);
        const unsigned long r = resampler.Apply(w, rows, bits, source.empty() ? nullptr : source.data(),
                                                stage, destination.data(), (stageByte & 2) ? nullptr : &got);
        if (r == kRefused)
            continue;
        if (r > bound)
            Fail("a call claims more output than it could lawfully write");
        for (size_t i = r; i < destination.size(); ++i)
            if (destination[i] != kFill)
                Fail("a call wrote past the byte count it returned");
        if (measure && expected != kRefused) {
            if (expected != r)
                Fail("the measuring call and the real call disagree on the byte count");
            if (!(stageByte & 2) && (measured.width != got.width || measured.height != got.height))
                Fail("the measuring call and the real call disagree on the size");
        }
    }
    return 0;
}

}  // namespace bbFuzz
