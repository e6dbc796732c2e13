// Fault injection: every allocation of the locks, the band store, copies,
// the hand-over and the transformations refused in turn; a full disk; an
// unwritable or missing temporary folder; band files deleted or altered
// under a live image.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "bitmapbuffer/bitmapbuffer.h"
#include "reliability_support.h"

namespace fs = std::filesystem;
using namespace bbRely;

namespace {

// ------------------------------------------------------------ allocation

struct Case {
    const char* name;
    ImageFormat format;
    // The grey and colour views give null without a report when their
    // scratch block cannot be had; the conversions read through them.
    bool allowSilent;
    std::function<bool(BitmapBuffer&)> operation;
};

bool SameAs(const BitmapBuffer& image, const std::vector<uint8_t>& expected) { return Content(image) == expected; }

bool Transformed(BitmapBuffer* result, unsigned w, unsigned h)
{
    if (!result)
        return false;
    const bool ok = result->Width() == w && result->Height() == h && !Content(*result).empty();
    bbPlatform::ReleaseImage(result);
    return ok;
}

const std::vector<Case>& Cases()
{
    using namespace bbTransformations;
    static const std::vector<Case> cases = {
        {"Lock", RGB, false,
         [](BitmapBuffer& b) {
             unsigned char* rows = b.Lock(120, 20);  // two bands in store mode
             if (!rows)
                 return false;
             rows[0] ^= 0xFF;
             b.Unlock(rows);
             return true;
         }},
        {"ConstLock", RGB, false,
         [](BitmapBuffer& b) {
             const BitmapBuffer& c = b;
             const unsigned char* rows = c.Lock(250, 40);
             c.Unlock(rows);
             return rows != nullptr;
         }},
        {"LockGray", RGB, true,
         [](BitmapBuffer& b) {
             const unsigned char* rows = b.LockGray(100, 60);
             b.Unlock(rows);
             return rows != nullptr;
         }},
        {"LockRGB", Gray, true,
         [](BitmapBuffer& b) {
             const unsigned char* rows = b.LockRGB(0, 200);
             b.Unlock(rows);
             return rows != nullptr;
         }},
        {"Copy", RGB, false, [](BitmapBuffer& b) { BitmapBuffer copy(b); return SameAs(copy, Content(b)); }},
        {"CopyFromPointer", Gray, false,
         [](BitmapBuffer& b) { BitmapBuffer copy(&b); return SameAs(copy, Content(b)); }},
        {"IncreaseInBottom", Gray, false,
         [](BitmapBuffer& b) {
             b.IncreaseInBottom(140);
             const BitmapBuffer& c = b;
             const unsigned char* rows = c.Lock(b.Height() - 1, 1);
             c.Unlock(rows);
             return rows != nullptr && b.Height() == 440;
         }},
        {"DetachAttach", RGB, false,
         [](BitmapBuffer& b) {
             const std::vector<uint8_t> before = Content(b);
             const char* name = b.Detach();
             if (!name)
                 return false;
             BitmapBuffer target(1, 1, 3, RGB, 72, 0, nullptr, false);
             const bool attached = target.Attach(name);
             if (!attached)
                 fs::remove_all(name);
             bbPlatform::FreeText(name);
             return attached && SameAs(target, before);
         }},
        {"CreateResized", RGB, false,
         [](BitmapBuffer& b) { return Transformed(CreateResized(&b, 50, 90, rtBilinear, true, nullptr, false), 50, 90); }},
        {"CreateResizedNearest", Gray, false,
         [](BitmapBuffer& b) { return Transformed(CreateResized(&b, 70, 140, rtNearest, false, nullptr, true), 70, 140); }},
        {"CreateReducedLanczos3", RGB, false,
         [](BitmapBuffer& b) {
             return Transformed(CreateReduced(&b, 20, 90, rdLanczos3, true, nullptr, false), 20, 90);
         }},
        {"CreateReducedArea", Gray, false,
         [](BitmapBuffer& b) { return Transformed(CreateReduced(&b, 30, 140, rdArea, false, nullptr, true), 30, 140); }},
        {"CreateUpScale", RGB, false,
         [](BitmapBuffer& b) { return Transformed(CreateUpScale(&b, 80, 400, nullptr, true, false), 80, 400); }},
        {"CreateRotated90", RGB, false,
         [](BitmapBuffer& b) { return Transformed(CreateRotated(&b, 90, nullptr), b.Height(), b.Width()); }},
        {"CreateRotated33", Gray, false,
         [](BitmapBuffer& b) {
             BitmapBuffer* r = CreateRotated(&b, 33, nullptr);
             return r ? Transformed(r, r->Width(), r->Height()) : false;
         }},
        {"CreateFlipH", RGB, false,
         [](BitmapBuffer& b) { return Transformed(CreateFlipH(&b, nullptr), b.Width(), b.Height()); }},
        {"CreateFlipV", Gray, false,
         [](BitmapBuffer& b) { return Transformed(CreateFlipV(&b, nullptr), b.Width(), b.Height()); }},
        {"CreateCrop", RGB, false,
         [](BitmapBuffer& b) {
             RECT r{3, 100, 30, 290};
             return Transformed(CreateCrop(&b, r, nullptr), 27, 190);
         }},
        {"CreateGray", RGB, true,
         [](BitmapBuffer& b) { return Transformed(CreateGray(&b, nullptr), b.Width(), b.Height()); }},
        {"CreateBW", Gray, true,
         [](BitmapBuffer& b) { return Transformed(CreateBW(&b, nullptr), b.Width(), b.Height()); }},
        {"CreatePalette", RGB, true,
         [](BitmapBuffer& b) { return Transformed(CreatePalette(&b, nullptr), b.Width(), b.Height()); }},
        {"CreateRGB", Gray, true,
         [](BitmapBuffer& b) { return Transformed(CreateRGB(&b, nullptr), b.Width(), b.Height()); }},
    };
    return cases;
}

struct Param {
    size_t index;
    bool inMemory;
};

// Names the case in test listings (the default prints the record's bytes, padding included).
void PrintTo(const Param& p, std::ostream* os) { *os << Cases()[p.index].name << (p.inMemory ? " in memory" : " stored"); }

class AllocationFailure : public bbTest::TempFolderTest, public ::testing::WithParamInterface<Param> {};

TEST_P(AllocationFailure, EachAllocationRefusedFailsCleanlyWithItsKey)
{
    const Case& c = Cases()[GetParam().index];
    const bool inMemory = GetParam().inMemory;
    Image image;
    std::vector<uint8_t> before;
    const bool changesSource = std::string(c.name) == "Lock" || std::string(c.name) == "IncreaseInBottom" ||
                               std::string(c.name) == "DetachAttach";
    unsigned sourceChanged = 0;
    const Injection r = InjectEach(
        [&] {
            image.reset(RandomImage(37, 300, c.format, inMemory, 7));
            ASSERT_TRUE(image);
            before = Content(*image);
        },
        [&] { return c.operation(*image); },
        [&] {
            // A transformation never changes its source, failing or not.
            if (!changesSource && Content(*image) != before)
                ++sourceChanged;
            image.reset();
        });
    std::cout << "[faults] " << c.name << (inMemory ? " memory" : " store") << ": " << r.points
              << " allocations refused, " << r.failed << " failures, " << r.unreported << " unreported\n";
    EXPECT_GT(r.points, 0u) << "the operation allocates nothing through the heap hook";
    if (!c.allowSilent) {
        EXPECT_EQ(r.unreported, 0u) << "failures without an error report";
    }
    EXPECT_EQ(r.wrongKey, 0u) << "a refused allocation reported without ##err_no_memory##";
    EXPECT_EQ(sourceChanged, 0u) << "a failed transformation changed its source";
    EXPECT_TRUE(StoreLeftovers(m_tmp).empty()) << "a store or a hand-over outlived its images";
}

std::vector<Param> AllParams()
{
    std::vector<Param> p;
    for (size_t i = 0; i < Cases().size(); ++i)
        for (bool m : {true, false})
            p.push_back({i, m});
    return p;
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationFailure, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return std::string(Cases()[info.param.index].name) +
                                    (info.param.inMemory ? "_InMemory" : "_Store");
                         });

// A writable unlock alone: its rows were locked beforehand, and another
// band is held, so the unlock must switch bands (save, load) to write back.
class UnlockFailure : public bbTest::TempFolderTest {};

TEST_F(UnlockFailure, EachAllocationOfABandSwitchingUnlockFailsCleanlyWithItsKey)
{
    Image image;
    unsigned char* rows = nullptr;
    const Injection r = InjectEach(
        [&] {
            image.reset(RandomImage(37, 300, RGB, false, 8));
            ASSERT_TRUE(image);
            rows = image->Lock(0, 10);
            ASSERT_NE(rows, nullptr);
            std::memset(rows, 0x6B, 10 * image->BytesPerRow());
            const BitmapBuffer& c = *image;
            c.Unlock(c.Lock(299, 1));  // band 2 held, band 0 on disk
        },
        [&] {
            image->Unlock(rows);
            const BitmapBuffer& c = *image;
            const unsigned char* back = c.Lock(0, 1);
            const bool written = back && back[0] == 0x6B && back[110] == 0x6B;
            c.Unlock(back);
            return written;
        },
        [&] { image.reset(); });
    std::cout << "[faults] Unlock store: " << r.points << " allocations refused, " << r.failed << " failures, "
              << r.unreported << " unreported\n";
    EXPECT_GT(r.points, 0u);
    EXPECT_EQ(r.unreported, 0u);
    EXPECT_EQ(r.wrongKey, 0u);
    EXPECT_TRUE(StoreLeftovers(m_tmp).empty());
}

// ------------------------------------------------------------ full disk

// In a child: file sizes above `limit` bytes fail with EFBIG (SIGXFSZ ignored).
void LimitFileSize(rlim_t limit)
{
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    ::getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &rl);
}

void RaiseFileSize()
{
    struct rlimit rl;
    ::getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &rl);
}

bool HasPartFiles(const std::string& folder)
{
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().extension() == ".part")
            return true;
    return false;
}

using FullDisk = bbTest::TempFolderTest;

TEST_F(FullDisk, BandSaveFailsWithWriteKeyAndKeepsTheOldBandWhole)
{
    // Incompressible rows: a band of 128 x 3000 bytes packs to about 384 KB.
    const int rc = InChild([&] {
        Image image(RandomImage(1000, 300, RGB, false, 11));
        if (!image)
            return 10;
        Content(*image);  // every band saved once
        LimitFileSize(64 * 1024);
        bbTest::StderrCapture capture;
        // Rewrite band 0 with new bytes, then move to band 2: the save of band 0 fails.
        unsigned char* rows = image->Lock(0, 10);
        if (!rows)
            return 11;
        std::memset(rows, 0x5A, 10 * image->BytesPerRow());
        image->Unlock(rows);
        const BitmapBuffer& c = *image;
        const unsigned char* other = c.Lock(290, 1);
        c.Unlock(other);
        const std::string err = capture.Text();
        RaiseFileSize();
        if (err.find("Error:##err_write_temp_file##") == std::string::npos)
            return 12;
        if (err.find("File too large") == std::string::npos)
            return 13;  // the system's text is the detail
        if (HasPartFiles(m_tmp))
            return 14;  // a failed save leaves no half-written file behind
        // The band stayed held and dirty: with room again, its new bytes are there.
        const unsigned char* back = c.Lock(0, 1);
        if (!back || back[0] != 0x5A)
            return 15;
        c.Unlock(back);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(StoreLeftovers(m_tmp).empty());
}

TEST_F(FullDisk, HandOverWrittenOnAFullDiskIsRefusedByAttach)
{
    // Band 0 was saved before the disk filled; its new content cannot be
    // saved at Detach. The hand-over must not come back with the old band
    // as if it were the image.
    const int rc = InChild([&] {
        Image image(RandomImage(1000, 200, RGB, false, 12));
        if (!image)
            return 10;
        // Both bands are on disk once the content is read; band 0 is then
        // rewritten and left held and dirty for Detach to save.
        std::vector<uint8_t> expected = Content(*image);
        unsigned char* rows = image->Lock(0, 100);
        if (!rows)
            return 11;
        std::memset(rows, 0x33, 100 * image->BytesPerRow());
        std::memset(expected.data(), 0x33, 100 * image->BytesPerRow());
        image->Unlock(rows);

        LimitFileSize(64 * 1024);
        bbTest::StderrCapture capture;
        const char* name = image->Detach();
        const std::string err = capture.Text();
        RaiseFileSize();
        if (err.find("Error:##err_write_temp_file##") == std::string::npos)
            return 12;
        if (!name)
            return 0;  // refusing the hand-over outright is sound too
        BitmapBuffer target(1, 1, 3, RGB, 72, 0, nullptr, false);
        const bool attached = target.Attach(name);
        const bool same = attached && Content(target) == expected;
        fs::remove_all(name);
        bbPlatform::FreeText(name);
        if (attached && !same)
            return 13;  // stale or damaged pixels handed over as good ones
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(FullDisk, TruncatedDescriptionIsRefused)
{
    const int rc = InChild([&] {
        Image image(RandomImage(10, 20, Gray, false, 13));
        LimitFileSize(10);  // the description is 24 bytes; the bands are larger still
        const char* name = image->Detach();
        RaiseFileSize();
        if (!name)
            return 0;
        BitmapBuffer target(1, 1, 3, RGB, 72, 0, nullptr, false);
        const bool attached = target.Attach(name);
        fs::remove_all(name);
        bbPlatform::FreeText(name);
        return attached ? 20 : 0;
    });
    EXPECT_EQ(rc, 0);
}

// ------------------------------------------------------------ temporary folder

class TemporaryFolder : public bbTest::TempFolderTest {
protected:
    // In a child running as nobody (uid 65534) with TMP at `folder`: a new
    // store cannot be made, so every path that needs one must fail cleanly.
    int AsNobody(const std::string& folder)
    {
        return InChild([&] {
            ::setenv("TMP", folder.c_str(), 1);
            ::setenv("TMPDIR", folder.c_str(), 1);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                return 2;
            bbTest::LogCapture log;
            Image store(bbImage::NewImage(20, 20, 20, Gray, 72, 0, nullptr, false));
            if (!store || bbImage::HasPixels(*store))
                return 10;  // the store cannot exist
            if (store->Lock(0, 1) != nullptr)
                return 11;
            bool logged = false;
            for (const auto& e : log.Events())
                logged = logged || (e.level == 40000 && e.message == "BitmapBuffer::Lock FAIL because tif=NULL");
            if (!logged)
                return 12;
            Image memory(RandomImage(20, 20, Gray, true, 3));
            if (!memory)
                return 13;
            // Transformations make their results in store mode: null, no crash.
            if (BitmapBuffer* r = bbTransformations::CreateFlipH(memory.get(), nullptr)) {
                bbPlatform::ReleaseImage(r);
                return 14;
            }
            RECT rect{0, 0, 5, 5};
            if (BitmapBuffer* r = bbTransformations::CreateCrop(memory.get(), rect, nullptr)) {
                bbPlatform::ReleaseImage(r);
                return 15;
            }
            // Detach of an in-memory image needs a store: null, and the image is kept.
            const std::vector<uint8_t> before = Content(*memory);
            if (const char* name = memory->Detach()) {
                bbPlatform::FreeText(name);
                return 16;
            }
            if (Content(*memory) != before)
                return 17;
            return 0;
        });
    }
};

TEST_F(TemporaryFolder, UnwritableFolderFailsEveryStoreCleanly)
{
    const std::string folder = m_tmp + "/readonly";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);  // root's, not writable for nobody
    ASSERT_EQ(::chmod(m_tmp.c_str(), 0755), 0);   // but reachable
    EXPECT_EQ(AsNobody(folder), 0);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(TemporaryFolder, MissingFolderFailsEveryStoreCleanly)
{
    ASSERT_EQ(::chmod(m_tmp.c_str(), 0755), 0);
    EXPECT_EQ(AsNobody(m_tmp + "/does/not/exist"), 0);
}

// ------------------------------------------------------------ band files under a live image

class BandFileDamage : public bbTest::TempFolderTest {
protected:
    // A 300-row store image whose bands 0 and 1 are on disk and band 2 is held.
    void SetUp() override
    {
        bbTest::TempFolderTest::SetUp();
        image.reset(RandomImage(64, 300, RGB, false, 21));
        ASSERT_TRUE(image);
        const BitmapBuffer& c = *image;
        const unsigned char* rows = c.Lock(299, 1);
        c.Unlock(rows);
        // Whole bands are saved behind the Unlock that wrote them.
        bbImage::Store(*image).WaitSaves();
        store = bbImage::Store(*image).Path();
        ASSERT_TRUE(fs::exists(store + "/0"));
    }
    Image image;
    std::string store;
};

TEST_F(BandFileDamage, TruncatedBandFailsTheReadWithItsKeys)
{
    fs::resize_file(store + "/0", fs::file_size(store + "/0") / 2);
    bbTest::StderrCapture capture;
    const BitmapBuffer& c = *image;
    EXPECT_EQ(c.Lock(5, 1), nullptr);
    const std::string err = capture.Text();
    EXPECT_NE(err.find("Error:##err_no_memory##"), std::string::npos) << err;
    EXPECT_NE(err.find("Error:##err_read_temp_file##"), std::string::npos) << err;
    // The const lock leaves the store open: the other bands still read.
    const unsigned char* other = c.Lock(200, 1);
    EXPECT_NE(other, nullptr);
    c.Unlock(other);
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The resizes read a store-mode source on several workers at once; a band
// that cannot be read fails the whole call, reported once with the read's
// keys, leaves no result behind and the source as it was.
TEST_F(BandFileDamage, UnreadableSourceBandFailsEveryResizeOnceWithTheReadKeys)
{
    using namespace bbTransformations;
    const std::vector<uint8_t> band1 = [&] {
        const BitmapBuffer& c = *image;
        const unsigned char* rows = c.Lock(128, 128);
        std::vector<uint8_t> b(rows, rows + 128 * image->BytesPerRow());
        c.Unlock(rows);
        return b;
    }();
    fs::resize_file(store + "/0", fs::file_size(store + "/0") / 2);
    const size_t entries = StoreLeftovers(m_tmp).size();
    struct Resize {
        const char* name;
        std::function<BitmapBuffer*(const BitmapBuffer*, bool, bool)> run;
    };
    const Resize cases[] = {
        {"nearest", [](const BitmapBuffer* s, bool, bool m) { return CreateResized(s, 40, 200, rtNearest, false, nullptr, m); }},
        {"bilinear", [](const BitmapBuffer* s, bool p, bool m) { return CreateResized(s, 40, 200, rtBilinear, p, nullptr, m); }},
        {"corners", [](const BitmapBuffer* s, bool p, bool m) { return CreateResized(s, 90, 500, rtBilinearCorners, p, nullptr, m); }},
        {"area", [](const BitmapBuffer* s, bool p, bool m) { return CreateReduced(s, 30, 100, rdArea, p, nullptr, m); }},
        {"lanczos3", [](const BitmapBuffer* s, bool p, bool m) { return CreateReduced(s, 30, 100, rdLanczos3, p, nullptr, m); }},
    };
    for (const Resize& c : cases) {
        for (bool parallel : {false, true}) {
            for (bool inMemory : {true, false}) {
                SCOPED_TRACE(::testing::Message() << c.name << (parallel ? " parallel" : " sequential")
                                                  << (inMemory ? " into memory" : " into the store"));
                bbTest::StderrCapture capture;
                Image out(c.run(image.get(), parallel, inMemory));
                const std::string err = capture.Text();
                EXPECT_FALSE(out);
                EXPECT_EQ(Occurrences(err, "Error:##err_read_temp_file##"), 1u) << err;
                EXPECT_EQ(StoreLeftovers(m_tmp).size(), entries);
            }
        }
    }
    // The other bands still read as they were.
    const BitmapBuffer& c = *image;
    const unsigned char* rows = c.Lock(128, 128);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(bbTest::FirstDifference(rows, band1.data(), band1.size()), -1);
    c.Unlock(rows);
}

TEST_F(BandFileDamage, AlteredBandBytesFailTheReadOrGiveAWholeBand)
{
    // Flip bytes inside the LZ4 block: either it no longer decompresses to
    // a whole band (both keys, null), or it decompresses to exactly a band
    // of other bytes. Either way nothing is read or written outside the
    // band (the address sanitizer build judges that) and the const lock
    // leaves the store open, so the other bands keep their content.
    const std::vector<uint8_t> band0 = Content(*image);
    std::fstream f(store + "/128", std::ios::in | std::ios::out | std::ios::binary);
    for (long at : {8L, 40L, 200L}) {
        f.seekp(at);
        f.put(char(0xFF));
    }
    f.close();
    bbTest::StderrCapture capture;
    const BitmapBuffer& c = *image;
    const unsigned char* rows = c.Lock(128, 128);
    const std::string err = capture.Text();
    if (!rows) {
        EXPECT_NE(err.find("Error:##err_no_memory##"), std::string::npos) << err;
        EXPECT_NE(err.find("Error:##err_read_temp_file##"), std::string::npos) << err;
    }
    c.Unlock(rows);
    const unsigned char* first = c.Lock(0, 128);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bbTest::FirstDifference(first, band0.data(), 128 * image->BytesPerRow()), -1);
    c.Unlock(first);
}

TEST_F(BandFileDamage, DeletedBandFileIsReportedNotReadAsZeros)
{
    const std::vector<uint8_t> expected = bbTest::RandomBytes(64 * 3 * 128, 21);
    fs::remove(store + "/0");
    bbTest::StderrCapture capture;
    const BitmapBuffer& c = *image;
    const unsigned char* rows = c.Lock(0, 1);
    const std::string err = capture.Text();
    if (rows) {
        // Whatever comes back must not pass zeros off as the written pixels.
        EXPECT_EQ(std::memcmp(rows, expected.data(), 64 * 3), 0) << "written rows read back as something else";
        c.Unlock(rows);
    } else {
        EXPECT_NE(err.find("Error:##err_read_temp_file##"), std::string::npos) << err;
    }
}

TEST_F(BandFileDamage, DeletedStoreDirectoryFailsAndDestroysCleanly)
{
    fs::remove_all(store);
    unsigned char* rows = image->Lock(10, 1);  // the held band 2 must be saved: no directory
    EXPECT_EQ(rows, nullptr);
    image.reset();
    EXPECT_FALSE(fs::exists(store));
}

// ------------------------------------------------------------ across file systems

TEST(AcrossFileSystems, HandOverMovedBetweenShmAndDiskAttachesWhole)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    bbTest::ShortPause();
    char diskPattern[] = "/var/tmp/bbrely_XXXXXX";
    char shmPattern[] = "/dev/shm/bbrely_XXXXXX";
    ASSERT_NE(::mkdtemp(diskPattern), nullptr);
    ASSERT_NE(::mkdtemp(shmPattern), nullptr);
    struct stat a, b;
    ASSERT_EQ(::stat(diskPattern, &a), 0);
    ASSERT_EQ(::stat(shmPattern, &b), 0);
    if (a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm and /var/tmp share a file system here";
    for (int direction = 0; direction < 2; ++direction) {
        const std::string from = direction ? shmPattern : diskPattern;
        const std::string to = direction ? diskPattern : shmPattern;
        ::setenv("TMP", from.c_str(), 1);
        Image image(RandomImage(50, 260, RGB, false, 31 + direction));
        const std::vector<uint8_t> expected = Content(*image);
        const char* name = image->Detach();
        ASSERT_NE(name, nullptr);
        image.reset();
        ::setenv("TMP", to.c_str(), 1);  // the receiver's store lies on the other file system
        BitmapBuffer target(1, 1, 3, RGB, 72, 0, nullptr, false);
        ASSERT_TRUE(target.Attach(name));
        EXPECT_TRUE(Content(target) == expected) << "direction " << direction;
        EXPECT_FALSE(fs::exists(name)) << "a complete copy removes its source";
        bbPlatform::FreeText(name);
    }
    fs::remove_all(diskPattern);
    fs::remove_all(shmPattern);
}

}  // namespace
