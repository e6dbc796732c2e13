// The grey row kernels against a slow plain reference, byte for byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "colormath/grey.h"
#include "platform/cpu.h"
#include "testsupport.h"

namespace {

// The rule written out in 32-bit arithmetic, pixel by pixel.
std::vector<uint8_t> ReferenceGrey(const std::vector<uint8_t>& rgb, size_t n)
{
    std::vector<uint8_t> grey(n);
    for (size_t x = 0; x < n; ++x) {
        const uint32_t sum = 77u * rgb[3 * x] + 150u * rgb[3 * x + 1] + 29u * rgb[3 * x + 2] + 128u;
        grey[x] = uint8_t(sum / 256);
    }
    return grey;
}

struct Kernel {
    const char* name;
    void (*run)(const uint8_t*, size_t, uint8_t*);
    bool usable;
};

std::vector<Kernel> Kernels()
{
    using bbPlatform::CpuFeature;
    using bbPlatform::VectorKernels;
    return {
        {"plain", bbGrey::FromRGBPlain, true},
        {"ssse3", bbGrey::FromRGBSsse3, VectorKernels(CpuFeature::Ssse3)},
        {"avx2", bbGrey::FromRGBAvx2, VectorKernels(CpuFeature::Avx2)},
        {"dispatch", bbGrey::FromRGB, true},
    };
}

// Widths around every step of the kernels (8, 16, 32 pixels) and a long row.
const size_t kWidths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 97, 1001, 6000};

TEST(GreyRow, EveryKernelGivesTheReferenceBytesOnRandomRows)
{
    uint32_t seed = 17;
    for (const Kernel& k : Kernels()) {
        if (!k.usable)
            continue;
        for (size_t width : kWidths) {
            // The row sits one byte into its buffer and a guard byte
            // follows the output, so misaligned loads and stray stores show.
            const std::vector<uint8_t> bytes = bbTest::RandomBytes(3 * width + 1, ++seed);
            const std::vector<uint8_t> rgb(bytes.begin() + 1, bytes.end());
            std::vector<uint8_t> out(width + 1, 0xA5);
            k.run(bytes.data() + 1, width, out.data());
            EXPECT_EQ(out[width], 0xA5) << k.name << ": a byte written past " << width << " pixels";
            const std::vector<uint8_t> want = ReferenceGrey(rgb, width);
            for (size_t x = 0; x < width; ++x)
                if (out[x] != want[x]) {
                    ADD_FAILURE() << k.name << ", width " << width << ": pixel " << x << " is " << int(out[x])
                                  << ", the reference " << int(want[x]);
                    break;
                }
        }
    }
}

// The extremes of every channel, where a 16-bit sum would wrap or a
// rounding step would show: each channel at 0, 1, 254, 255 against the
// others at the same values, in one row that every kernel takes in steps.
TEST(GreyRow, EveryKernelGivesTheReferenceAtTheChannelExtremes)
{
    const uint8_t levels[] = {0, 1, 127, 128, 254, 255};
    std::vector<uint8_t> rgb;
    for (uint8_t r : levels)
        for (uint8_t g : levels)
            for (uint8_t b : levels)
                rgb.insert(rgb.end(), {r, g, b});
    const size_t n = rgb.size() / 3;
    const std::vector<uint8_t> want = ReferenceGrey(rgb, n);
    for (const Kernel& k : Kernels()) {
        if (!k.usable)
            continue;
        std::vector<uint8_t> out(n);
        k.run(rgb.data(), n, out.data());
        for (size_t x = 0; x < n; ++x)
            ASSERT_EQ(out[x], want[x]) << k.name << ": red " << int(rgb[3 * x]) << ", green " << int(rgb[3 * x + 1])
                                       << ", blue " << int(rgb[3 * x + 2]);
    }
}

}  // namespace
