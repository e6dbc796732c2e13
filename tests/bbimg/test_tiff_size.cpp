// When bbimg's TIFF writer turns to BigTIFF by itself: pictures of a few
// GiB are too slow to write in a test, so the decision is checked at its
// edges here (the written files' BigTIFF flag is checked end to end with
// --bigtiff).
#include <gtest/gtest.h>

#include "io_tiff.h"

namespace {

using bbimg::TiffCompression;

constexpr unsigned long long kGiB = 1ull << 30;

TEST(TiffSize, BigTiffWhenTheFileCouldPassFourGiB)
{
    struct Case {
        unsigned long long raw, units;
        TiffCompression compression;
        bool big;
    } cases[] = {
        {1 * kGiB, 1000, TiffCompression::LZW, false},
        // LZW and JPEG may grow the data by half: 2.66 GiB raw is the edge.
        {2 * kGiB + 600 * (1ull << 20), 40000, TiffCompression::LZW, false},
        {2 * kGiB + 700 * (1ull << 20), 40000, TiffCompression::LZW, true},
        {2 * kGiB + 700 * (1ull << 20), 40000, TiffCompression::JPEG, true},
        // Stored and Deflate data grow by 1 % at most.
        {2 * kGiB + 700 * (1ull << 20), 40000, TiffCompression::Deflate, false},
        {4 * kGiB - 100 * (1ull << 20), 40000, TiffCompression::None, false},
        {4 * kGiB - 10 * (1ull << 20), 40000, TiffCompression::None, true},
        // A directory of many strips counts too: 8 bytes of offsets each.
        {4 * kGiB - 100 * (1ull << 20), 12000000, TiffCompression::None, true},
        {5 * kGiB, 1, TiffCompression::Deflate, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.raw << " bytes, " << c.units << " units, compression "
                                        << static_cast<int>(c.compression));
        EXPECT_EQ(bbimg::TiffMayPass4GiB(c.raw, c.units, c.compression), c.big);
    }
}

}  // namespace
