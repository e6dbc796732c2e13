// Two-thirds reduction: every 3 x 3 block of source pixels becomes 2 x 2.
//
// Rows are taken in triples from the top of the run; a band that does not
// complete its last triple leaves up to two rows in the carry buffer for the
// next band. Each triple is reduced horizontally into a scratch buffer of
// three output rows, then vertically into its two output rows. A value
// pair comes from (p0, p1, p2) with weights 2/3 and 1/3, rounded either
// jointly, (2 p0 + p1) / 3, or split, (2 p0) / 3 + p1 / 3; which one each
// pass uses depends on the depth and on where the triple comes from.
#include <cstring>

#include "platform/platform.h"
#include "resample/resample_internal.h"

using namespace bbResample;

namespace {

enum Rounding { kSplit, kJoint };

// The first value of a pair; the second is Weigh(p2, p1).
template <Rounding R>
inline uint16_t Weigh(uint16_t near, uint16_t middle)
{
    if (R == kJoint)
        return static_cast<uint16_t>((2 * near + middle) / 3);
    return static_cast<uint16_t>((2 * near) / 3 + middle / 3);
}

template <Rounding R, int Channels>
void ReduceRow(const uint8_t* src, size_t triples, uint8_t* out)
{
    for (size_t k = 0; k < triples; ++k) {
        for (int ch = 0; ch < Channels; ++ch) {
            const uint16_t p0 = src[(3 * k) * Channels + ch];
            const uint16_t p1 = src[(3 * k + 1) * Channels + ch];
            const uint16_t p2 = src[(3 * k + 2) * Channels + ch];
            out[(2 * k) * Channels + ch] = static_cast<uint8_t>(Weigh<R>(p0, p1));
            out[(2 * k + 1) * Channels + ch] = static_cast<uint8_t>(Weigh<R>(p2, p1));
        }
    }
}

template <Rounding R>
void ReduceColumns(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, size_t n, uint8_t* o0, uint8_t* o1)
{
    for (size_t i = 0; i < n; ++i) {
        o0[i] = static_cast<uint8_t>(Weigh<R>(r0[i], r1[i]));
        o1[i] = static_cast<uint8_t>(Weigh<R>(r2[i], r1[i]));
    }
}

// 1 bit: the first and third pixel of each column triple. All W bits are
// written; the spare bits of the last byte stay as the zero-filled scratch
// buffer has them.
void ReduceBits(const uint8_t* src, size_t triples, uint8_t* out)
{
    for (size_t k = 0; k < triples; ++k) {
        SetBit(out, 2 * k, GetBit(src, 3 * k));
        SetBit(out, 2 * k + 1, GetBit(src, 3 * k + 2));
    }
}

// The geometry of one call.
struct Layout {
    unsigned depth;     // 1, 8 or 24
    size_t triples;     // column triples: w / 3
    size_t inRow;       // bytes of a source row
    size_t outRow;      // bytes of an output row
};

template <Rounding H, Rounding V>
void ReduceTriple(const Layout& l, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* scratch,
                  uint8_t* out)
{
    uint8_t* s0 = scratch;
    uint8_t* s1 = scratch + l.outRow;
    uint8_t* s2 = scratch + 2 * l.outRow;
    uint8_t* o0 = out;
    uint8_t* o1 = out + l.outRow;
    if (l.depth == 1) {
        ReduceBits(r0, l.triples, s0);
        ReduceBits(r1, l.triples, s1);
        ReduceBits(r2, l.triples, s2);
        // Rows: the first and the third of the triple.
        std::memcpy(o0, s0, l.outRow);
        std::memcpy(o1, s2, l.outRow);
        return;
    }
    if (l.depth == 8) {
        ReduceRow<H, 1>(r0, l.triples, s0);
        ReduceRow<H, 1>(r1, l.triples, s1);
        ReduceRow<H, 1>(r2, l.triples, s2);
    } else {
        ReduceRow<H, 3>(r0, l.triples, s0);
        ReduceRow<H, 3>(r1, l.triples, s1);
        ReduceRow<H, 3>(r2, l.triples, s2);
    }
    ReduceColumns<V>(s0, s1, s2, l.outRow, o0, o1);
}

}  // namespace

unsigned long CImageResample::ApplyTwoThirds256(unsigned long sourceWidth, unsigned long sourceHeight,
                                                unsigned int sourceBitsPixel, unsigned char* source,
                                                FilterStage stage, unsigned char* destination, IMAGEtagSIZE* size)
{
    return TwoThirds(8, sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
}

unsigned long CImageResample::ApplyTwoThirdsRGB(unsigned long sourceWidth, unsigned long sourceHeight,
                                                unsigned int sourceBitsPixel, unsigned char* source,
                                                FilterStage stage, unsigned char* destination, IMAGEtagSIZE* size)
{
    return TwoThirds(24, sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
}

unsigned long CImageResample::ApplyTwoThirdsBW(unsigned long sourceWidth, unsigned long sourceHeight,
                                               unsigned int sourceBitsPixel, unsigned char* source,
                                               FilterStage stage, unsigned char* destination, IMAGEtagSIZE* size)
{
    return TwoThirds(1, sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
}

unsigned long CImageResample::TwoThirds(unsigned int depth, unsigned long sourceWidth, unsigned long sourceHeight,
                                        unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                        unsigned char* destination, IMAGEtagSIZE* size)
{
    if (sourceBitsPixel != depth || static_cast<uint32_t>(stage) > fsLast)
        return kRefused;
    if (sourceWidth > UINT32_MAX || sourceHeight > UINT32_MAX)
        return kRefused;
    const uint64_t w = sourceWidth, h = sourceHeight;
    Layout l;
    l.depth = depth;
    l.triples = static_cast<size_t>(w / 3);
    const uint64_t W = 2 * l.triples;
    // 1-bit rows start at whole bytes: w / 8 bytes when w is a multiple of
    // 8, and the byte holding the last pixels otherwise, so no pixel is
    // read from the next row or beyond the band.
    l.inRow = static_cast<size_t>(depth == 1 ? (w + 7) / 8 : w * (depth / 8));
    l.outRow = static_cast<size_t>(depth == 1 ? (W + 7) / 8 : W * (depth / 8));
    const uint64_t carryNeed = 3 * static_cast<uint64_t>(l.inRow);

    if (stage == fsLast || h == 0) {
        SetSize(size, W, 0);
        return 0;
    }
    uint64_t rows;
    if (stage == fsFirst) {
        rows = 2 * (h / 3);
    } else {
        // Only a band that continues this run's carry is taken.
        if (h < 3 - carryRows || w != carryWidth || !carry || carryBytes != carryNeed) {
            SetSize(size, W, 0);
            return 0;
        }
        rows = 2 * ((h + carryRows) / 3);
    }
    uint64_t bytes;
    if (!Product(l.outRow, rows, bytes))
        return kRefused;
    if (!destination) {
        SetSize(size, W, rows);
        return static_cast<unsigned long>(bytes);
    }

    bbPlatform::HeapBytes scratch = bbPlatform::AllocBytes(3 * l.outRow + 1, true);
    if (!scratch)
        return kRefused;
    // A carry buffer is reused only when it is exactly as large as this run
    // needs: a buffer left by a run of another depth or method of the same
    // width would be too small for this one.
    if (stage == fsFirst && !EnsureCarry(static_cast<unsigned long>(carryNeed)))
        return kRefused;

    const uint8_t* src = source;
    uint8_t* out = destination;
    const size_t in = l.inRow;
    uint64_t taken = 0;  // source rows of the band used so far

    if (stage == fsMiddle) {
        // Complete the carried triple from the top of the band.
        const size_t need = 3 - carryRows;
        std::memcpy(carry + carryRows * in, src, need * in);
        // Joint rounding in both passes at every depth, whether rows were
        // carried or not.
        ReduceTriple<kJoint, kJoint>(l, carry, carry + in, carry + 2 * in, scratch.get(), out);
        out += 2 * l.outRow;
        taken = need;
    }
    for (; taken + 3 <= h; taken += 3) {
        const uint8_t* r0 = src + taken * in;
        if (depth == 8 && stage == fsFirst)
            ReduceTriple<kSplit, kSplit>(l, r0, r0 + in, r0 + 2 * in, scratch.get(), out);
        else if (depth == 8)
            ReduceTriple<kSplit, kJoint>(l, r0, r0 + in, r0 + 2 * in, scratch.get(), out);
        else
            ReduceTriple<kJoint, kJoint>(l, r0, r0 + in, r0 + 2 * in, scratch.get(), out);
        out += 2 * l.outRow;
    }
    const uint64_t left = h - taken;
    std::memcpy(carry, src + taken * in, static_cast<size_t>(left * in));
    carryRows = static_cast<uint32_t>(left);
    carryWidth = static_cast<uint32_t>(w);

    SetSize(size, W, rows);
    return static_cast<unsigned long>(bytes);
}
