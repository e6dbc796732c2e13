// The exponent methods: enlargement by F = 2^n both ways, horizontally or
// vertically. 8- and 24-bit values are interpolated in integers,
// ((F - j) * p + j * q) / F truncated; 1-bit pixels are repeated.
//
// Every call of a run but the first starts with the row the previous call
// kept back (the carry), so the output of a run is the same however its
// rows are cut into bands. The code walks "blocks": F output rows between
// two consecutive pivot rows (source rows, or the carry), top included.
#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "diagnostics/debuglog/DebugLog.h"
#include "diagnostics/internal_assert.h"
#include "platform/platform.h"
#include "resample/resample_internal.h"

using namespace bbResample;

namespace {

enum Kind { kBoth = 0, kHorizontal = 1, kVertical = 2 };

// 255 * F must fit in 32 bits: F up to 2^24.
constexpr uint32_t kLargestFactor = 1u << 24;

const char* StageName(FilterStage stage)
{
    switch (stage) {
    case fsFirst:
        return "fsFirst";
    case fsMiddle:
        return "fsMiddle";
    case fsLast:
        return "fsLast";
    default:
        return "BadCast";
    }
}

unsigned Log2(uint32_t f)
{
    unsigned n = 0;
    while ((1u << n) < f)
        ++n;
    return n;
}

// ---- 8-bit kernels, for F up to 256 in 16-bit lanes (255 * 256 fits) ----

// o[i] = ((F - j) * a[i] + j * b[i]) / F for i < n.
template <class Lane>
void Lerp(const uint8_t* a, const uint8_t* b, size_t n, uint32_t F, unsigned shift, uint32_t j, uint8_t* o)
{
    const Lane wa = static_cast<Lane>(F - j), wb = static_cast<Lane>(j);
    for (size_t i = 0; i < n; ++i)
        o[i] = static_cast<uint8_t>(static_cast<Lane>(wa * a[i] + wb * b[i]) >> shift);
}

// 16 values at once in 16-bit lanes (F up to 256): the same integers as
// the scalar form, so either path gives the same bytes.
inline __m128i Lerp16(__m128i a, __m128i b, __m128i wa, __m128i wb, __m128i shift)
{
    const __m128i z = _mm_setzero_si128();
    __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, z), wa), _mm_mullo_epi16(_mm_unpacklo_epi8(b, z), wb));
    __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, z), wa), _mm_mullo_epi16(_mm_unpackhi_epi8(b, z), wb));
    return _mm_packus_epi16(_mm_srl_epi16(lo, shift), _mm_srl_epi16(hi, shift));
}

void LerpRow(const uint8_t* a, const uint8_t* b, size_t n, uint32_t F, unsigned shift, uint32_t j, uint8_t* o)
{
    if (F > 256 || !VectorsAllowed())
        return F > 256 ? Lerp<uint32_t>(a, b, n, F, shift, j, o) : Lerp<uint16_t>(a, b, n, F, shift, j, o);
    size_t i = 0;
    const __m128i wa = _mm_set1_epi16(static_cast<short>(F - j)), wb = _mm_set1_epi16(static_cast<short>(j));
    const __m128i sh = _mm_cvtsi32_si128(static_cast<int>(shift));
    for (; i + 16 <= n; i += 16) {
        __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), Lerp16(va, vb, wa, wb, sh));
    }
    Lerp<uint16_t>(a + i, b + i, n - i, F, shift, j, o + i);
}

// 8-bit cells of F = 2, 4 or 8 values, 16 cells at a time: the F ramps of
// 16 neighbouring pairs are computed side by side and interleaved, so the
// stores are whole 16-byte vectors. Needs v[c + 16]. Returns the cells done.
template <uint32_t F>
size_t ExpandCellsSse2(const uint8_t* v, size_t cells, uint8_t* o)
{
    constexpr int shift = F == 2 ? 1 : F == 4 ? 2 : 3;
    const __m128i sh = _mm_cvtsi32_si128(shift);
    size_t c = 0;
    for (; c + 16 <= cells; c += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c + 1));
        __m128i r[F];
        r[0] = a;
        for (uint32_t k = 1; k < F; ++k)
            r[k] = Lerp16(a, b, _mm_set1_epi16(static_cast<short>(F - k)), _mm_set1_epi16(static_cast<short>(k)), sh);
        __m128i* out = reinterpret_cast<__m128i*>(o + c * F);
        if (F == 2) {
            _mm_storeu_si128(out + 0, _mm_unpacklo_epi8(r[0], r[1]));
            _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(r[0], r[1]));
        } else if (F == 4) {
            __m128i p0 = _mm_unpacklo_epi8(r[0], r[1]), p1 = _mm_unpackhi_epi8(r[0], r[1]);
            __m128i q0 = _mm_unpacklo_epi8(r[2], r[3]), q1 = _mm_unpackhi_epi8(r[2], r[3]);
            _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(p0, q0));
            _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(p0, q0));
            _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(p1, q1));
            _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(p1, q1));
        } else {
            __m128i p[4][2], q[2][4];
            for (int s = 0; s < 4; ++s) {
                p[s][0] = _mm_unpacklo_epi8(r[2 * s], r[2 * s + 1]);
                p[s][1] = _mm_unpackhi_epi8(r[2 * s], r[2 * s + 1]);
            }
            for (int g = 0; g < 2; ++g) {
                q[g][0] = _mm_unpacklo_epi16(p[2 * g][0], p[2 * g + 1][0]);
                q[g][1] = _mm_unpackhi_epi16(p[2 * g][0], p[2 * g + 1][0]);
                q[g][2] = _mm_unpacklo_epi16(p[2 * g][1], p[2 * g + 1][1]);
                q[g][3] = _mm_unpackhi_epi16(p[2 * g][1], p[2 * g + 1][1]);
            }
            for (int t = 0; t < 4; ++t) {
                _mm_storeu_si128(out + 2 * t, _mm_unpacklo_epi32(q[0][t], q[1][t]));
                _mm_storeu_si128(out + 2 * t + 1, _mm_unpackhi_epi32(q[0][t], q[1][t]));
            }
        }
    }
    return c;
}

// Horizontal expansion of `count` 8-bit values (or pixels of `Channels`
// bytes) into count * F output values: cell c ramps from v[c] toward
// v[c + 1]; the last cell repeats its value.
template <int Channels, uint32_t FC, class Lane>
void ExpandCells(const uint8_t* v, size_t count, uint32_t Frt, unsigned shiftRt, uint8_t* o)
{
    const uint32_t F = FC ? FC : Frt;
    const unsigned shift = FC ? (FC == 1 ? 0 : FC == 2 ? 1 : FC == 4 ? 2 : 3) : shiftRt;
    if (count == 0)
        return;
    for (size_t c = 0; c + 1 < count; ++c) {
        for (int ch = 0; ch < Channels; ++ch) {
            const Lane a = v[c * Channels + ch], b = v[(c + 1) * Channels + ch];
            for (uint32_t k = 0; k < F; ++k)
                o[(c * F + k) * Channels + ch] =
                    static_cast<uint8_t>(static_cast<Lane>(static_cast<Lane>(F - k) * a + static_cast<Lane>(k) * b) >> shift);
        }
    }
    const size_t last = count - 1;
    for (uint32_t k = 0; k < F; ++k)
        for (int ch = 0; ch < Channels; ++ch)
            o[(last * F + k) * Channels + ch] = v[last * Channels + ch];
}

// 24 bits, F = 2, 4 or 8: the ramps are byte-wise between a byte and the
// same channel of the next pixel (3 bytes on), so they are computed over
// whole rows in vectors, then each 3-byte pixel is placed with one 4-byte
// store that the next pixel overwrites. The row's last pixel is stored
// alone, so nothing beyond the row is written; nothing beyond the source
// row is read.
template <uint32_t F>
void Expand24Fast(const uint8_t* s, size_t w, unsigned shift, uint8_t* o)
{
    constexpr size_t kChunk = 512;
    uint8_t ramps[F][3 * kChunk + 4];
    const size_t cells = w - 1;  // pixels with a right neighbour
    for (size_t c0 = 0; c0 < cells; c0 += kChunk) {
        const size_t n = std::min(kChunk, cells - c0);
        for (uint32_t k = 1; k < F; ++k)
            LerpRow(s + 3 * c0, s + 3 * c0 + 3, 3 * n, F, shift, k, ramps[k]);
        for (size_t c = 0; c < n; ++c) {
            uint8_t* px = o + 3 * F * (c0 + c);
            std::memcpy(px, s + 3 * (c0 + c), 4);  // byte 4 is the next pixel's, rewritten below
            for (uint32_t k = 1; k < F; ++k)
                std::memcpy(px + 3 * k, ramps[k] + 3 * c, 4);
        }
    }
    // The last pixel repeated; its first store overwrote nothing of later
    // pixels, and the last byte of the row is written by 3-byte copies.
    uint8_t* px = o + 3 * F * cells;
    for (uint32_t k = 0; k < F; ++k)
        std::memcpy(px + 3 * k, s + 3 * cells, 3);
}

template <int Channels>
void Expand(const uint8_t* v, size_t count, uint32_t F, unsigned shift, uint8_t* o)
{
    if (count == 0)
        return;
    if (F == 1) {
        std::memcpy(o, v, count * Channels);
        return;
    }
    if (!VectorsAllowed()) {
        // The plain cells below.
    } else if (Channels == 3) {
        switch (F) {
        case 2:
            return Expand24Fast<2>(v, count, shift, o);
        case 4:
            return Expand24Fast<4>(v, count, shift, o);
        case 8:
            return Expand24Fast<8>(v, count, shift, o);
        }
    } else {
        // Cells with a right neighbour go in vectors, 16 at a time.
        const size_t vectorCells = count - 1;
        size_t done = 0;
        switch (F) {
        case 2:
            done = ExpandCellsSse2<2>(v, vectorCells, o);
            break;
        case 4:
            done = ExpandCellsSse2<4>(v, vectorCells, o);
            break;
        case 8:
            done = ExpandCellsSse2<8>(v, vectorCells, o);
            break;
        }
        v += done;
        o += done * F;
        count -= done;
    }
    switch (F) {
    case 2:
        return ExpandCells<Channels, 2, uint16_t>(v, count, F, shift, o);
    case 4:
        return ExpandCells<Channels, 4, uint16_t>(v, count, F, shift, o);
    case 8:
        return ExpandCells<Channels, 8, uint16_t>(v, count, F, shift, o);
    default:
        if (F <= 256)
            return ExpandCells<Channels, 0, uint16_t>(v, count, F, shift, o);
        return ExpandCells<Channels, 0, uint32_t>(v, count, F, shift, o);
    }
}

// One block of the 8-bit method in both directions: the vertical ramp on
// the pivot values only, then the horizontal one on each row. `top` and
// `bottom` hold w pivot values `step` bytes apart (1 for a source row, F for
// the carry row). Works through the row in chunks on the stack, so no
// scratch row has to be allocated.
void Block8(const uint8_t* top, size_t topStep, const uint8_t* bottom, size_t bottomStep, size_t w,
            uint32_t F, unsigned shift, uint8_t* out, size_t W)
{
    constexpr size_t kChunk = 2048;
    uint8_t a[kChunk + 1], b[kChunk + 1], v[kChunk + 1];
    for (size_t c0 = 0; c0 < w; c0 += kChunk) {
        const size_t cells = std::min(kChunk, w - c0);
        // The right neighbour of the chunk's last cell, unless it is the row's last.
        const size_t values = cells + (c0 + cells < w ? 1 : 0);
        const uint8_t* pa;
        const uint8_t* pb;
        if (topStep == 1) {
            pa = top + c0;
        } else {
            for (size_t c = 0; c < values; ++c)
                a[c] = top[(c0 + c) * topStep];
            pa = a;
        }
        if (bottomStep == 1) {
            pb = bottom + c0;
        } else {
            for (size_t c = 0; c < values; ++c)
                b[c] = bottom[(c0 + c) * bottomStep];
            pb = b;
        }
        for (uint32_t j = 0; j < F; ++j) {
            uint8_t* row = out + j * W + c0 * F;
            const uint8_t* vals = pa;
            if (j > 0) {
                LerpRow(pa, pb, values, F, shift, j, v);
                vals = v;
            }
            if (values > cells) {
                // Expand cells + 1 values and drop the last cell, which
                // belongs to the next chunk.
                Expand<1>(vals, cells + 1, F, shift, row);
                // The next chunk rewrites that cell; nothing beyond the row
                // was touched because the next chunk exists.
            } else {
                Expand<1>(vals, cells, F, shift, row);
            }
        }
    }
}

// One block of a whole-row vertical ramp (24 bits both ways, and every
// depth of the vertical method): rows 1..F-1 between `top` and `bottom`
// (each `bytes` long); row 0 is `top` copied unless it is already there.
void VerticalBlock(const uint8_t* top, const uint8_t* bottom, size_t bytes, uint32_t F, unsigned shift,
                   uint8_t* out, size_t stride, bool copyTop)
{
    if (copyTop)
        std::memcpy(out, top, bytes);
    for (uint32_t j = 1; j < F; ++j)
        LerpRow(top, bottom, bytes, F, shift, j, out + j * stride);
}

// Each of `w` pixels starting at bit `from` repeated F times, from bit `to`.
void RepeatBits(uint8_t* dst, uint64_t to, const uint8_t* src, uint64_t from, uint64_t w, uint32_t F)
{
    for (uint64_t c = 0; c < w; ++c) {
        bool on = GetBit(src, from + c);
        for (uint32_t k = 0; k < F; ++k)
            SetBit(dst, to + c * F + k, on);
    }
}

// ---- validate and measure ----

// What one call computes, once its arguments passed the checks.
struct Shape {
    uint32_t F = 0;
    unsigned shift = 0;
    uint64_t w = 0, h = 0;  // source width and height
    uint64_t W = 0;         // output width
    uint64_t R = 0;         // output rows (0: too few source rows for the stage)
    uint64_t bytes = 0;     // output bytes
    // The carry row this method and depth keeps, and its width unit.
    uint64_t carrySize = 0;
    uint32_t carryUnit = 0;
};

enum class Measured { Refused, Empty, Ready };

// The checks, then the sizes. Refused rather than computed wrongly: factors
// whose 255 * F overflows the 32-bit interpolation, sizes that the 32-bit
// size record cannot hold, and 1-bit vertical rows that do not end on a
// byte.
Measured MeasureCall(int kind, FilterStage stage, unsigned bpp, uint32_t F, unsigned long sourceWidth,
                     unsigned long sourceHeight, Shape& s)
{
    if ((bpp != 1 && bpp != 8 && bpp != 24) || static_cast<uint32_t>(stage) > fsLast)
        return Measured::Refused;
    if (F == 0 || F > kLargestFactor || sourceWidth > UINT32_MAX || sourceHeight > UINT32_MAX)
        return Measured::Refused;
    if (kind == kVertical && bpp == 1 && sourceWidth % 8 != 0)
        return Measured::Refused;
    s.F = F;
    s.shift = Log2(F);
    s.w = sourceWidth;
    s.h = sourceHeight;
    s.W = kind == kVertical ? s.w : s.w * F;
    if (s.W > UINT32_MAX)
        return Measured::Refused;

    if (kind == kHorizontal)
        s.R = s.h;
    else if (stage == fsFirst)
        s.R = s.h >= 2 ? (s.h - 1) * F : 0;
    else if (stage == fsMiddle)
        s.R = s.h * F;
    else
        s.R = (bpp == 1 || s.h == 0) ? F : 0;
    if (s.R > UINT32_MAX)
        return Measured::Refused;
    if (bpp == 1) {
        uint64_t bits;
        if (!Product(s.W, s.R, bits))
            return Measured::Refused;
        s.bytes = (bits + 7) / 8;
    } else {
        const uint64_t rowBytes = s.W * (bpp / 8);
        if (!Product(rowBytes, s.R, s.bytes))
            return Measured::Refused;
    }
    if (s.R == 0 || s.bytes == 0)
        return Measured::Empty;

    if (kind == kBoth) {
        s.carryUnit = static_cast<uint32_t>(s.W);
        s.carrySize = bpp == 1 ? (s.W + 7) / 8 : s.W * (bpp / 8);
    } else if (kind == kVertical) {
        s.carryUnit = static_cast<uint32_t>(s.w);
        s.carrySize = bpp == 1 ? s.w / 8 : s.w * (bpp / 8);
    }
    return Measured::Ready;
}

// ---- the kernels: one per method and depth ----

// One measured call's rows: the source, the output (s.bytes) and the carry
// (s.carrySize bytes, where the method keeps one). A kernel that uses the
// carry for the last time in a run sets releaseCarry.
struct Call {
    const Shape& s;
    FilterStage stage;
    unsigned bytesPerPixel;  // 0 for 1-bit rows
    const uint8_t* src;
    uint8_t* out;
    uint8_t* carry;
    size_t carryBytes;
    bool releaseCarry = false;
};

using Kernel = void (*)(Call&);

// 1 bit, horizontal: each pixel repeated F times along its row. Output rows
// follow one another bit by bit; every 1-bit kernel starts from zero bits so
// the spare bits of the last byte are defined.
void Bits1Horizontal(Call& c)
{
    const Shape& s = c.s;
    std::memset(c.out, 0, s.bytes);
    const uint64_t inRow = (s.w + 7) / 8;
    for (uint64_t r = 0; r < s.h; ++r)
        RepeatBits(c.out, r * s.W, c.src + r * inRow, 0, s.w, s.F);
}

// 1 bit, both ways: each pixel repeated F times along its row, each row F
// times; the carry holds the last source row, already repeated.
void Bits1Both(Call& c)
{
    const Shape& s = c.s;
    std::memset(c.out, 0, s.bytes);
    uint64_t y = 0;
    auto block = [&](const uint8_t* bits, uint64_t from, bool repeat) {
        if (repeat)
            RepeatBits(c.out, y * s.W, bits, from, s.w, s.F);
        else
            CopyBits(c.out, y * s.W, bits, from, s.W);
        for (uint32_t j = 1; j < s.F; ++j)
            CopyBits(c.out, (y + j) * s.W, c.out, y * s.W, s.W);
        y += s.F;
    };
    if (c.stage == fsLast) {
        block(c.carry, 0, false);
        return;
    }
    if (c.stage == fsMiddle)
        block(c.carry, 0, false);
    for (uint64_t r = 0; r + 1 < s.h; ++r)
        block(c.src, r * s.w, true);
    std::memset(c.carry, 0, c.carryBytes);
    RepeatBits(c.carry, 0, c.src, (s.h - 1) * s.w, s.w, s.F);
}

// 1 bit, vertical: each whole-byte row repeated F times.
void Bits1Vertical(Call& c)
{
    const Shape& s = c.s;
    std::memset(c.out, 0, s.bytes);
    const size_t rowBytes = static_cast<size_t>(s.w / 8);
    size_t y = 0;
    auto block = [&](const uint8_t* row) {
        for (uint32_t j = 0; j < s.F; ++j, ++y)
            std::memcpy(c.out + y * rowBytes, row, rowBytes);
    };
    if (c.stage == fsLast) {
        block(c.carry);
        return;
    }
    if (c.stage == fsMiddle)
        block(c.carry);
    for (uint64_t r = 0; r + 1 < s.h; ++r)
        block(c.src + r * rowBytes);
    std::memcpy(c.carry, c.src + (s.h - 1) * rowBytes, rowBytes);
}

// 8 or 24 bits, horizontal: each row expanded on its own.
template <int Channels>
void BytesHorizontal(Call& c)
{
    const Shape& s = c.s;
    const size_t inRow = static_cast<size_t>(s.w * Channels);
    const size_t outRow = static_cast<size_t>(s.W * Channels);
    for (uint64_t r = 0; r < s.h; ++r)
        Expand<Channels>(c.src + r * inRow, static_cast<size_t>(s.w), s.F, s.shift, c.out + r * outRow);
}

// 8 and 24 bits alike, vertical: whole rows of w * bpp / 8 bytes.
void BytesVertical(Call& c)
{
    const Shape& s = c.s;
    const size_t rowBytes = static_cast<size_t>(s.w * c.bytesPerPixel);
    uint8_t* o = c.out;
    if (c.stage == fsLast) {
        VerticalBlock(c.carry, c.carry, rowBytes, s.F, s.shift, o, rowBytes, true);
        c.releaseCarry = true;
        return;
    }
    const uint8_t* top = c.stage == fsMiddle ? c.carry : c.src;
    uint64_t r = c.stage == fsMiddle ? 0 : 1;
    for (; r < s.h; ++r) {
        const uint8_t* bottom = c.src + r * rowBytes;
        VerticalBlock(top, bottom, rowBytes, s.F, s.shift, o, rowBytes, true);
        o += size_t(s.F) * rowBytes;
        top = bottom;
    }
    std::memcpy(c.carry, c.src + (s.h - 1) * rowBytes, rowBytes);
}

// 8 bits, both ways: blocks of F rows between two pivot rows; the carry
// keeps the last row's values on the pivot positions.
void Both8(Call& c)
{
    const Shape& s = c.s;
    const size_t F = s.F;
    const size_t Wb = static_cast<size_t>(s.W);
    const size_t wb = static_cast<size_t>(s.w);
    uint8_t* o = c.out;
    if (c.stage == fsLast) {
        Block8(c.carry, F, c.carry, F, wb, s.F, s.shift, o, Wb);
        c.releaseCarry = true;
        return;
    }
    const uint8_t* top = c.stage == fsMiddle ? c.carry : c.src;
    size_t topStep = c.stage == fsMiddle ? F : 1;
    uint64_t r = c.stage == fsMiddle ? 0 : 1;
    for (; r < s.h; ++r) {
        const uint8_t* bottom = c.src + r * wb;
        Block8(top, topStep, bottom, 1, wb, s.F, s.shift, o, Wb);
        o += F * Wb;
        top = bottom;
        topStep = 1;
    }
    const uint8_t* last = c.src + (s.h - 1) * wb;
    for (size_t x = 0; x < wb; ++x)
        c.carry[x * F] = last[x];
}

// 24 bits, both ways: horizontal first, into the pivot rows (and the
// carry), then the vertical ramp over whole expanded rows, block by block
// so each pivot row is still in cache when its block is filled.
void Both24(Call& c)
{
    const Shape& s = c.s;
    const size_t F = s.F;
    const size_t outRow = static_cast<size_t>(s.W * 3);
    const size_t inRow = static_cast<size_t>(s.w * 3);
    const size_t wb = static_cast<size_t>(s.w);
    if (c.stage == fsLast) {
        VerticalBlock(c.carry, c.carry, outRow, s.F, s.shift, c.out, outRow, true);
        c.releaseCarry = true;
        return;
    }
    uint64_t r;  // next source row to expand
    if (c.stage == fsMiddle) {
        std::memcpy(c.out, c.carry, outRow);
        r = 0;
    } else {
        Expand<3>(c.src, wb, s.F, s.shift, c.out);
        r = 1;
    }
    uint8_t* top = c.out;
    for (; r < s.h; ++r) {
        uint8_t* bottom;
        if (r + 1 < s.h) {
            bottom = top + F * outRow;
            Expand<3>(c.src + r * inRow, wb, s.F, s.shift, bottom);
        } else {
            bottom = c.carry;
            Expand<3>(c.src + r * inRow, wb, s.F, s.shift, c.carry);
        }
        VerticalBlock(top, bottom, outRow, s.F, s.shift, top, outRow, false);
        top += F * outRow;
    }
}

// [kind][depth]: depth 0 is 1 bit, 1 is 8 bits, 2 is 24 bits.
constexpr Kernel kKernels[3][3] = {
    /* kBoth */ {Bits1Both, Both8, Both24},
    /* kHorizontal */ {Bits1Horizontal, BytesHorizontal<1>, BytesHorizontal<3>},
    /* kVertical */ {Bits1Vertical, BytesVertical, BytesVertical},
};

int DepthIndex(unsigned bpp) { return bpp == 1 ? 0 : bpp == 8 ? 1 : 2; }

}  // namespace

unsigned long CImageResample::ApplyExponent(unsigned long sourceWidth, unsigned long sourceHeight,
                                            unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                            unsigned char* destination, IMAGEtagSIZE* size)
{
    return Exponent(kBoth, "ApplyExponent", sourceWidth, sourceHeight, sourceBitsPixel, source, stage,
                    destination, size);
}

unsigned long CImageResample::ApplyExponentH(unsigned long sourceWidth, unsigned long sourceHeight,
                                             unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                             unsigned char* destination, IMAGEtagSIZE* size)
{
    return Exponent(kHorizontal, "ApplyExponentH", sourceWidth, sourceHeight, sourceBitsPixel, source, stage,
                    destination, size);
}

unsigned long CImageResample::ApplyExponentV(unsigned long sourceWidth, unsigned long sourceHeight,
                                             unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                             unsigned char* destination, IMAGEtagSIZE* size)
{
    return Exponent(kVertical, "ApplyExponentV", sourceWidth, sourceHeight, sourceBitsPixel, source, stage,
                    destination, size);
}

unsigned long CImageResample::Exponent(int kind, const char* name, unsigned long sourceWidth,
                                       unsigned long sourceHeight, unsigned int sourceBitsPixel,
                                       unsigned char* source, FilterStage stage, unsigned char* destination,
                                       IMAGEtagSIZE* size)
{
    bbDebugLog::AbstractLogger* log = bbDebugLog::ImageProcessingLog();
    log->Log("-------------------- _CImageResample::%s -----------------", name);
    log->Log(" sourceWidth:%d\n", static_cast<int>(sourceWidth));
    log->Log(" sourceHeight:%d\n", static_cast<int>(sourceHeight));
    log->Log(" sourceBitsPixel:%d\n", static_cast<int>(sourceBitsPixel));
    log->Log(" stage:%s\n", StageName(stage));

    Shape s;
    switch (MeasureCall(kind, stage, sourceBitsPixel, factor, sourceWidth, sourceHeight, s)) {
    case Measured::Refused:
        return kRefused;
    case Measured::Empty:
        SetSize(size, s.W, 0);
        return 0;
    case Measured::Ready:
        break;
    }

    if (!destination) {
        SetSize(size, s.W, s.R);
        log->Log(" Result: %d * %d (%d bytes)\n", static_cast<int>(s.W), static_cast<int>(s.R),
                 static_cast<int>(s.bytes));
        return static_cast<unsigned long>(s.bytes);
    }

    if (kind != kHorizontal) {
        if (stage == fsFirst) {
            if (!EnsureCarry(static_cast<unsigned long>(s.carrySize)))
                return kRefused;
            carryWidth = s.carryUnit;
        } else if (!carry || carryBytes != s.carrySize || carryWidth != s.carryUnit) {
            // No run in progress at this size (no fsFirst before, or one of
            // another width, depth or method): nothing to continue from.
            return kRefused;
        }
    }

    BB_ASSERT(kind >= kBoth && kind <= kVertical);
    Call c{s, stage, sourceBitsPixel / 8, source, destination, carry, static_cast<size_t>(carryBytes)};
    kKernels[kind][DepthIndex(sourceBitsPixel)](c);
    if (c.releaseCarry)
        FreeCarry();

    SetSize(size, s.W, s.R);
    log->Log(" Result: %d * %d (%d bytes)\n", static_cast<int>(s.W), static_cast<int>(s.R),
             static_cast<int>(s.bytes));
    return static_cast<unsigned long>(s.bytes);
}
