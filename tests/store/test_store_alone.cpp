// The band store on its own: this program links the store's area and the
// areas below it (platform, diagnostics) and nothing of the image, so it
// would not link if the store called back into the image. It drives a
// store through a hand-over from one store to another, as Detach and Attach
// do, with the directory prefix the caller chooses.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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

// Only a band whose bytes lie in its file has a file to read ahead: not
// the held band (its file is stale), not one never saved, not one past the
// end; the held band has once it is saved.
TEST_F(StoreAloneTest, OnlyBandsLyingInTheirFilesHaveAFileToReadAhead)
{
    constexpr unsigned kWidth = 3, kBpr = 9, kHeight = 300;  // three bands, RGB
    std::vector<uint8_t> rows(size_t(kHeight) * kBpr, 7);
    TmpFile store;
    ASSERT_TRUE(store.Create("krot_4243_", kHeight, kBpr, kWidth, 24, RGB, 150));
    ASSERT_TRUE(store.WriteRows(0, 128, rows.data()));  // band 0 whole, straight to its file
    ASSERT_TRUE(store.WriteRow(130, rows.data()));      // band 1 held, changed
    ASSERT_EQ(store.Current(), 1);

    const struct {
        size_t band;
        bool file;
    } cases[] = {{0, true}, {1, false}, {2, false}, {3, false}};
    for (const auto& c : cases) {
        std::string name = "unchanged";
        EXPECT_EQ(store.FileToRead(c.band, name), c.file) << c.band;
        EXPECT_EQ(name, c.file ? store.Path() + "/" + std::to_string(c.band * 128) : "unchanged") << c.band;
    }
    ASSERT_TRUE(store.SaveCurrent());
    std::string name;
    EXPECT_TRUE(store.FileToRead(1, name));
    EXPECT_EQ(name, store.Path() + "/128");
    store.Close();
    EXPECT_FALSE(store.FileToRead(0, name));
}

// A band file read while saves rename new versions over it (a host writing
// rows of a band a transformation reads) is read whole, one version or
// another: never refused as a file replaced or left without a link.
TEST_F(StoreAloneTest, BandFileReadWhileSavesReplaceItIsReadWhole)
{
    constexpr unsigned kBpr = 9;
    constexpr size_t kBand = size_t(128) * kBpr;
    ImageBlock block(kBpr, 0, m_tmp);
    std::vector<uint8_t> first(kBand, 1);
    ASSERT_TRUE(block.WriteFile(first.data(), nullptr, nullptr));
    std::atomic<bool> stop{false};
    std::atomic<unsigned> saves{0};
    std::thread saver([&] {
        std::vector<uint8_t> band(kBand);
        for (unsigned v = 2; !stop; ++v) {
            std::memset(band.data(), int(v & 0xFF), kBand);
            BandError error;
            if (block.WriteFile(band.data(), nullptr, &error))
                ++saves;
        }
    });
    unsigned reads = 0, refused = 0, torn = 0;
    std::string why;
    std::vector<uint8_t> back(kBand);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
        BandError error;
        ++reads;
        if (!ImageBlock::ReadFile(block.FileName(), true, kBand, back.data(), &error)) {
            ++refused;
            why = error.detail;
        } else if (std::count(back.begin(), back.end(), back[0]) != std::ptrdiff_t(kBand)) {
            ++torn;
        }
    }
    stop = true;
    saver.join();
    EXPECT_GT(saves.load(), 100u);
    EXPECT_EQ(refused, 0u) << "of " << reads << " reads; last: " << why;
    EXPECT_EQ(torn, 0u);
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

}  // namespace
