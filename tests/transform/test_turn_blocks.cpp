// The quarter turns' block transposes: every form the processor runs
// against a plain pixel-by-pixel reference, byte for byte, on random
// blocks of whole and odd sizes, both directions along the source rows
// and both signs of the step between them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "transform/turn_blocks.h"

using bbGeometry::TurnBlock;
using bbGeometry::TurnKernel;

namespace {

struct BlockCase {
    unsigned bpp;
    uint32_t rows, columns;
    unsigned extra;  // source row bytes beyond the block's pixels
};

// Result pixel (r, i) is the source pixel at first + i * stepX + r * (down ? bpp : -bpp).
void Reference(unsigned bpp, const uint8_t* first, ptrdiff_t stepX, bool down, uint8_t* out, size_t outStride,
               uint32_t rows, uint32_t columns)
{
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t i = 0; i < columns; ++i) {
            const uint8_t* p = first + ptrdiff_t(i) * stepX + (down ? 1 : -1) * ptrdiff_t(r) * ptrdiff_t(bpp);
            std::memcpy(out + size_t(r) * outStride + size_t(i) * bpp, p, bpp);
        }
}

// The first byte where a and b differ, as row and byte of the row.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t stride)
{
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k])
            return "row " + std::to_string(k / stride) + " byte " + std::to_string(k % stride) + ": " +
                   std::to_string(a[k]) + " against " + std::to_string(b[k]);
    return "";
}

}  // namespace

// The source is exactly the block's source rows, the block's pixels flush
// with its first or its last byte (so a read past them leaves the buffer,
// which the sanitizer build catches); each result row has guard bytes on
// both sides, which must keep their bytes.
TEST(TurnBlocks, EveryFormGivesThePlainBytesOnRandomBlocks)
{
    const BlockCase cases[] = {
        {3, 128, 128, 0}, {1, 128, 128, 0}, {3, 128, 128, 5}, {1, 128, 128, 7}, {3, 1, 1, 0},   {1, 1, 1, 0},
        {3, 8, 8, 0},     {1, 32, 16, 0},   {1, 16, 16, 3},   {3, 4, 4, 0},     {3, 7, 9, 2},   {1, 33, 17, 1},
        {3, 95, 130, 4},  {1, 95, 130, 2},  {3, 64, 48, 0},   {1, 48, 64, 0},   {3, 13, 128, 1}, {1, 127, 31, 6},
        {3, 128, 3, 0},   {1, 3, 128, 0},   {3, 31, 15, 0},   {1, 63, 47, 0},   {2, 40, 24, 1}, {4, 17, 9, 0},
    };
    const TurnKernel kernels[] = {TurnKernel::Plain, TurnKernel::Ssse3, TurnKernel::Avx2};
    std::mt19937 random(16);
    for (const BlockCase& c : cases)
        for (bool down : {true, false})
            for (bool forward : {true, false})
                for (bool flushEnd : {false, true}) {
                    const size_t stride = size_t(c.rows) * c.bpp + c.extra;
                    std::vector<uint8_t> source(stride * c.columns);
                    for (uint8_t& b : source)
                        b = uint8_t(random());
                    // The block's pixels lie at [left, left + rows * bpp) of each row.
                    const size_t left = flushEnd ? c.extra : 0;
                    const size_t firstRow = forward ? 0 : c.columns - 1;
                    const uint8_t* first =
                        source.data() + firstRow * stride + left + (down ? 0 : size_t(c.rows - 1) * c.bpp);
                    const ptrdiff_t stepX = forward ? ptrdiff_t(stride) : -ptrdiff_t(stride);
                    const size_t guard = 5, outStride = size_t(c.columns) * c.bpp + 2 * guard;
                    std::vector<uint8_t> expected(outStride * c.rows);
                    for (uint8_t& b : expected)
                        b = uint8_t(random());
                    const std::vector<uint8_t> before = expected;
                    Reference(c.bpp, first, stepX, down, expected.data() + guard, outStride, c.rows, c.columns);
                    for (TurnKernel kernel : kernels) {
                        if (!bbGeometry::TurnKernelRuns(kernel))
                            continue;
                        std::vector<uint8_t> got = before;
                        TurnBlock(kernel, c.bpp, first, stepX, down, got.data() + guard, outStride, c.rows, c.columns);
                        EXPECT_EQ(FirstDifference(got, expected, outStride), "")
                            << "form " << int(kernel) << ", " << c.bpp << " bytes a pixel, " << c.rows << " x "
                            << c.columns << (down ? ", down" : ", up") << (forward ? ", forward" : ", backward")
                            << (flushEnd ? ", flush with the end" : ", flush with the start");
                    }
                }
}
