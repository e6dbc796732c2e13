// Plain references of the resampler's methods, written from the formulas
// one value at a time, and helpers to run the engine band by band.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bitmapbuffer/ImageResample.h"

namespace bbResampleTest {

using Bytes = std::vector<uint8_t>;
using BitRows = std::vector<std::vector<uint8_t>>;  // one 0/1 value per pixel

// Exposes the protected state and helpers.
class Probe : public CImageResample {
public:
    using CImageResample::carry;
    using CImageResample::carryBytes;
    using CImageResample::carryRows;
    using CImageResample::carryWidth;
    using CImageResample::CopyPixels8bpp;
    using CImageResample::CreatePixels8bpp;
    using CImageResample::factor;
    using CImageResample::info;
    using CImageResample::ratioX;
    using CImageResample::ratioY;
    using CImageResample::rowsIn;
    using CImageResample::rowsOut;
};

// Call compares the result of Apply with this value before using it as a byte count. It is the
// largest unsigned long, so no real buffer size collides with it.
constexpr unsigned long kRefused = static_cast<unsigned long>(-1);

// "(x, y, channel)" of the first difference, or "" when equal.
inline std::string FirstDiff(const Bytes& actual, const Bytes& expected, size_t rowBytes, int channels)
{
    // Checked first because the loop indexes both vectors by the length of `actual`.
    if (actual.size() != expected.size())
        return "sizes differ: " + std::to_string(actual.size()) + " vs " + std::to_string(expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            // With rowBytes 12 and 3 channels, index 17 is y 1, x 5 / 3 = 1, channel 5 % 3 = 2. A
            // rowBytes of 0 means no row layout: x is then the plain byte index.
            size_t y = rowBytes ? i / rowBytes : 0;
            size_t x = rowBytes ? (i % rowBytes) / channels : i;
            size_t ch = rowBytes ? (i % rowBytes) % channels : 0;
            return "first difference at (x " + std::to_string(x) + ", y " + std::to_string(y) + ", channel " +
                   std::to_string(ch) + "): " + std::to_string(actual[i]) + " vs " + std::to_string(expected[i]);
        }
    }
    return "";
}

// The counterpart of FirstDiff for unpacked bit rows. Row counts and then each row's width are
// compared before its pixels, so no index leaves either side.
inline std::string FirstDiffBits(const BitRows& actual, const BitRows& expected)
{
    if (actual.size() != expected.size())
        return "row counts differ: " + std::to_string(actual.size()) + " vs " + std::to_string(expected.size());
    for (size_t y = 0; y < actual.size(); ++y) {
        if (actual[y].size() != expected[y].size())
            return "row " + std::to_string(y) + " widths differ";
        for (size_t x = 0; x < actual[y].size(); ++x)
            if (actual[y][x] != expected[y][x])
                return "first difference at (x " + std::to_string(x) + ", y " + std::to_string(y) + ", channel 0)";
    }
    return "";
}

// ---- bit rows ----
inline bool Bit(const uint8_t* p, uint64_t i) { return (p[i >> 3] >> (7 - (i & 7))) & 1; }
// Pixel 0 is the top bit of byte 0; i = 10 gives byte 1 and mask 0x80 >> 2 = 0x20. It clears as
// well as sets, so a bit can be rewritten without touching its neighbours.
inline void PutBit(uint8_t* p, uint64_t i, bool v)
{
    if (v)
        p[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
    else
        p[i >> 3] &= static_cast<uint8_t>(~(0x80 >> (i & 7)));
}
// Rows [first, first + count) packed one after another bit by bit.
inline Bytes PackContinuous(const BitRows& rows, size_t first, size_t count, size_t w)
{
    // Only the end of the block is rounded up to a byte: 3 rows of 5 pixels take 15 bits, so 2
    // bytes, and row 1 starts at bit 5 of byte 0. The zero fill settles the unused last bits.
    Bytes b((count * w + 7) / 8, 0);
    for (size_t r = 0; r < count; ++r)
        for (size_t x = 0; x < w; ++x)
            PutBit(b.data(), r * w + x, rows[first + r][x]);
    return b;
}
// Rows packed each from a whole byte, `rowBytes` bytes each.
inline Bytes PackAligned(const BitRows& rows, size_t first, size_t count, size_t w, size_t rowBytes)
{
    // rowBytes must be at least (w + 7) / 8, or a row would spill into the next and the last one
    // past the buffer. Padding bits and bytes stay 0.
    Bytes b(count * rowBytes, 0);
    for (size_t r = 0; r < count; ++r)
        for (size_t x = 0; x < w; ++x)
            PutBit(b.data() + r * rowBytes, x, rows[first + r][x]);
    return b;
}
// Appends to `out`, so the bands of a run can be gathered by repeated calls. Each call starts at
// bit 0 of `b`, so a band has to begin on a whole byte.
inline void UnpackContinuous(const Bytes& b, size_t rows, size_t w, BitRows& out)
{
    for (size_t r = 0; r < rows; ++r) {
        std::vector<uint8_t> row(w);
        for (size_t x = 0; x < w; ++x)
            row[x] = Bit(b.data(), r * w + x);
        out.push_back(row);
    }
}
// Appends like UnpackContinuous, but each row starts at its own multiple of rowBytes. Whatever
// stands in the padding is not looked at.
inline void UnpackAligned(const Bytes& b, size_t rows, size_t w, size_t rowBytes, BitRows& out)
{
    for (size_t r = 0; r < rows; ++r) {
        std::vector<uint8_t> row(w);
        for (size_t x = 0; x < w; ++x)
            row[x] = Bit(b.data() + r * rowBytes, x);
        out.push_back(row);
    }
}

// ---- exponent references (whole image) ----

inline uint8_t Ramp(uint32_t p, uint32_t q, uint32_t j, uint32_t F) { return static_cast<uint8_t>(((F - j) * p + j * q) / F); }

// 8 bits both ways: pivots, vertical on the pivot columns, then horizontal.
inline Bytes RefExponent8(const Bytes& src, size_t w, size_t H, uint32_t F)
{
    const size_t W = F * w;
    Bytes out(F * H * W, 0);
    for (size_t r = 0; r < H; ++r) {
        // The last row is its own successor, so the F output rows made from it are all equal to
        // it.
        size_t next = std::min(r + 1, H - 1);
        for (size_t c = 0; c < w; ++c) {
            out[(F * r) * W + F * c] = src[r * w + c];
            // Ramp truncates: from 10 to 20 with F = 4 the steps are 12, 15 and 17.
            for (uint32_t j = 1; j < F; ++j)
                out[(F * r + j) * W + F * c] = Ramp(src[r * w + c], src[next * w + c], j, F);
        }
    }
    // Reads the pivots the first pass has already truncated, so the order of the passes shows in
    // the result. For rows "0 2" and "1 1" with F = 2, output pixel (1, 1) is 0 this way, but 1
    // when the horizontal pass comes first. Working in place is fine, as this pass does not write
    // pivot columns.
    for (size_t y = 0; y < F * H; ++y)
        for (size_t c = 0; c < w; ++c)
            for (uint32_t j = 1; j < F; ++j)
                out[y * W + F * c + j] = c + 1 < w ? Ramp(out[y * W + F * c], out[y * W + F * (c + 1)], j, F)
                                                   : out[y * W + F * c];
    return out;
}

// One row expanded horizontally (channels bytes per pixel).
inline Bytes RefExpandRow(const uint8_t* s, size_t w, uint32_t F, int channels)
{
    // j = 0 yields the source pixel itself, and the last pixel has no right neighbour and is
    // repeated: 10, 20 with F = 2 becomes 10, 15, 20, 20.
    Bytes o(F * w * channels);
    for (size_t c = 0; c < w; ++c)
        for (uint32_t j = 0; j < F; ++j)
            for (int ch = 0; ch < channels; ++ch)
                o[(F * c + j) * channels + ch] =
                    c + 1 < w ? Ramp(s[c * channels + ch], s[(c + 1) * channels + ch], j, F) : s[c * channels + ch];
    return o;
}

// 24 bits both ways: horizontal first, then vertical over whole rows.
inline Bytes RefExponent24(const Bytes& src, size_t w, size_t H, uint32_t F)
{
    // The order is the reverse of RefExponent8, and the two must not be merged: both passes
    // truncate, so swapping them can change a byte by one.
    const size_t rowOut = F * w * 3;
    Bytes out(F * H * rowOut);
    for (size_t r = 0; r < H; ++r) {
        size_t next = std::min(r + 1, H - 1);
        Bytes a = RefExpandRow(&src[r * w * 3], w, F, 3);
        Bytes b = RefExpandRow(&src[next * w * 3], w, F, 3);
        for (uint32_t j = 0; j < F; ++j)
            for (size_t i = 0; i < rowOut; ++i)
                out[(F * r + j) * rowOut + i] = Ramp(a[i], b[i], j, F);
    }
    return out;
}

// Treats a row as plain bytes, so it serves any number of channels. The width is kept and the last
// source row is repeated F times.
inline Bytes RefExponentV(const Bytes& src, size_t rowBytes, size_t H, uint32_t F)
{
    Bytes out(F * H * rowBytes);
    for (size_t r = 0; r < H; ++r) {
        size_t next = std::min(r + 1, H - 1);
        for (uint32_t j = 0; j < F; ++j)
            for (size_t i = 0; i < rowBytes; ++i)
                out[(F * r + j) * rowBytes + i] = Ramp(src[r * rowBytes + i], src[next * rowBytes + i], j, F);
    }
    return out;
}

// Rows do not influence each other here, so the height is kept and the expanded rows are simply
// joined in order.
inline Bytes RefExponentH(const Bytes& src, size_t w, size_t H, uint32_t F, int channels)
{
    Bytes out;
    for (size_t r = 0; r < H; ++r) {
        Bytes o = RefExpandRow(&src[r * w * channels], w, F, channels);
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

// 1 bit: pixel (y, x) of the output is pixel (y / Fy, x / Fx) of the source.
inline BitRows RefRepeat(const BitRows& src, uint32_t Fx, uint32_t Fy)
{
    // A factor of 1 leaves that direction as it is. All rows need the width of the first one; an
    // empty source gives an empty result, since src[0] is read only inside the loop.
    BitRows out;
    for (size_t y = 0; y < src.size() * Fy; ++y) {
        std::vector<uint8_t> row(src[0].size() * Fx);
        for (size_t x = 0; x < row.size(); ++x)
            row[x] = src[y / Fy][x / Fx];
        out.push_back(row);
    }
    return out;
}

// ---- two-thirds reference ----

enum RefRounding { kRefSplit, kRefJoint };
// For n = 100, m = 50 the joint form gives 250 / 3 = 83, the split form 66 + 16 = 82. Split loses
// at most one, but it does so even on flat areas: n = m = 1 gives 0.
inline uint32_t Weigh(uint32_t n, uint32_t m, RefRounding r) { return r == kRefJoint ? (2 * n + m) / 3 : (2 * n) / 3 + m / 3; }

// Three source rows that become two output rows, with the rounding for the horizontal step (h) and
// for the vertical step (v).
struct TripleKind {
    size_t firstRow;  // run row of the triple's first row
    RefRounding h, v;
};

// Which triples a run over `bands` reduces, and with which roundings.
// Every middle band must complete the carried triple.
inline std::vector<TripleKind> RefTriples(const std::vector<size_t>& bands, bool rgb)
{
    std::vector<TripleKind> t;
    // `start` is the run row of the band's first row; `carried` counts the rows, 0 to 2, left over
    // from the bands before it.
    size_t start = 0, carried = 0;
    for (size_t b = 0; b < bands.size(); ++b) {
        size_t h = bands[b];
        size_t taken = 0;
        if (b == 0) {
            for (; taken + 3 <= h; taken += 3)
                t.push_back({taken, rgb ? kRefJoint : kRefSplit, rgb ? kRefJoint : kRefSplit});
        } else {
            // The first triple of each later band is joint in both directions, even when nothing
            // was carried and it lies wholly in this band.
            t.push_back({start - carried, kRefJoint, kRefJoint});
            taken = 3 - carried;
            for (; taken + 3 <= h; taken += 3)
                t.push_back({start + taken, rgb ? kRefJoint : kRefSplit, kRefJoint});
        }
        // Bands {4, 5} give triples at rows 0, 3 and 6: band 0 leaves one row, band 1 adds two to
        // it and then has three more. A later band with fewer than 3 - carried rows would make
        // this unsigned difference wrap. Rows left after the last band yield no output.
        carried = h - taken;
        start += h;
    }
    return t;
}

inline Bytes RefTwoThirds(const Bytes& src, size_t w, const std::vector<size_t>& bands, int channels)
{
    // Columns beyond the last full triple are dropped: w = 8 gives 2 triples and W = 4.
    const size_t triples = w / 3, W = 2 * triples, rowIn = w * channels, rowOut = W * channels;
    Bytes out;
    for (const TripleKind& t : RefTriples(bands, channels == 3)) {
        for (int a = 0; a < 2; ++a) {
            Bytes row(rowOut);
            for (size_t k = 0; k < triples; ++k)
                for (int b = 0; b < 2; ++b)
                    for (int ch = 0; ch < channels; ++ch) {
                        // Each of the three rows is reduced horizontally first, and the vertical
                        // step then weighs those already truncated values.
                        uint32_t hv[3];
                        for (int rr = 0; rr < 3; ++rr) {
                            const uint8_t* s = &src[(t.firstRow + rr) * rowIn];
                            uint32_t p0 = s[(3 * k) * channels + ch], p1 = s[(3 * k + 1) * channels + ch],
                                     p2 = s[(3 * k + 2) * channels + ch];
                            // The outer pixel counts twice and the middle one once on either side:
                            // 30, 60, 90 becomes 40 and 80.
                            hv[rr] = b == 0 ? Weigh(p0, p1, t.h) : Weigh(p2, p1, t.h);
                        }
                        row[(2 * k + b) * channels + ch] =
                            static_cast<uint8_t>(a == 0 ? Weigh(hv[0], hv[1], t.v) : Weigh(hv[2], hv[1], t.v));
                    }
            out.insert(out.end(), row.begin(), row.end());
        }
    }
    return out;
}

// Nothing is blended for 1 bit: the middle row and middle column of each triple are left out, so
// only firstRow of the triples matters and the roundings are ignored.
inline BitRows RefTwoThirdsBits(const BitRows& src, const std::vector<size_t>& bands)
{
    const size_t W = 2 * (src[0].size() / 3);
    BitRows out;
    for (const TripleKind& t : RefTriples(bands, false))
        for (int a = 0; a < 2; ++a) {
            const auto& s = src[t.firstRow + (a == 0 ? 0 : 2)];
            std::vector<uint8_t> row(W);
            // Output x 0, 1, 2, 3 reads source columns 0, 2, 3, 5.
            for (size_t x = 0; x < W; ++x)
                row[x] = s[(x / 2) * 3 + (x % 2 == 0 ? 0 : 2)];
            out.push_back(row);
        }
    return out;
}

// ---- custom reference: the formula per pixel, per band ----

struct RefCustomState {
    // Totals over all bands of one run. The same object must be passed for every band in order;
    // the first band resets the totals.
    double ratioX, ratioY, rowsIn = 0, rowsOut = 0;
};

// Output rows of the next band and the spread of its rows.
inline uint32_t RefCustomRows(RefCustomState& s, size_t h, bool first, double& spread)
{
    uint32_t n;
    if (first) {
        s.rowsIn = static_cast<double>(h);
        n = static_cast<uint32_t>(static_cast<int64_t>(s.ratioY * static_cast<double>(h)));
        s.rowsOut = n;
        spread = s.ratioY;
    } else {
        s.rowsIn += static_cast<double>(h);
        // Taking the difference of totals makes up for fractions cut off earlier. With ratioY 0.5
        // and two bands of 5 rows, the first gives 2 and the second 5 - 2 = 3.
        n = static_cast<uint32_t>(static_cast<int64_t>(s.ratioY * s.rowsIn - s.rowsOut));
        s.rowsOut += n;
        // Later bands stretch their n rows over exactly their own height, 3 / 5 = 0.6 in that
        // example, while the first keeps ratioY. h must not be 0.
        spread = static_cast<double>(n) / static_cast<double>(h);
    }
    return n;
}

// Blends within one band: `band` points at its first row, and rows of neighbouring bands are not
// used. The caller has to choose tw so that (tw - 1) / ratioX stays below w.
inline Bytes RefCustomBand(const uint8_t* band, size_t w, size_t h, size_t tw, uint32_t n, double ratioX,
                           double spread, int channels)
{
    Bytes out(n * tw * channels);
    for (uint32_t i = 0; i < n; ++i) {
        double sy = i / spread;
        // On the band's last row there is no row below, so both weights fall on the same row.
        size_t y0 = static_cast<size_t>(sy), y1 = y0 + 1 < h ? y0 + 1 : y0;
        // sy = 1.25 gives y0 = 1 and weights 0.75 and 0.25. Keep the order of the operations:
        // another grouping can differ in the last bit, which the truncation below can turn into a
        // different byte.
        double wy0 = (1 - sy) + y0, wy1 = sy - y0;
        for (size_t j = 0; j < tw; ++j) {
            double sx = j / ratioX;
            size_t x0 = static_cast<size_t>(sx), x1 = x0 + 1 < w ? x0 + 1 : x0;
            double wx0 = (1 - sx) + x0, wx1 = sx - x0;
            for (int ch = 0; ch < channels; ++ch) {
                auto px = [&](size_t y, size_t x) { return static_cast<double>(band[(y * w + x) * channels + ch]); };
                // Both horizontal results are cut to whole bytes before the vertical blend. With
                // all weights 0.5, pixels 10, 11 over 11, 12 give 10 and 11, then 10, although the
                // plain mean is 11.
                uint8_t top = static_cast<uint8_t>(static_cast<int>(wx0 * px(y0, x0) + wx1 * px(y0, x1)));
                uint8_t bottom = static_cast<uint8_t>(static_cast<int>(wx0 * px(y1, x0) + wx1 * px(y1, x1)));
                out[(i * tw + j) * channels + ch] = static_cast<uint8_t>(static_cast<int>(wy0 * top + wy1 * bottom));
            }
        }
    }
    return out;
}

// `src` is the whole image here, unlike in RefCustomBand, and `first` is the band's first row in
// it. The clamp uses the band height h, so a pixel is not taken from the next band.
inline BitRows RefCustomBandBits(const BitRows& src, size_t first, size_t h, size_t tw, uint32_t n, double ratioX,
                                 double spread)
{
    const size_t w = src[0].size();
    BitRows out;
    for (uint32_t i = 0; i < n; ++i) {
        double sy = i / spread;
        size_t y0 = static_cast<size_t>(sy), y1 = y0 + 1 < h ? y0 + 1 : y0;
        // The nearer row wins and a tie goes to the upper one: sy = 2.5 picks row 2, sy = 2.75
        // picks row 3 if the band has it.
        size_t y = (1 - sy) + y0 >= 0.5 ? y0 : y1;
        std::vector<uint8_t> row(tw);
        for (size_t j = 0; j < tw; ++j) {
            double sx = j / ratioX;
            size_t x0 = static_cast<size_t>(sx), x1 = x0 + 1 < w ? x0 + 1 : x0;
            row[j] = src[first + y][(1 - sx) + x0 >= 0.5 ? x0 : x1];
        }
        out.push_back(row);
    }
    return out;
}


// ---- running the engine ----

struct CallOut {
    // What the writing call returned, or kRefused from the measuring call; then `bytes` stays
    // empty and `size` zero.
    unsigned long result = 0;
    Bytes bytes;
    IMAGEtagSIZE size{};
};

// One call as a careful caller makes it: measure first, then write into a
// buffer of exactly the measured size (so a write past it shows under
// AddressSanitizer), from a band copied into a buffer of its exact size.
// Checks that the measuring call and the real one agree.
inline CallOut Call(CImageResample& r, size_t w, size_t h, unsigned bpp, const Bytes& band, FilterStage stage)
{
    Bytes in(band);
    unsigned char* src = in.empty() ? nullptr : in.data();
    // Starts with values other than the zeros in CallOut::size, so an Apply that fills in neither
    // size fails the comparison below.
    IMAGEtagSIZE measured{0xDEADu, 0xBEEFu};
    unsigned long m = r.Apply(w, h, bpp, src, stage, nullptr, &measured);
    CallOut c;
    EXPECT_NE(m, kRefused);
    // EXPECT alone does not stop the function, and going on would ask for a buffer of kRefused
    // bytes. ASSERT cannot be used in a function that returns a value.
    if (m == kRefused) {
        c.result = m;
        return c;
    }
    // The non-zero fill makes output bytes that Apply leaves unwritten likely to show up against
    // the reference.
    c.bytes.assign(m, 0xA5);
    uint8_t spare = 0x5A;
    // An empty vector may return a null pointer, and a null destination is how the measuring call
    // is made. `spare` keeps this a writing call when m is 0 and must come back unchanged.
    unsigned char* dst = m ? c.bytes.data() : &spare;
    c.result = r.Apply(w, h, bpp, src, stage, dst, &c.size);
    EXPECT_EQ(c.result, m);
    EXPECT_EQ(c.size.width, measured.width);
    EXPECT_EQ(c.size.height, measured.height);
    EXPECT_EQ(spare, 0x5A);
    return c;
}

}  // namespace bbResampleTest
