// Plain statements of the palette engines' rules, written without regard to
// speed, against which the library's code is compared byte for byte.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bitmapbuffer/types.h"

namespace bbRef {

// Exact nearest entry: smallest squared distance (64-bit, no pruning),
// lowest index on ties. The search starts from a best of 2^31 - 1 with
// answer 0, so a colour at least that far from every entry answers 0.
inline unsigned Nearest(const RGBQUAD* palette, long long r, long long g, long long b)
{
    long long best = 0x7FFFFFFF;
    unsigned answer = 0;
    for (unsigned i = 0; i < 256; ++i) {
        const long long dr = r - palette[i].rgbRed, dg = g - palette[i].rgbGreen, db = b - palette[i].rgbBlue;
        const long long d = dr * dr + dg * dg + db * db;
        if (d < best) {
            best = d;
            answer = i;
        }
    }
    return answer;
}

// The table: every cell answers for its highest corner.
inline std::vector<uint8_t> Table(const RGBQUAD* palette)
{
    std::vector<uint8_t> table(65536);
    for (unsigned b = 0; b < 32; ++b)
        for (unsigned g = 0; g < 64; ++g)
            for (unsigned r = 0; r < 32; ++r)
                table[b * 2048 + g * 32 + r] = uint8_t(Nearest(palette, 8 * r + 7, 4 * g + 3, 8 * b + 7));
    return table;
}

inline unsigned Cell(int r, int g, int b) { return unsigned(b / 8) * 2048 + unsigned(g / 4) * 32 + unsigned(r / 8); }

// The start errors that a Create or ResetErrors seeded at `seconds` writes
// into a block of `count` values: from the last value to the first, a
// 15-bit draw scaled to -10..10.
inline std::vector<int32_t> StartErrors(unsigned seconds, size_t count)
{
    int bits = 0;
    for (unsigned long long m = RAND_MAX; m; m >>= 1)
        ++bits;
    const int shift = bits > 15 ? bits - 15 : 0;
    std::srand(seconds);
    std::vector<int32_t> v(count);
    for (size_t i = count; i-- > 0;)
        v[i] = (std::rand() >> shift) * 20 / 32767 - 10;
    return v;
}

// The convertor, one pixel at a time. Error rows are kept with one spare
// entry either side (index 0 is entry -1).
struct Convertor {
    std::vector<RGBQUAD> palette;
    std::vector<uint8_t> table;
    std::vector<long long> err[3];  // red, green, blue; size width + 2
    unsigned width = 0;
    unsigned rowsDone = 0;
    unsigned long long outside = 0;   // Convert colours that fell outside the cube

    Convertor(const RGBQUAD* p, unsigned w) : palette(p, p + 256), table(Table(p)), width(w)
    {
        for (auto& e : err)
            e.assign(w + 2, 0);
    }
    long long& E(int channel, long k) { return err[channel][size_t(k + 1)]; }

    // indices: Convert (table inside the cube, exact search outside);
    // otherwise Convert2RGB (clamped table lookup, three bytes out).
    void Rows(unsigned rows, const uint8_t* src, uint8_t* dst, bool indices)
    {
        for (unsigned i = 0; i < rows; ++i, ++rowsDone) {
            const bool ltr = rowsDone % 2 == 0;
            const long step = ltr ? 1 : -1;
            long k = ltr ? 0 : long(width) - 1;
            long long carry[3];
            for (int c = 0; c < 3; ++c)
                carry[c] = E(c, k);
            for (unsigned n = 0; n < width; ++n, k += step) {
                const uint8_t* p = src + (size_t(i) * width + size_t(k)) * 3;
                long long v[3];
                for (int c = 0; c < 3; ++c)
                    v[c] = p[c] + carry[c];
                unsigned idx;
                if (indices) {
                    bool inside = true;
                    for (int c = 0; c < 3; ++c)
                        inside = inside && v[c] >= 0 && v[c] <= 255;
                    outside += !inside;
                    idx = inside ? table[Cell(int(v[0]), int(v[1]), int(v[2]))] : Nearest(palette.data(), v[0], v[1], v[2]);
                } else {
                    int cl[3];
                    for (int c = 0; c < 3; ++c)
                        cl[c] = v[c] < 0 ? 0 : v[c] > 255 ? 255 : int(v[c]);
                    idx = table[Cell(cl[0], cl[1], cl[2])];
                }
                const uint8_t entry[3] = {palette[idx].rgbRed, palette[idx].rgbGreen, palette[idx].rgbBlue};
                for (int c = 0; c < 3; ++c) {
                    const long long e = p[c] - entry[c];
                    if (e >= -2 && e <= 2) {
                        carry[c] = E(c, k + step);
                        continue;
                    }
                    // floor(x / 16), spelt out rather than shifted
                    auto f16 = [](long long x) { return x >= 0 ? x / 16 : -((-x + 15) / 16); };
                    carry[c] = E(c, k + step) + f16(7 * e);
                    E(c, k + step) += f16(e);
                    E(c, k) += f16(5 * e);
                    E(c, k - step) += f16(3 * e);
                }
                if (indices) {
                    dst[size_t(i) * width + size_t(k)] = uint8_t(idx);
                } else {
                    uint8_t* o = dst + (size_t(i) * width + size_t(k)) * 3;
                    o[0] = entry[0], o[1] = entry[1], o[2] = entry[2];
                }
            }
        }
    }
};

}  // namespace bbRef
