// Internals of the antialiased resize (CreateReduced), shared with its tests
// and benchmarks: the filter tables and the two passes.
//
// The arithmetic is integer throughout, so every result byte depends only
// on the source and the tables, never on how rows are shared out:
//   weights   Q14 (16384 = 1), per result position, summing to exactly 16384;
//   vertical  sum of source byte x weight, rounded to Q6 (>> 8) in int16;
//   horizontal sum of Q6 value x weight, rounded to a byte (>> 20), clamped.
// Normalised Lanczos-3 weights, edges folded, stay below 1.12 each (18,400
// in Q14, an int16), their positive part below 1.28 and their absolute sum
// below 1.56, so a Q6 value lies within -4,600 .. 20,900 (int16), a vertical
// sum within +-5.4e6 and a horizontal one within +-5.3e8 (int32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmapbuffer/transform_reduce.h"

namespace bbReduce {

constexpr int kWeightBits = 14;
constexpr int kVerticalShift = 8;      // Q14 x byte -> Q6
constexpr int kHorizontalShift = 20;   // Q6 x Q14 -> byte

// For each of `count` result positions along one axis, `taps` consecutive
// source positions from first[i] (first[i] + taps <= source size) and their
// weights weight[i * taps .. i * taps + taps - 1]. Positions past the source
// edge have been folded onto the edge pixel; rows shorter than `taps` are
// padded with zero weights.
struct FilterTaps {
    uint32_t count = 0;
    uint32_t taps = 0;
    std::vector<uint32_t> first;
    std::vector<int16_t> weight;
};

// The table from `sourceSize` (> 0) to `size` (> 0) positions.
// Area: result position i covers source [i S / D, (i + 1) S / D); each source
// pixel weighs the length it shares with that interval. Lanczos-3: centre
// (i + 0.5) S / D - 0.5, kernel sinc(x) sinc(x / 3) for |x| < 3 with x the
// distance in source pixels divided by max(1, S / D). Weights are normalised
// to sum 1 and quantised by rounding their running sum, so the quantised
// weights sum to exactly 16384.
FilterTaps BuildTaps(uint32_t sourceSize, uint32_t size, bbTransformations::reduceType type);

// Vertical pass: out[i] = (sum over t of rows[t][i] x w[t] + 128) >> 8 for
// i < n. `pairs` has (taps + 1) / 2 entries: weights t and t + 1 packed as
// the low and high halves (the last high half 0 for odd taps), for the
// vector form.
void VerticalPass(const uint8_t* const* rows, const int16_t* w, const int32_t* pairs, unsigned taps, size_t n,
                  int16_t* out);
void VerticalPassPlain(const uint8_t* const* rows, const int16_t* w, unsigned taps, size_t from, size_t n,
                       int16_t* out);

// The column weights laid out for the vector horizontal pass: per result
// pixel its taps x bpp weights, each weight repeated for every channel, as
// 32-bit lanes holding the weight in the low half and 0 in the high half,
// padded with zero weights to `stride`, a multiple of 8 x bpp. Empty where
// the vector pass is not used (few taps, or no AVX2).
struct WideTaps {
    size_t stride = 0;
    std::vector<int32_t> weight;
};
WideTaps BuildWideTaps(const FilterTaps& columns, unsigned bpp);

// Values the horizontal pass may read past a row's last one (times zero
// weights); a row buffer holds this many more, zero-filled.
constexpr size_t kRowSlack = 24;

// Horizontal pass of one row of `bpp` (1 or 3) interleaved channels.
void HorizontalPass(const int16_t* in, const FilterTaps& columns, const WideTaps& wide, unsigned bpp, uint8_t* out);

}  // namespace bbReduce
