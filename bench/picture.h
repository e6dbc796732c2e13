// The benchmark picture of the palette and conversion benchmarks: smooth
// gradients in all three channels with noise of +-12 on top, so that the
// dark and bright corners clip at 0 and 255 as a photograph's shadows and
// highlights do.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace bbBench {

inline std::vector<uint8_t> Picture(unsigned width, unsigned height)
{
    std::vector<uint8_t> p(size_t(width) * height * 3);
    uint32_t s = 2463534242u;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const double fx = double(x) / width, fy = double(y) / height;
            const double base[3] = {300 * fx - 20, 290 * fy - 15, 140 + 140 * std::sin(6.28318 * (fx + fy))};
            for (int c = 0; c < 3; ++c) {
                s ^= s << 13, s ^= s >> 17, s ^= s << 5;
                const double v = base[c] + double(int(s % 25) - 12);
                p[(size_t(y) * width + x) * 3 + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    return p;
}

}  // namespace bbBench
