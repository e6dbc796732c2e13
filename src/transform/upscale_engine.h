// The streaming up-scaling engine behind bbTransformations::CreateUpScale,
// and the row interpolators it runs.
//
// The engine is fed the source from the top, in pieces of any length (a
// piece may end inside a row), and hands back every output row as soon as
// the source rows it depends on have arrived. It holds four source rows,
// the contrast filter's ring and one feed's worth of output rows, never the
// whole image, so its footprint depends on the widths and the feed size,
// not on the heights.
//
// Notation: W x H source, W2 x H2 target, B bytes per pixel (1 Gray, 3 RGB).
// Output column x maps to X = x (W - 1) in units of 1 / (W2 - 1) source
// columns: sx = X / (W2 - 1), rx = X - sx (W2 - 1); rows likewise (sy, ry).
// The interpolation weights divide those remainders by W2 and H2 (not by
// W2 - 1, H2 - 1), so a weight never reaches 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bbUpscale {

// Largest width or height the engine takes: every product of its 32-bit
// arithmetic stays in range below it.
constexpr uint32_t kMaxSide = 1u << 22;

struct UpScaleEngine;

// Makes an engine for `bitsPerPixel` 8 (Gray) or 24 (RGB) that scales W x H
// to W2 x H2 with the plain (edgeDirected false) or the edge-directed row
// interpolator, fed at most `maxFeed` pixels per call. Returns 0 and the
// engine in *engine; -1 when memory runs out (nothing stays allocated); -2
// when a size is below 1, a width or height is below 2 or above kMaxSide,
// the bit count is not 8 or 24, or engine is null.
int CreateUpScaleEngine(int bitsPerPixel, uint32_t W, uint32_t H, uint32_t W2, uint32_t H2, bool edgeDirected,
                        long long maxFeed, UpScaleEngine** engine);

// Feeds the next `count` source pixels (B bytes each), continuing where the
// previous feed stopped. Returns the number of output pixels this call
// completed (whole rows, rows x W2) and points *out at them, in the engine's
// output buffer, valid until the next call. -2 (nothing consumed) when the
// engine, the pixels or out are missing, count is not positive, count
// exceeds the engine's largest feed or the pixels left in the source.
long long FeedUpScaleEngine(UpScaleEngine* engine, const uint8_t* pixels, long long count, const uint8_t** out);

// Makes the engine write every output row into `target` (H2 rows of
// W2 x B bytes, row y at y W2 B) instead of its output buffer; the feeds
// then point *out into it. Set before the first feed; null returns to the
// output buffer.
void SetUpScaleEngineOutput(UpScaleEngine* engine, uint8_t* target);

// Frees the engine and all its buffers; null is ignored.
void FreeUpScaleEngine(UpScaleEngine* engine);

// Filter radii: when the image grows in either direction
// ax = W2 / (W - 1) + 1 and ay = H2 / (H - 1) + 1, each raised to 2 and
// capped at 100; otherwise both 0 (no filter).
void FilterRadii(uint32_t W, uint32_t H, uint32_t W2, uint32_t H2, int* ax, int* ay);

// The S-curve of the contrast filter: 256 entries, curve[255 - i] = 255 - curve[i].
const uint8_t* SCurve();

// ---- the row interpolators (edge_rows.cpp, upscale.cpp) ----

// The fixed-point cubic spline between p1 (n = 0) and p2 (n = d) at n / d,
// bending with the second differences p0 - 2 p1 + p2 and p1 - 2 p2 + p3;
// not clamped.
int SplineS(int p0, int p1, int p2, int p3, int n, int d);

// Per-column mapping of the output row: for output column x, the source
// interval c(x) = min(sx, W - 2) and the position r(x) = X - c (W2 - 1)
// inside it (r grows up to W2 - 1 in the last interval).
// The diagonal interpolation also needs, per column, r H2 and the quotients
// (r H2) / W2 and ((W2 - r) H2) / W2, kept here so that the row loop does
// no 64-bit arithmetic.
struct ColumnMap {
    int32_t c;
    int32_t r;
    int64_t rH;   // r x H2
    int32_t qR;   // (r x H2) / W2
    int32_t qWr;  // ((W2 - r) x H2) / W2
    uint32_t mul; // Fraction32(r, W2): r / W2 as a multiplier
    int32_t E;    // (r x 128) / W2, the horizontal spline's fraction
};

// lerp(p, q, n, d) = p + (q - p) n / d for 0 <= p, q <= 255 without a
// division: with 2^s > 255 d and m = ceil(n 2^s / d), the truncated
// quotient is sign(q - p) ((|q - p| m) >> s), exactly (the rounding error
// |q - p| (m - n 2^s / d) / 2^s stays below 1 / d, less than any nonzero
// distance of the true quotient from the next integer).
int LerpShift(uint32_t d);
uint32_t LerpFactor(int64_t n, uint32_t d);
inline int LerpBy(int p, int q, uint32_t factor, int shift)
{
    const int diff = q - p;
    const int step = int((uint64_t(diff < 0 ? -diff : diff) * factor) >> shift);
    return diff < 0 ? p - step : p + step;
}

// The same with s = 32 (2^32 > 255 d for every d up to kMaxSide), for
// fractions n / d below 1: the factor fits 32 bits and the shift is the
// high half of one multiplication. Branch-free.
inline uint32_t Fraction32(int64_t n, uint32_t d) { return uint32_t(((uint64_t(n) << 32) + d - 1) / d); }
inline int LerpBy32(int p, int q, uint32_t factor)
{
    const int diff = q - p;
    const int sign = diff >> 31;  // 0 or -1
    const uint32_t magnitude = uint32_t((diff ^ sign) - sign);
    const int step = int((uint64_t(magnitude) * factor) >> 32);
    return p + ((step ^ sign) - sign);
}
void MapColumns(uint32_t W, uint32_t W2, uint32_t H2, ColumnMap* map);

// The output columns of each source interval: start[c] is the first x
// with c(x) >= c, for c = 0 .. W (W + 1 entries), so interval c covers
// start[c] .. start[c + 1] - 1 (c(x) never falls as x grows).
void MapIntervals(uint32_t W, uint32_t W2, const ColumnMap* map, uint32_t* start);

// Output row mapping: sy and ry of output row y.
void MapRow(uint32_t H, uint32_t H2, uint32_t y, int32_t* sy, int32_t* ry);

// Plain interpolation of one output row of B bytes per pixel: P and Q are
// the source rows sy and sy + 1 (the same row at the bottom), ry the row
// remainder, `start` the intervals of MapIntervals and `mul` the column
// fractions map[x].mul laid out densely (the row loop reads nothing else per
// pixel). `scratch` holds W x B ints.
void PlainRow(int B, uint32_t W, uint32_t W2, uint32_t H2, const uint32_t* mul, const uint32_t* start,
              const uint8_t* P, const uint8_t* Q, int32_t ry, int32_t* scratch, uint8_t* out);

// Column classes of the edge-directed interpolator for the window R0..R3
// (source rows sy - 1 .. sy + 2, clamped): 0 vertical structure, 1
// horizontal, 2 and 3 the diagonals. Columns 0, W - 2 and W - 1 are always
// class 1; RGB columns are classified by their middle byte.
void ClassifyColumns(int B, uint32_t W, const uint8_t* R0, const uint8_t* R1, const uint8_t* R2,
                     const uint8_t* R3, uint8_t* classes);

// What the edge-directed interpolator keeps for all output rows that share
// one source window: the column classes and the horizontal splines of R1
// and R2 at every output column whose interval is class 0.
// Division-free forms of the diagonal lines' three lerps, whose positions
// vary per pixel but stay within 0 .. 2 H2 (e) and 0 .. 2 W2 (a, b):
// factorE[e] = LerpFactor(e, H2), factorB[b] = LerpFactor(b, W2), and
// reciprocalB[b] = ceil(2^shiftB / b) with 2^shiftB > (255 x 2 W2) x 2 W2,
// so that x / b == (x reciprocalB[b]) >> shiftB for 0 <= x < 255 x 2 W2.
struct EdgeTables {
    uint32_t* factorE;      // 2 H2 + 1 entries
    uint32_t* factorB;      // 2 W2 + 1 entries
    uint64_t* reciprocalB;  // 2 W2 + 1 entries
    int shiftB;
    const uint32_t* intervalStart;  // MapIntervals of the engine (not owned)
};
// Fills the tables; false (nothing held) when memory runs out.
bool MakeEdgeTables(uint32_t W2, uint32_t H2, EdgeTables* tables);
void FreeEdgeTables(EdgeTables* tables);

struct EdgeWindow {
    uint8_t* classes;   // W bytes
    uint8_t* splineR1;  // W2 x B bytes
    uint8_t* splineR2;  // W2 x B bytes
    const EdgeTables* tables;
};
void PrepareEdgeWindow(int B, uint32_t W, uint32_t W2, const ColumnMap* map, const uint8_t* R0,
                       const uint8_t* R1, const uint8_t* R2, const uint8_t* R3, EdgeWindow* window);

// Edge-directed interpolation of one output row from a prepared window.
// `scratch` holds W x B ints.
void EdgeRow(int B, uint32_t W, uint32_t W2, uint32_t H2, const ColumnMap* map, const uint8_t* R0,
             const uint8_t* R1, const uint8_t* R2, const uint8_t* R3, const EdgeWindow& window, int32_t ry,
             int32_t* scratch, uint8_t* out);

// ---- AVX2 forms of the rows (chosen at run time, same bytes) ----
//
// Both work on blocks of 16 output bytes whose source bytes (and those one
// pixel to their right) lie within 16 bytes of one base, so that every
// source value a block needs comes from one byte shuffle of one load.
// Blocks that do not fit (a reduction in width, the row's end) take the
// scalar form.
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;

// The edge-directed AVX2 row computes every class of a block branch-free
// and picks per byte. Its quotients are exact while the numerators stay
// below 2^24: those by 15 and by the diagonal's b are single-precision
// divisions (a wrong integer part would need a rounding error of at least
// 1 / divisor), those by the row constants H2 and W2 a multiplication by
// the rounded reciprocal and one correction step. 255 x 2 H2 and
// 255 x 2 W2 stay below 2^24 for sides up to this limit, and the 24-bit row
// and column fractions of classes 0 and 1 stay exact too (2^24 > 255 x side).
constexpr uint32_t kMaxFastEdgeSide = 32768;

// Per output byte j (pixel x = j / B): the block tables, the 24-bit column
// fraction ceil(r 2^24 / W2), and r, (r H2) / W2 and ((W2 - r) H2) / W2.
struct EdgeFastTables {
    const uint8_t* idx;    // outRow bytes: source byte of j, relative to its block's base
    const uint32_t* base;  // one per 16 output bytes; kNoBlock: scalar
    const uint32_t* mul;   // outRow
    // 16 bits each (all stay at or below kMaxFastEdgeSide), which halves
    // what a row reads from these tables.
    const uint16_t* r;     // outRow
    const uint16_t* qR;    // outRow
    const uint16_t* qWr;   // outRow
    uint8_t* classBytes;   // inRow + 32: the class of each source byte's column (ExpandClasses)
    uint8_t* sv;           // inRow + 32: the row's vertical splines as bytes
    const uint8_t* E;      // outRow: map[x].E (below 128)
    uint8_t* middle;       // 4 x W bytes (RGB): the middle bytes of the window's rows
};

// Spreads the window's column classes to one byte per source byte.
void ExpandClasses(int B, uint32_t W, const uint8_t* classes, uint8_t* classBytes);

// PrepareEdgeWindow and ExpandClasses with AVX2, for the same sizes as
// EdgeRowAvx2; the source rows must be readable 32 bytes past their end.
void PrepareEdgeWindowAvx2(int B, uint32_t W, uint32_t W2, const ColumnMap* map, const uint8_t* R0,
                           const uint8_t* R1, const uint8_t* R2, const uint8_t* R3, EdgeWindow* window,
                           const EdgeFastTables& fast);

// EdgeRow with AVX2, for W2 and H2 up to kMaxFastEdgeSide. The source rows
// must be readable 32 bytes past their end (the loads of the last blocks).
void EdgeRowAvx2(int B, uint32_t W, uint32_t W2, uint32_t H2, const ColumnMap* map, const uint8_t* R0,
                 const uint8_t* R1, const uint8_t* R2, const uint8_t* R3, const EdgeWindow& window,
                 const EdgeFastTables& fast, int32_t ry, uint8_t* out);

#if defined(BB_TEST_HOOKS)
// Test builds only: the engine's filter radii and ring size (rows).
void EngineFilterShape(const UpScaleEngine* engine, int* ax, int* ay, int* ringRows);
// Test builds only: true makes the filter keep to its SSE2 loops even where
// AVX2 is available.
void ForceSse2ForTests(bool force);
#endif

}  // namespace bbUpscale
