// What the files of CreateResized share: the integer stepping, the
// progress percentage and the methods' entry points. resize.cpp checks the
// call and makes the result; each method fills the result's rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/progress.h"
#include "transform/progress.h"

namespace bbResize {

// Exact integer stepping from 0 .. dst-1 onto 0 .. src-1: `pos` is the
// integer part of i * src / dst and `acc` is (i * src) mod dst, without a
// multiplication per step. acc < dst <= 40,000, so nothing overflows.
struct Stepper {
    uint32_t whole, rest, dst;
    uint32_t pos, acc = 0;
    Stepper(uint32_t src, uint32_t dstCount, uint32_t start)
        : whole(src / dstCount), rest(src % dstCount), dst(dstCount), pos(start) {}
    void Advance()
    {
        pos += whole;
        acc += rest;
        if (acc >= dst) {
            acc -= dst;
            ++pos;
        }
    }
};

// Result rows a worker writes at once: runs of at most kRunBytes (or one
// row), and at most kMaxRun rows, so the room a run takes stays small and
// its rows are still in the core's cache when they are written out.
constexpr uint32_t kMaxRun = 32;
constexpr size_t kRunBytes = 64 * 1024;

inline uint32_t RunRows(size_t rowBytes)
{
    const size_t n = rowBytes ? kRunBytes / rowBytes : kMaxRun;
    return uint32_t(n < 1 ? 1 : n > kMaxRun ? kMaxRun : n);
}

// Local percentage done/total, computed in floating point and truncated.
using bbProgress::Percent;

// The methods, on a Gray or RGB source that passed the checks and a result
// of the same format made for them. Each returns false when it stopped (a
// failed lock, a cancel, or memory it reported), leaving the result to the
// caller to destroy.
bool NearestRows(const BitmapBuffer& source, BitmapBuffer& result, progress_callback* progress);
bool FixedBilinear(const BitmapBuffer& source, BitmapBuffer& result, bool parallel, progress_callback* progress);
bool CornerBilinear(const BitmapBuffer& source, BitmapBuffer& result, bool parallel, progress_callback* progress);

}  // namespace bbResize
