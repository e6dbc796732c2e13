// CImageResample: rescales raw 1-, 8- and 24-bit pixel rows that are pushed
// through it in horizontal bands, top to bottom.
//
// A run: Create() with the set-up record, optionally a measuring Apply()
// (destination null), then Apply() with fsFirst and the first band, with
// fsMiddle for every further band, and for the three exponent methods a
// closing Apply() with fsLast and no rows. Each call writes the output rows
// its band allows and keeps what the next call needs (a row still needed
// for interpolation, or up to two rows of an incomplete group); the caller
// places each call's output directly behind the previous one.
//
// Rows are tightly packed: 8 bits one byte per pixel, 24 bits three bytes
// per pixel (channels filtered alike, in their order), 1 bit eight pixels
// per byte, the leftmost in the most significant bit.
//
// Apply() returns the bytes written (or that a call with a destination
// would write), 0 when the call produces no rows, and (unsigned long)-1
// when it refuses the call. Nothing is reported elsewhere; the caller
// judges the result. One object serves one run at a time on one thread.
#pragma once

#include <cstdint>

#include "bitmapbuffer/export.h"

// The set-up record: five unsigned 32-bit fields.
struct BB_API tagRESAMPLEINFO {
    // 0 two-thirds, 1 power of two both ways, 2 custom size,
    // 3 power of two horizontally, 4 power of two vertically.
    uint32_t method = 0;
    uint32_t sourceWidth = 0;   // pixels (read by the custom set-up)
    uint32_t sourceHeight = 0;  // rows of the whole image (custom set-up)
    uint32_t targetWidth = 0;   // custom: output pixels; exponent methods: the exponent n
    uint32_t targetHeight = 0;  // custom: output rows of the whole image

    tagRESAMPLEINFO() = default;
    constexpr tagRESAMPLEINFO(uint32_t method_, uint32_t sourceWidth_, uint32_t sourceHeight_,
                              uint32_t targetWidth_, uint32_t targetHeight_)
        : method(method_), sourceWidth(sourceWidth_), sourceHeight(sourceHeight_),
          targetWidth(targetWidth_), targetHeight(targetHeight_)
    {
    }
    tagRESAMPLEINFO(const tagRESAMPLEINFO&) = default;
    // Copies the five fields and returns the destination.
    tagRESAMPLEINFO& operator=(const tagRESAMPLEINFO& other);
};

// Where a band lies in its run.
enum FilterStage : int32_t {
    fsFirst = 0,   // the first band
    fsMiddle = 1,  // every later band
    fsLast = 2,    // the closing call, without source rows
};

// The output size of one call: pixels and rows.
struct IMAGEtagSIZE {
    uint32_t width;
    uint32_t height;
};

class BB_API CImageResample {
public:
    CImageResample();
    virtual ~CImageResample();
    CImageResample(const CImageResample&) = delete;
    CImageResample& operator=(const CImageResample&) = delete;

    // Takes a copy of the set-up record and derives the method's values
    // (the custom ratios, the exponent factor). Returns 1 for every record;
    // an unknown method is refused by Apply(). The carry state survives;
    // the next fsFirst starts the run afresh.
    int Create(tagRESAMPLEINFO* info);

    // Runs one band through the method of the set-up record.
    //   sourceWidth     pixels per row, the same for every call of a run
    //   sourceHeight    rows of this band (0 for the exponent methods' fsLast)
    //   sourceBitsPixel 1, 8 or 24
    //   destination     null to measure only: no pixel written, no state changed
    //   size            may be null; receives the output width and rows of the call
    unsigned long Apply(unsigned long sourceWidth, unsigned long sourceHeight, unsigned int sourceBitsPixel,
                        unsigned char* source, FilterStage stage, unsigned char* destination,
                        IMAGEtagSIZE* size);

protected:
    unsigned long ApplyTwoThirds(unsigned long sourceWidth, unsigned long sourceHeight,
                                 unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                 unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyTwoThirds256(unsigned long sourceWidth, unsigned long sourceHeight,
                                    unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                    unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyTwoThirdsRGB(unsigned long sourceWidth, unsigned long sourceHeight,
                                    unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                    unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyTwoThirdsBW(unsigned long sourceWidth, unsigned long sourceHeight,
                                   unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                   unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyExponent(unsigned long sourceWidth, unsigned long sourceHeight,
                                unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyExponentH(unsigned long sourceWidth, unsigned long sourceHeight,
                                 unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                 unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyExponentV(unsigned long sourceWidth, unsigned long sourceHeight,
                                 unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                 unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyCustom(unsigned long sourceWidth, unsigned long sourceHeight,
                              unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                              unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyCustom256(unsigned long sourceWidth, unsigned long sourceHeight,
                                 unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                 unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyCustomRGB(unsigned long sourceWidth, unsigned long sourceHeight,
                                 unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                 unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long ApplyCustomBW(unsigned long sourceWidth, unsigned long sourceHeight,
                                unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                unsigned char* destination, IMAGEtagSIZE* size);

    // Fills rows 1 to F-1 below `row` (row j at row + j * stride) for the
    // first F bytes: a vertical ramp from `row` toward `nextRow`, or toward
    // 0 when `nextRow` is null. F is `factor`.
    void CreatePixels8bpp(unsigned char* row, unsigned char* nextRow, unsigned long stride);
    // Writes F bytes ramping from a toward b: out[i] = (a(F-i) + ib) / F.
    void CopyPixels8bpp(unsigned char* out, unsigned char a, unsigned char b);

    tagRESAMPLEINFO* info;   // own copy of the set-up record, made by the first Create()
    unsigned char* carry;    // what a call leaves for the next call of the run
    uint32_t carryWidth;     // the width `carry` was made for (unit per method)
    uint32_t carryRows;      // two-thirds: source rows held in `carry` (0, 1 or 2)
    uint32_t factor;         // exponent methods: F = 2 to the power targetWidth
    double ratioX;           // custom: targetWidth / sourceWidth
    double ratioY;           // custom: targetHeight / sourceHeight
    double rowsOut;          // custom: output rows produced so far in the run
    double rowsIn;           // custom: source rows taken so far in the run
    // The size of `carry` in bytes. A buffer is reused only when a run needs
    // exactly this size, so a run never works in a buffer made for another.
    unsigned long carryBytes;

private:
    // Makes `carry` exactly `bytes` large (reusing it when it already is).
    // False, with the old carry kept, when the memory cannot be had.
    bool EnsureCarry(unsigned long bytes);
    void FreeCarry();
    // The bodies shared by the variants of a method family.
    unsigned long Exponent(int kind, const char* name, unsigned long sourceWidth, unsigned long sourceHeight,
                           unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                           unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long TwoThirds(unsigned int depth, unsigned long sourceWidth, unsigned long sourceHeight,
                            unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                            unsigned char* destination, IMAGEtagSIZE* size);
    unsigned long Custom(unsigned int depth, unsigned long sourceWidth, unsigned long sourceHeight,
                         unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                         unsigned char* destination, IMAGEtagSIZE* size);
};
