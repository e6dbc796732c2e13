// The band store: band files, their layout, band switching and damage.
#include <fcntl.h>
#include <lz4.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "image/image_internal.h"
#include "testsupport.h"

namespace {

class StoreTest : public bbTest::TempFolderTest {
protected:
    static std::vector<uint8_t> ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static time_t MTimeNs(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec : -1;
    }
    // Fills rows [y, y+n) of `image` with bytes derived from the row number.
    static void FillRows(BitmapBuffer& image, unsigned y, unsigned n)
    {
        unsigned char* rows = image.Lock(y, n);
        ASSERT_NE(rows, nullptr);
        for (unsigned r = 0; r < n; ++r)
            for (unsigned i = 0; i < image.BytesPerRow(); ++i)
                rows[r * image.BytesPerRow() + i] = uint8_t((y + r) * 7 + i);
        image.Unlock(rows);
    }
};

}  // namespace

TEST_F(StoreTest, BandCountAndNames)
{
    struct Case {
        unsigned height;
        size_t bands;
    } cases[] = {{0, 1}, {1, 1}, {127, 1}, {128, 2}, {300, 3}};
    for (const Case& c : cases) {
        BitmapBuffer image(4, c.height, 4, Gray, 72, 0, nullptr, false);
        const TmpFile& store = bbImage::Store(image);
        ASSERT_TRUE(store.IsOpen());
        EXPECT_EQ(store.BandCount(), c.bands) << c.height;
        for (size_t i = 0; i < store.BandCount(); ++i)
            EXPECT_EQ(store.Band(i).FileName(), store.Path() + "/" + std::to_string(i * 128));
    }
}

TEST_F(StoreTest, DirectoryNameCarriesTheProcessIdAboveZero)
{
    struct Case {
        int pid;
        std::string prefix;
    } cases[] = {{4711, "krot_4711_"}, {0, "krot_"}, {-5, "krot_"}};
    for (const Case& c : cases) {
        BitmapBuffer::SetPID(c.pid);
        BitmapBuffer image(4, 4, 4, Gray, 72, 0, nullptr, false);
        const std::string& path = bbImage::Store(image).Path();
        const std::string name = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
        if (c.pid <= 0) {  // "krot_" directly followed by the unique part, no "<pid>_"
            EXPECT_EQ(name.find('_', 5), std::string::npos) << name;
        }
    }
    BitmapBuffer::SetPID(-1);
}

TEST_F(StoreTest, BandFileIsLengthThenOneRawLz4BlockOfTheWholeBand)
{
    const unsigned width = 37, bpr = 3 * width, height = 300;
    std::string dir;
    {
        BitmapBuffer image(width, height, bpr, RGB, 96, 0, nullptr, false);
        dir = bbImage::Store(image).Path();
        FillRows(image, 0, 10);
        FillRows(image, 256, 3);  // switches away from band 0: band 0 is saved

        std::vector<uint8_t> file = ReadFile(dir + "/0");
        ASSERT_GE(file.size(), 4u);
        const uint32_t length = uint32_t(file[0]) | uint32_t(file[1]) << 8 | uint32_t(file[2]) << 16 |
                                uint32_t(file[3]) << 24;
        ASSERT_EQ(length + 4, file.size());
        std::vector<uint8_t> band(128 * bpr + 1);
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(file.data() + 4),
                                            reinterpret_cast<char*>(band.data()), int(length), int(band.size()));
        ASSERT_EQ(got, int(128 * bpr));
        for (unsigned r = 0; r < 128; ++r)
            for (unsigned i = 0; i < bpr; ++i) {
                // Written rows carry their bytes; the rest of the band is the
                // zero band a never-saved band starts as.
                const uint8_t want = r < 10 ? uint8_t(r * 7 + i) : 0;
                ASSERT_EQ(band[r * bpr + i], want) << "row " << r << " byte " << i;
            }
        EXPECT_FALSE(bbPlatform::FileExists(dir + "/128"));  // never written, never saved
        EXPECT_FALSE(bbPlatform::FileExists(dir + "/256"));  // still held
    }
    EXPECT_FALSE(bbPlatform::FileExists(dir)) << "destruction removes the store";
}

TEST_F(StoreTest, AlternatingWritesSaveEveryTimeAlternatingReadsNever)
{
    BitmapBuffer image(16, 300, 16, Gray, 72, 0, nullptr, false);
    const std::string dir = bbImage::Store(image).Path();
    FillRows(image, 0, 1);
    FillRows(image, 200, 1);
    FillRows(image, 0, 1);  // saves band 1, reloads band 0
    FillRows(image, 200, 1);
    ASSERT_TRUE(bbPlatform::FileExists(dir + "/0"));
    ASSERT_TRUE(bbPlatform::FileExists(dir + "/128"));

    const auto before0 = MTimeNs(dir + "/0"), before1 = MTimeNs(dir + "/128");
    usleep(20000);
    const BitmapBuffer& view = image;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* a = view.Lock(0, 1);
        const unsigned char* b = view.Lock(200, 1);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a[3], 3);
        EXPECT_EQ(b[3], uint8_t(200 * 7 + 3));
        image.Unlock(a);
        image.Unlock(b);
    }
    // Band 1 was dirty when the reads began: it is saved once on the first
    // switch; band 0 is never written again.
    EXPECT_EQ(MTimeNs(dir + "/0"), before0);
    const auto after1 = MTimeNs(dir + "/128");
    for (int i = 0; i < 2; ++i) {
        view.Unlock(view.Lock(0, 1));
        view.Unlock(view.Lock(200, 1));
    }
    EXPECT_EQ(MTimeNs(dir + "/128"), after1);
    (void)before1;
}

TEST_F(StoreTest, GrowAddsBandsAndKeepsTheHeldOne)
{
    BitmapBuffer image(8, 100, 8, Gray, 72, 0, nullptr, false);
    FillRows(image, 5, 2);
    TmpFile& store = bbImage::Store(image);
    ASSERT_EQ(store.Current(), 0);
    image.IncreaseInBottom(200);
    EXPECT_EQ(image.Height(), 300u);
    EXPECT_EQ(store.BandCount(), 3u);
    EXPECT_EQ(store.Current(), 0);
    const BitmapBuffer& view = image;
    const unsigned char* rows = view.Lock(5, 2);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows[0], uint8_t(5 * 7));
    view.Unlock(rows);
    const unsigned char* fresh = image.LockGray(299, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh[0], 255);
    image.Unlock(fresh);
}

// A damaged band file fails like one that does not decompress, without
// allocating what its length field claims.
TEST_F(StoreTest, DamagedBandFilesFailWithNoMemory)
{
    struct Damage {
        const char* name;
        void (*apply)(std::vector<uint8_t>&);
    } damages[] = {
        {"truncated", [](std::vector<uint8_t>& f) { f.resize(f.size() / 2); }},
        {"length beyond the file", [](std::vector<uint8_t>& f) { f[2] = 0x7F; }},
        {"length of 4 GiB", [](std::vector<uint8_t>& f) { f[0] = f[1] = f[2] = f[3] = 0xFF; }},
        {"shorter than its header", [](std::vector<uint8_t>& f) { f.resize(3); }},
        {"garbage block", [](std::vector<uint8_t>& f) { for (size_t i = 4; i < f.size(); ++i) f[i] = uint8_t(i * 31); }},
    };
    for (const Damage& d : damages) {
        BitmapBuffer image(64, 200, 64, Gray, 72, 0, nullptr, false);
        const std::string dir = bbImage::Store(image).Path();
        FillRows(image, 0, 128);
        FillRows(image, 130, 1);  // band 0 saved
        bbImage::Store(image).WaitSaves();  // (behind the Unlock of the whole band)
        std::vector<uint8_t> file = ReadFile(dir + "/0");
        d.apply(file);
        WriteFile(dir + "/0", file);

        bbTest::StderrCapture err;
        bbPlatform::FailAllocations(0, 0);
        const unsigned long before = bbPlatform::AllocationCount();
        const BitmapBuffer& view = image;
        const unsigned char* rows = view.Lock(0, 1);
        const unsigned long allocations = bbPlatform::AllocationCount() - before;
        EXPECT_EQ(rows, nullptr) << d.name;
        EXPECT_EQ(err.Text(), "Error:##err_no_memory##\nError:##err_read_temp_file##\n") << d.name;
        EXPECT_LE(allocations, 4u) << d.name;
        // The const lock leaves the store open: other bands still read.
        const unsigned char* other = view.Lock(130, 1);
        ASSERT_NE(other, nullptr) << d.name;
        EXPECT_EQ(other[0], uint8_t(130 * 7));
        view.Unlock(other);
    }
}

TEST_F(StoreTest, WritableLockOfADamagedBandClosesTheStore)
{
    BitmapBuffer image(64, 200, 64, Gray, 72, 0, nullptr, false);
    const std::string dir = bbImage::Store(image).Path();
    FillRows(image, 0, 1);
    FillRows(image, 130, 1);
    WriteFile(dir + "/0", {1, 0, 0, 0, 0});
    bbTest::StderrCapture err;
    EXPECT_EQ(image.Lock(0u, 1u), nullptr);
    EXPECT_FALSE(bbImage::Store(image).IsOpen());
    EXPECT_FALSE(bbPlatform::FileExists(dir));
    bbTest::LogCapture log;
    EXPECT_EQ(static_cast<const BitmapBuffer&>(image).Lock(130, 1), nullptr);
    auto events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "BitmapBuffer::Lock FAIL because tif=NULL");
    EXPECT_EQ(events[0].level, 40000);
    EXPECT_EQ(events[0].file, "BitmapBuffer");
    EXPECT_EQ(events[0].line, 304);
    EXPECT_EQ(image.Lock(0u, 1u), nullptr);
    events = log.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].line, 252);
    err.Text();
}

TEST_F(StoreTest, FailedBandSaveReportsAndKeepsTheBandDirty)
{
    BitmapBuffer image(16, 300, 16, Gray, 72, 0, nullptr, false);
    TmpFile& store = bbImage::Store(image);
    FillRows(image, 200, 1);
    FillRows(image, 0, 2);  // band 1 saved, band 0 held and dirty
    // Put a directory where band 0's file goes, so its save cannot finish.
    ASSERT_EQ(mkdir((store.Path() + "/0").c_str(), 0700), 0);
    const BitmapBuffer& view = image;
    bbTest::StderrCapture err;
    EXPECT_EQ(view.Lock(200, 1), nullptr);
    const std::string text = err.Text();
    EXPECT_EQ(text.rfind("Error:##err_write_temp_file## \"", 0), 0u) << text;
    EXPECT_NE(text.find("\nError:##err_read_temp_file##\n"), std::string::npos) << text;
    EXPECT_EQ(store.Current(), 0);
    EXPECT_TRUE(store.Band(0).Dirty());
    EXPECT_FALSE(bbPlatform::FileExists(store.Path() + "/0.part"));
    rmdir((store.Path() + "/0").c_str());
    // The band is still whole in memory and saves once the obstacle is gone.
    const unsigned char* again = view.Lock(200, 1);
    ASSERT_NE(again, nullptr);
    view.Unlock(again);
    const unsigned char* first = view.Lock(1, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[0], 7);
    view.Unlock(first);
}

// A writable unlock that covers whole bands writes their files straight from
// the copy, several at once, without reading them first; the rows outside
// whole bands go through the held band as before. Read back, every row is
// what was written last, including rows of a held, changed band that the
// unlock replaced whole and rows of bands saved earlier; a lock of whole
// written bands reads them straight from their files, and the held band
// from its changed bytes.
TEST_F(StoreTest, UnlockOfWholeBandsWritesTheirFilesDirectly)
{
    const unsigned width = 29, bpr = 3 * width, height = 1000;
    BitmapBuffer image(width, height, bpr, RGB, 96, 0, nullptr, false);
    const TmpFile& store = bbImage::Store(image);
    std::vector<uint8_t> expected(size_t(height) * bpr, 0xFF);
    auto write = [&](unsigned y, unsigned n, unsigned salt) {
        unsigned char* rows = image.Lock(y, n);
        ASSERT_NE(rows, nullptr);
        for (size_t i = 0; i < size_t(n) * bpr; ++i)
            rows[i] = expected[size_t(y) * bpr + i] = uint8_t(i * 13 + salt);
        image.Unlock(rows);
    };
    write(130, 5, 1);     // band 1 held and changed
    write(300, 20, 2);    // band 2 held, band 1 saved
    write(100, 700, 3);   // rows 100-127 and 768-799 by row, bands 1 to 5 whole
    EXPECT_EQ(store.Current(), 6) << "the held band is the one of the last rows written by row";
    // Whole bands are saved behind the Unlock; their files are there once
    // the saves ended.
    bbImage::Store(image).WaitSaves();
    for (unsigned band = 1; band <= 5; ++band) {
        EXPECT_TRUE(bbPlatform::FileExists(store.Path() + "/" + std::to_string(band * 128))) << band;
        EXPECT_FALSE(store.Band(band).Held()) << band;
    }
    write(0, 256, 4);     // bands 0 and 1 whole again: band 1's file is replaced
    write(650, 10, 5);    // band 5 held and changed: its file is older than its rows
    // Rows 0-799 are all written: bands 0 to 5 are read whole, band 5 from
    // the held bytes, the rest by row.
    const unsigned char* all = image.Lock(0, height);
    ASSERT_NE(all, nullptr);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned i = 0; i < bpr; ++i)
            ASSERT_EQ(all[size_t(y) * bpr + i], expected[size_t(y) * bpr + i]) << "row " << y << " byte " << i;
    image.Unlock(all);
}

// A band that cannot be saved on the whole-band path (saved behind the
// Unlock) is reported once, and the store is closed at the next row
// operation, as for a failed write by row.
TEST_F(StoreTest, FailedWholeBandWriteClosesTheStore)
{
    bbTest::StderrCapture err;
    BitmapBuffer image(16, 600, 16, Gray, 96, 0, nullptr, false);
    unsigned char* rows = image.Lock(0, 512);
    ASSERT_NE(rows, nullptr);
    std::memset(rows, 7, 512 * 16);
    bbPlatform::FailAllocations(0, 1000);  // every compression buffer
    image.Unlock(rows);
    bbImage::Store(image).WaitSaves();
    bbPlatform::FailAllocations(0, 0);
    EXPECT_EQ(image.Lock(0, 1), nullptr);
    EXPECT_FALSE(bbImage::Store(image).IsOpen());
    const std::string text = err.Text();
    EXPECT_EQ(text, "Error:##err_no_memory##\n") << text;
    EXPECT_EQ(image.Lock(0, 1), nullptr);
}

namespace {

// The store on its own, as the image drives it: the directory prefix its
// caller gives, and the rule for rows never written (they read as 0xFF,
// while their band still starts as zero bytes on disk).
TEST_F(StoreTest, StoreKeepsWhichRowsWereWrittenAndAnswersWhiteForTheOthers)
{
    constexpr unsigned kBpr = 5, kHeight = 130;  // two bands
    TmpFile store;
    ASSERT_TRUE(store.Create("krot_77_", kHeight, kBpr, kBpr, 8, Gray, 96));
    EXPECT_EQ(store.Path().rfind(bbPlatform::TempPath() + "krot_77_", 0), 0u) << store.Path();

    struct Case {
        unsigned row;
        bool written;
    };
    const std::vector<uint8_t> row1(kBpr, 0x11);
    ASSERT_TRUE(store.WriteRow(1, row1.data()));
    std::vector<uint8_t> three(3 * kBpr, 0);
    ASSERT_TRUE(store.ReadRows(0, 3, three.data()));
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, false}}) {
        EXPECT_EQ(store.RowWritten(c.row), c.written) << c.row;
        for (unsigned x = 0; x < kBpr; ++x)
            EXPECT_EQ(three[c.row * kBpr + x], c.written ? 0x11 : 0xFF) << c.row;
    }

    // On disk the band holds zero bytes where no row was written.
    ASSERT_TRUE(store.SaveCurrent());
    const std::vector<uint8_t> file = ReadFile(store.Path() + "/0");
    ASSERT_GT(file.size(), 4u);
    std::vector<uint8_t> band(BAND_ROWS * kBpr, 0xAA);
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(file.data() + 4), reinterpret_cast<char*>(band.data()),
                                  int(file.size() - 4), int(band.size())),
              int(band.size()));
    std::vector<uint8_t> expected(BAND_ROWS * kBpr, 0);
    std::memcpy(expected.data() + kBpr, row1.data(), kBpr);
    EXPECT_EQ(band, expected);

    // Rows added at the bottom are unwritten; filling them writes 0xFF.
    ASSERT_TRUE(store.Grow(kHeight + 2));
    EXPECT_EQ(store.Height(), kHeight + 2);
    EXPECT_FALSE(store.RowWritten(kHeight + 1));
    ASSERT_TRUE(store.FillUnwrittenRows());
    for (unsigned row = 0; row < kHeight + 2; ++row)
        ASSERT_TRUE(store.RowWritten(row)) << row;
    std::vector<uint8_t> last(kBpr, 0);
    ASSERT_TRUE(store.ReadRow(kHeight + 1, last.data()));
    EXPECT_EQ(last, std::vector<uint8_t>(kBpr, 0xFF));
    ASSERT_TRUE(store.ReadRow(1, last.data()));
    EXPECT_EQ(last, row1);

    const std::string dir = store.Path();
    store.Close();
    EXPECT_FALSE(bbPlatform::FileExists(dir));
}

}  // namespace

namespace {

// A copy of a store-mode image, and an image that adopted a hand-over,
// hold every row as written: a row the source never wrote arrives as the
// 0xFF it read as, and stays so whatever its band file holds.
TEST_F(StoreTest, CopiesAndAdoptedStoresHaveEveryRowWritten)
{
    constexpr unsigned kWidth = 4, kHeight = 140;
    BitmapBuffer source(kWidth, kHeight, kWidth, Gray, 72, 0, nullptr, false);
    FillRows(source, 3, 2);
    ASSERT_FALSE(bbImage::Store(source).RowWritten(0));

    BitmapBuffer copy(&source);
    BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
    {
        BitmapBuffer giver(source);
        const char* name = giver.Detach();
        ASSERT_NE(name, nullptr);
        ASSERT_TRUE(receiver.Attach(name));
        bbPlatform::FreeText(name);
    }
    for (const BitmapBuffer* image : {&copy, &receiver}) {
        const TmpFile& store = bbImage::Store(*image);
        ASSERT_TRUE(store.IsOpen());
        for (unsigned row = 0; row < kHeight; ++row)
            ASSERT_TRUE(store.RowWritten(row)) << row;
        const unsigned char* rows = image->Lock(0, kHeight);
        ASSERT_NE(rows, nullptr);
        const unsigned char* expected = source.Lock(0, kHeight);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(bbTest::FirstDifference(rows, expected, size_t(kHeight) * kWidth), -1);
        EXPECT_EQ(rows[0], 0xFF);
        image->Unlock(rows);
        source.Unlock(expected);
    }
}

}  // namespace

// A store whose directory cannot be made (the temporary folder missing, not
// a folder, not writable or full) says so once, with the system's text, where
// it fails; a crop then adds its own key for the result it could not make.
TEST_F(StoreTest, StoreDirectoryThatCannotBeMadeIsReportedWithTheSystemsText)
{
    struct Case {
        const char* what;
        const char* text;
        // Prepares the folder `tmp` in the child; false when it cannot.
        bool (*prepare)(const std::string& tmp);
    };
    const Case cases[] = {
        {"missing", "No such file or directory", [](const std::string&) { return true; }},
        {"a file", "Not a directory",
         [](const std::string& tmp) {
             int fd = open(tmp.c_str(), O_CREAT | O_WRONLY, 0600);
             return fd >= 0 && close(fd) == 0;
         }},
        {"full", "No space left on device",
         [](const std::string& tmp) {
             // A tmpfs with room for its root alone, in a mount namespace of
             // the child's own.
             return mkdir(tmp.c_str(), 0700) == 0 && bbTest::MountPrivateTmpfs(tmp, "nr_inodes=1,mode=0700");
         }},
        {"not writable", "Permission denied",
         [](const std::string& tmp) {
             return mkdir(tmp.c_str(), 0755) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tmp = m_tmp + "/folder-" + std::to_string(&c - cases);
        const bbTest::ChildResult child = bbTest::RunInChild(
            [&] {
                if (!c.prepare(tmp))
                    _exit(77);
                setenv("TMP", tmp.c_str(), 1);
                setenv("TMPDIR", tmp.c_str(), 1);
                BitmapBuffer stored(4, 4, 4, Gray, 72, 0, nullptr, false);
                int result = bbImage::Store(stored).IsOpen() ? 1 : 0;
                write(2, "--\n", 3);
                BitmapBuffer source(4, 4, 4, Gray, 72, 0, nullptr, true);
                RECT rect{0, 0, 2, 2};
                if (bbTransformations::CreateCrop(&source, rect, nullptr) != nullptr)
                    result = 2;
                return result;
            },
            20);
        ASSERT_TRUE(child.exited);
        if (child.code == 77) {
            // The full and the unwritable folder need root (CI runs as root).
            if (geteuid() == 0)
                ADD_FAILURE() << "the folder could not be prepared";
            continue;
        }
        EXPECT_EQ(child.code, 0) << "1: a store was made, 2: a crop was made";
        const std::string line = std::string("Error:##err_write_temp_file## \"") + c.text + "\"\n";
        EXPECT_EQ(child.err, line + "--\n" + line + "Error:##err_no_memory##\n");
    }
}
