// The band store on its own: this program links the store's area and the
// areas below it (platform, diagnostics) and nothing of the image, so it
// would not link if the store called back into the image. It drives a
// store through a hand-over from one store to another, as Detach and Attach
// do, with the directory prefix the caller chooses.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "store/store_internal.h"

namespace {

class StoreAloneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/bbstore_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_tmp = pattern;
        setenv("TMP", m_tmp.c_str(), 1);
    }
    void TearDown() override { bbPlatform::RemoveTree(m_tmp); }
    std::string m_tmp;
};

TEST_F(StoreAloneTest, ReleasedStoreIsAdoptedWithItsRowsAndGeometry)
{
    constexpr unsigned kWidth = 3, kBpr = 9, kHeight = 300;  // three bands, RGB
    std::vector<uint8_t> rows(size_t(kHeight) * kBpr);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = uint8_t(i * 13 + 5);

    TmpFile giver;
    ASSERT_TRUE(giver.Create("krot_4242_", kHeight, kBpr, kWidth, 24, RGB, 150));
    ASSERT_EQ(giver.Path().rfind(m_tmp + "/krot_4242_", 0), 0u) << giver.Path();
    ASSERT_TRUE(giver.WriteRows(0, 256, rows.data()));  // two whole bands, straight to their files
    ASSERT_TRUE(giver.WriteRows(256, 40, rows.data() + 256 * kBpr));
    ASSERT_TRUE(giver.FillUnwrittenRows());             // rows 296 .. 299
    const std::string released = giver.Release();
    EXPECT_EQ(released, giver.Path());
    EXPECT_FALSE(giver.IsOpen());
    EXPECT_TRUE(bbPlatform::FileExists(bbStore::DescriptionPath(released)));

    TmpFile receiver;
    ASSERT_TRUE(receiver.Adopt(released.c_str(), "krot_77_"));
    EXPECT_FALSE(bbPlatform::FileExists(released));  // moved, not copied
    giver.Forget();
    EXPECT_EQ(receiver.Path().rfind(m_tmp + "/krot_77_", 0), 0u) << receiver.Path();
    const StoreGeometry& g = receiver.Geometry();
    EXPECT_EQ(g.width, kWidth);
    EXPECT_EQ(g.height, kHeight);
    EXPECT_EQ(g.bytesPerRow, kBpr);
    EXPECT_EQ(g.bitsPerPixel, 24);
    EXPECT_EQ(receiver.Format(), RGB);
    EXPECT_EQ(g.resolution, 150);

    std::vector<uint8_t> back(rows.size());
    ASSERT_TRUE(receiver.ReadRows(0, kHeight, back.data()));
    std::vector<uint8_t> expected = rows;
    std::memset(expected.data() + size_t(296) * kBpr, 0xFF, size_t(4) * kBpr);
    EXPECT_EQ(back, expected);
    for (unsigned row = 0; row < kHeight; ++row)
        ASSERT_TRUE(receiver.RowWritten(row)) << row;

    const std::string adopted = receiver.Path();
    receiver.Close();
    EXPECT_FALSE(bbPlatform::FileExists(adopted));
}

TEST_F(StoreAloneTest, AdoptionRefusedInPlaceLeavesTheDirectoryWhereItWas)
{
    TmpFile giver;
    ASSERT_TRUE(giver.Create("krot_", 10, 4, 4, 8, Gray, 72));
    const std::vector<uint8_t> row(4, 7);
    ASSERT_TRUE(giver.WriteRow(0, row.data()));
    ASSERT_TRUE(giver.FillUnwrittenRows());
    const std::string released = giver.Release();
    giver.Forget();
    ASSERT_TRUE(bbPlatform::RemoveFile(bbStore::BandFileName(released, 0)));

    TmpFile receiver;
    EXPECT_FALSE(receiver.Adopt(released.c_str(), "krot_"));
    EXPECT_FALSE(receiver.IsOpen());
    EXPECT_TRUE(bbPlatform::FileExists(bbStore::DescriptionPath(released)));  // not moved
}

// A band file replaced by a save (a whole new file renamed over it) while
// another thread reads it is read whole, old or new, never taken for a
// damaged band: here a thread keeps renaming fresh copies of one band
// over its file while this one reads the band again and again.
TEST_F(StoreAloneTest, BandReadWhileItsFileIsReplacedReadsTheBand)
{
    constexpr unsigned kBpr = 64, kHeight = 128;  // one band
    std::vector<uint8_t> rows(size_t(kHeight) * kBpr);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = uint8_t(i * 7 + 3);
    TmpFile store;
    ASSERT_TRUE(store.Create("krot_", kHeight, kBpr, kBpr, 8, Gray, 72));
    ASSERT_TRUE(store.WriteRows(0, kHeight, rows.data()));
    const std::string band = store.Band(0).FileName();
    std::string bytes;
    {
        std::ifstream in(band, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 4u);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> replaced{0};
    std::thread saver([&] {
        const std::string part = band + ".new";
        while (!stop) {
            {
                std::ofstream out(part, std::ios::binary | std::ios::trunc);
                out.write(bytes.data(), std::streamsize(bytes.size()));
            }
            if (std::rename(part.c_str(), band.c_str()) == 0)
                ++replaced;
        }
    });
    std::vector<uint8_t> read(rows.size());
    unsigned failed = 0, reads = 0;
    std::string first;
    while (reads < 20000 && (reads < 2000 || replaced < 2000)) {
        BandError error;
        std::fill(read.begin(), read.end(), 0);
        if (!ImageBlock::ReadFile(band, true, rows.size(), read.data(), &error) || read != rows) {
            if (failed++ == 0)
                first = error.detail;
        }
        ++reads;
    }
    stop = true;
    saver.join();
    EXPECT_GT(replaced.load(), 100u);
    EXPECT_EQ(failed, 0u) << "of " << reads << " reads; first: " << first;
}

}  // namespace
