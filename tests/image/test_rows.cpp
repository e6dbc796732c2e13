// The transformations' row readers and writers against the row locks, and
// the band saves behind an Unlock.
#include <fcntl.h>
#include <lz4.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "store/TmpFile.h"
#include "store/helpers.h"
#include "testsupport.h"

namespace {

class RowsTest : public bbTest::TempFolderTest {};

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes rows [y, y + n) of `image` with random bytes through Lock/Unlock.
void Scribble(BitmapBuffer& image, unsigned y, unsigned n, uint32_t seed)
{
    unsigned char* rows = image.Lock(y, n);
    ASSERT_NE(rows, nullptr);
    const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(n) * image.BytesPerRow(), seed);
    std::memcpy(rows, bytes.data(), bytes.size());
    image.Unlock(rows);
}

// An image with written and never-written rows: whole bands (saved behind
// the Unlock in a store), runs inside bands, and last a few rows of one
// band, which a store keeps held and changed.
std::unique_ptr<BitmapBuffer> MixedImage(unsigned width, unsigned height, ImageFormat format, unsigned bpr,
                                         bool inMemory, uint32_t seed)
{
    kro_palette palette{};
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c)
            palette.colors[i][c] = uint8_t(i * (c + 3) + 11);
    auto image = std::make_unique<BitmapBuffer>(width, height, bpr, format, 72, format == RGB256 ? 256 : 0,
                                                &palette, inMemory);
    std::mt19937 random(seed);
    for (unsigned y = 0; y < height;) {
        const unsigned n = std::min(height - y, unsigned(random() % 300 + 1));
        if (random() % 3 != 0)
            Scribble(*image, y, n, seed + y);
        y += n;
    }
    // The held band: a few rows in the middle of the image, written last.
    if (height > 130)
        Scribble(*image, height / 2, 3, seed + 99);
    return image;
}

// The whole image as a lock of `view` gives it.
std::vector<uint8_t> Reference(const BitmapBuffer& image, bbImage::RowView view, size_t rowBytes)
{
    const unsigned char* rows = view == bbImage::RowView::Stored ? image.Lock(0, image.Height())
                                : view == bbImage::RowView::Gray ? image.LockGray(0, image.Height())
                                                                 : image.LockRGB(0, image.Height());
    EXPECT_NE(rows, nullptr);
    std::vector<uint8_t> out(rows, rows + rowBytes * image.Height());
    image.Unlock(rows);
    return out;
}

struct Shape {
    const char* what;
    unsigned width, height;
    ImageFormat format;
    unsigned bpr;
};

const Shape kShapes[] = {
    {"RGB, last band partial", 37, 700, RGB, 111},
    {"Gray, padded rows, whole last band", 50, 512, Gray, 53},
    {"RGB256", 33, 300, RGB256, 33},
    {"RGBA", 20, 260, RGBA, 80},
    {"BW", 70, 200, BW, 9},
    {"GrayAlpha, one band", 9, 90, GrayAlpha, 18},
};

}  // namespace

// Random runs of rows, in every view, read by several workers at once,
// are byte for byte what the locks give: in memory and in a store, with
// rows never written, a held changed band, bands being saved behind the
// fill and a last band that ends inside the image.
TEST_F(RowsTest, ReadersGiveWhatTheLocksGive)
{
    for (const Shape& shape : kShapes) {
        for (bool inMemory : {true, false}) {
            SCOPED_TRACE(std::string(shape.what) + (inMemory ? ", in memory" : ", store"));
            auto image = MixedImage(shape.width, shape.height, shape.format, shape.bpr, inMemory, 5);
            for (bbImage::RowView view : {bbImage::RowView::Stored, bbImage::RowView::Gray, bbImage::RowView::RGB}) {
                const unsigned workers = 4;
                bbImage::SourceRows source(*image, workers, view);
                const size_t rowBytes = source.RowBytes();
                const std::vector<uint8_t> expected = Reference(*image, view, rowBytes);
                std::atomic<int> mismatches{0};
                auto work = [&](unsigned w) {
                    bbImage::RowReader reader(source);
                    std::mt19937 random(w + 17);
                    for (int k = 0; k < 60; ++k) {
                        const unsigned y = random() % shape.height;
                        const unsigned n = std::min(shape.height - y, unsigned(random() % 260 + 1));
                        if (k % 5 == 0)
                            reader.Ahead(y, n);
                        const uint8_t* rows = reader.Rows(y, n);
                        if (!rows || std::memcmp(rows, expected.data() + y * rowBytes, n * rowBytes) != 0)
                            ++mismatches;
                    }
                };
                std::vector<std::thread> threads;
                for (unsigned w = 0; w < workers; ++w)
                    threads.emplace_back(work, w);
                for (std::thread& t : threads)
                    t.join();
                EXPECT_EQ(mismatches.load(), 0) << int(view);
                EXPECT_FALSE(source.Failed());
            }
        }
    }
}

// Rows inside one band are had without a copy; the band walk a kernel
// may take from RowsInBandAt stays inside bands.
TEST_F(RowsTest, RowsInsideOneBandAreServedFromTheBand)
{
    auto image = MixedImage(40, 400, Gray, 40, false, 9);
    bbImage::SourceRows source(*image, 1);
    EXPECT_EQ(source.RowsInBandAt(0), 128u);
    EXPECT_EQ(source.RowsInBandAt(130), 126u);
    EXPECT_EQ(source.RowsInBandAt(390), 10u);
    bbImage::RowReader reader(source);
    const uint8_t* a = reader.Rows(130, 5);
    const uint8_t* b = reader.Rows(131, 2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a + 40) << "the same band's bytes";
    auto memory = MixedImage(40, 400, Gray, 40, true, 9);
    bbImage::SourceRows inMemory(*memory, 1);
    EXPECT_EQ(inMemory.RowsInBandAt(130), 270u);
    bbImage::RowReader direct(inMemory);
    EXPECT_EQ(direct.Rows(130, 5), bbImage::BlockAddress(*memory) + 130 * 40);
}

namespace {

// One part a test writes: rows, how they are handed out, whether committed.
struct Part {
    unsigned y, n;
    bool read;    // Rows (the rows as they read) or RowsForOverwrite
    bool commit;
};

// The bytes a part leaves: a function of the row and byte, over what the
// rows held for a part that reads them.
void WritePart(uint8_t* rows, const Part& p, size_t bpr)
{
    for (unsigned r = 0; r < p.n; ++r)
        for (size_t i = 0; i < bpr; ++i) {
            uint8_t& b = rows[r * bpr + i];
            const uint8_t v = uint8_t((p.y + r) * 31 + i * 7 + 1);
            b = p.read ? uint8_t(b ^ v) : v;
        }
}

std::vector<Part> RandomParts(unsigned height, uint32_t seed, bool allCommitted)
{
    std::mt19937 random(seed);
    std::vector<Part> parts;
    for (unsigned y = 0; y < height;) {
        const unsigned n = std::min(height - y, unsigned(random() % 200 + 1));
        parts.push_back({y, n, random() % 2 == 0, allCommitted || random() % 6 != 0});
        y += n;
    }
    std::shuffle(parts.begin(), parts.end(), random);
    return parts;
}

}  // namespace

// Parts written through the writers by several workers at once, in any
// order, leave band files byte for byte those the same parts written with
// Lock/Unlock leave (parts never committed change nothing), and rows that
// read the same: on a fresh store, on one with rows written before (a held
// changed band, saved bands) and with a last band that ends inside it.
TEST_F(RowsTest, WritersLeaveTheBandFilesTheLocksLeave)
{
    struct Case {
        const char* what;
        unsigned width, height;
        bool before;  // rows written before the parts
        bool allCommitted;
    };
    const Case cases[] = {
        {"fresh, every part committed", 30, 1000, false, true},
        {"fresh, some parts dropped", 30, 1000, false, false},
        {"written before, some parts dropped", 17, 777, true, false},
        {"written before, every part committed", 64, 256, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned bpr = c.width * 3;
        auto viaWriters = std::make_unique<BitmapBuffer>(c.width, c.height, bpr, RGB, 72, 0, nullptr, false);
        auto viaLocks = std::make_unique<BitmapBuffer>(c.width, c.height, bpr, RGB, 72, 0, nullptr, false);
        if (c.before) {
            for (BitmapBuffer* image : {viaWriters.get(), viaLocks.get()}) {
                Scribble(*image, 0, 128, 1);
                Scribble(*image, 200, 40, 2);
                Scribble(*image, c.height - 5, 5, 3);
                Scribble(*image, 130, 2, 4);  // held and changed
            }
        }
        const std::vector<Part> parts = RandomParts(c.height, 7, c.allCommitted);
        {
            bbImage::ResultRows result(*viaWriters, 4);
            std::atomic<size_t> next{0};
            auto work = [&] {
                bbImage::RowWriter writer(result);
                for (size_t k; (k = next++) < parts.size();) {
                    const Part& p = parts[k];
                    uint8_t* rows = p.read ? writer.Rows(p.y, p.n) : writer.RowsForOverwrite(p.y, p.n);
                    ASSERT_NE(rows, nullptr);
                    WritePart(rows, p, bpr);
                    if (p.commit) {
                        EXPECT_TRUE(writer.Commit());
                    }
                }
            };
            std::vector<std::thread> threads;
            for (int w = 0; w < 4; ++w)
                threads.emplace_back(work);
            for (std::thread& t : threads)
                t.join();
            EXPECT_TRUE(result.Finish());
        }
        for (const Part& p : parts) {
            unsigned char* rows = bbImage::LockRows(*viaLocks, p.y, p.n);
            ASSERT_NE(rows, nullptr);
            WritePart(rows, p, bpr);
            if (p.commit)
                bbImage::UnlockRows(*viaLocks, rows);
            else
                bbImage::DiscardRows(*viaLocks, rows);
        }
        const std::vector<uint8_t> a = Reference(*viaWriters, bbImage::RowView::Stored, bpr);
        const std::vector<uint8_t> b = Reference(*viaLocks, bbImage::RowView::Stored, bpr);
        EXPECT_EQ(bbTest::FirstDifference(a.data(), b.data(), a.size()), -1);
        TmpFile& sa = bbImage::Store(*viaWriters);
        TmpFile& sb = bbImage::Store(*viaLocks);
        ASSERT_TRUE(sa.SaveCurrent());
        ASSERT_TRUE(sb.SaveCurrent());
        sa.WaitSaves();
        sb.WaitSaves();
        ASSERT_EQ(sa.BandCount(), sb.BandCount());
        for (size_t band = 0; band < sa.BandCount(); ++band) {
            const std::string name = "/" + std::to_string(band * 128);
            EXPECT_EQ(bbPlatform::FileExists(sa.Path() + name), bbPlatform::FileExists(sb.Path() + name)) << band;
            EXPECT_EQ(FileBytes(sa.Path() + name), FileBytes(sb.Path() + name)) << "band " << band;
        }
    }
}

// In memory the writers write the block itself: committed rows read as
// written, rows of a dropped part never written before still read zero,
// and the preview is stale afterwards.
TEST_F(RowsTest, InMemoryWritersWriteTheBlock)
{
    const unsigned width = 10, height = 300, bpr = 30;
    BitmapBuffer image(width, height, bpr, RGB, 72, 0, nullptr, true);
    Scribble(image, 100, 50, 3);
    const std::vector<uint8_t> before = Reference(image, bbImage::RowView::Stored, bpr);
    bbImage::ResultRows result(image, 1);
    bbImage::RowWriter writer(result);
    const Part kept{90, 20, true, true}, dropped{200, 10, false, false};
    uint8_t* rows = writer.Rows(kept.y, kept.n);
    ASSERT_EQ(rows, bbImage::BlockAddress(image) + kept.y * bpr);
    WritePart(rows, kept, bpr);
    EXPECT_TRUE(writer.Commit());
    rows = writer.RowsForOverwrite(dropped.y, dropped.n);
    ASSERT_NE(rows, nullptr);
    WritePart(rows, dropped, bpr);
    EXPECT_TRUE(result.Finish());
    std::vector<uint8_t> expected = before;
    WritePart(expected.data() + kept.y * bpr, kept, bpr);
    const std::vector<uint8_t> now = Reference(image, bbImage::RowView::Stored, bpr);
    EXPECT_EQ(bbTest::FirstDifference(now.data(), expected.data(), now.size()), -1);
    EXPECT_FALSE(bbImage::Core(image)->PreviewValid());
}

// A band file that cannot be read fails a reader with exactly what a const
// Lock of the same rows reports, once for the call; rows of the other
// bands, and rows of the band never written, still read.
TEST_F(RowsTest, DamagedBandFailsAReaderAsItFailsTheConstLock)
{
    struct Damage {
        const char* what;
        void (*apply)(const std::string& file);
    } damages[] = {
        {"truncated", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 9), 0); }},
        {"deleted", [](const std::string& f) { ASSERT_EQ(unlink(f.c_str()), 0); }},
        {"a link", [](const std::string& f) {
             ASSERT_EQ(unlink(f.c_str()), 0);
             ASSERT_EQ(symlink("/etc/passwd", f.c_str()), 0);
         }},
    };
    for (const Damage& d : damages) {
        for (bbImage::RowView view : {bbImage::RowView::Stored, bbImage::RowView::RGB}) {
            SCOPED_TRACE(d.what);
            BitmapBuffer image(16, 400, 48, RGB, 72, 0, nullptr, false);
            Scribble(image, 0, 100, 1);       // band 0: rows 100-127 never written
            Scribble(image, 128, 128, 2);     // band 1 whole
            Scribble(image, 300, 2, 3);       // band 2 held; bands 0 and 1 saved
            bbImage::Store(image).WaitSaves();
            d.apply(bbImage::Store(image).Path() + "/0");
            std::string lockText;
            {
                bbTest::StderrCapture err;
                const BitmapBuffer& c = image;
                const unsigned char* rows = view == bbImage::RowView::Stored ? c.Lock(5, 1) : c.LockRGB(5, 1);
                EXPECT_EQ(rows, nullptr);
                lockText = err.Text();
            }
            ASSERT_NE(lockText, "");
            bbTest::StderrCapture err;
            bbImage::SourceRows source(image, 2, view);
            bbImage::RowReader reader(source);
            reader.Ahead(0, 128);
            EXPECT_EQ(reader.Rows(5, 1), nullptr);
            EXPECT_EQ(reader.Rows(0, 200), nullptr);
            EXPECT_NE(reader.Rows(110, 10), nullptr) << "rows never written are not read";
            EXPECT_NE(reader.Rows(130, 100), nullptr);
            EXPECT_TRUE(source.Failed());
            EXPECT_EQ(err.Text(), lockText) << "once";
        }
    }
}

// A call reading an in-memory image in place holds its writers: a host's
// Unlock of other rows, or a growth of the image, ends only after the call
// let the image go, and the rows the call reads stay as they were.
TEST_F(RowsTest, WritersOfTheBlockWaitForInPlaceReaders)
{
    struct Case {
        const char* what;
        void (*write)(BitmapBuffer& image);
        unsigned height;  // afterwards
    };
    const Case cases[] = {
        {"Unlock",
         [](BitmapBuffer& image) {
             unsigned char* mine = image.Lock(200, 10);
             std::memset(mine, 0x5A, 80);
             image.Unlock(mine);
         },
         300},
        {"IncreaseInBottom", [](BitmapBuffer& image) { image.IncreaseInBottom(50); }, 350},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitmapBuffer image(8, 300, 8, Gray, 72, 0, nullptr, true);
        Scribble(image, 0, 300, 1);
        std::atomic<bool> written{false};
        std::thread host;
        {
            bbImage::SourceRows source(image, 1);
            bbImage::RowReader reader(source);
            const uint8_t* rows = reader.Rows(0, 100);
            ASSERT_NE(rows, nullptr);
            const std::vector<uint8_t> seen(rows, rows + 800);
            host = std::thread([&] {
                c.write(image);
                written = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(written.load());
            EXPECT_EQ(std::memcmp(reader.Rows(0, 100), seen.data(), 800), 0);
        }
        host.join();
        EXPECT_TRUE(written.load());
        EXPECT_EQ(image.Height(), c.height);
    }
}

// A host filling a store band by band: the bands are saved behind the
// Unlock, read back as written at once, and a hand-over made right after
// the last Unlock carries every band; a store destroyed right after its
// fill leaves nothing behind.
TEST_F(RowsTest, BandsSavedBehindTheFillReadBackAndTravel)
{
    const unsigned width = 200, height = 2000, bpr = 600;
    std::vector<uint8_t> content;
    std::string detached;
    {
        BitmapBuffer image(width, height, bpr, RGB, 72, 0, nullptr, false);
        for (unsigned y = 0; y < height; y += 128) {
            const unsigned n = std::min(128u, height - y);
            Scribble(image, y, n, y);
            // The band just handed over reads back whole at once.
            const unsigned char* back = static_cast<const BitmapBuffer&>(image).Lock(y, n);
            ASSERT_NE(back, nullptr);
            const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(n) * bpr, y);
            EXPECT_EQ(std::memcmp(back, bytes.data(), bytes.size()), 0) << y;
            image.Unlock(back);
        }
        content = Reference(image, bbImage::RowView::Stored, bpr);
        const char* name = image.Detach();
        ASSERT_NE(name, nullptr);
        detached = name;
        bbPlatform::FreeText(name);
    }
    BitmapBuffer adopted(1, 1, 3, RGB, 72, 0, nullptr, false);
    ASSERT_TRUE(adopted.Attach(detached.c_str()));
    const std::vector<uint8_t> back = Reference(adopted, bbImage::RowView::Stored, bpr);
    EXPECT_EQ(bbTest::FirstDifference(back.data(), content.data(), content.size()), -1);

    std::string path;
    {
        BitmapBuffer image(width, height, bpr, RGB, 72, 0, nullptr, false);
        path = bbImage::Store(image).Path();
        for (unsigned y = 0; y < height; y += 128)
            Scribble(image, y, std::min(128u, height - y), y);
    }
    EXPECT_FALSE(bbPlatform::FileExists(path));
}

// One Unlock that hands over more whole bands than the helpers may hold
// twice over: the bands beyond what the helpers take wait, on the host's
// thread after the Unlock let go of its locks, for the saves handed over
// only, not for each other (they once did, and the Unlock never ended).
// The saves are slowed down so that the helpers are busy when the bands
// come; the child has half a minute.
TEST_F(RowsTest, AnUnlockOfManyMoreWholeBandsThanHelpersEnds)
{
    const unsigned width = 256, bpr = 256, height = unsigned(3 * bbStore::HelperCount() + 2) * 128 + 50;
    const bbTest::ChildResult child = bbTest::RunInChild(
        [&]() -> int {
            bbStore::SetSaveDelayForTests(2000);
            BitmapBuffer image(width, height, bpr, Gray, 72, 0, nullptr, false);
            unsigned char* rows = image.Lock(0, height);
            if (!rows)
                return 10;
            const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(height) * bpr, 77);
            std::memcpy(rows, bytes.data(), bytes.size());
            image.Unlock(rows);
            bbStore::SetSaveDelayForTests(0);
            const std::vector<uint8_t> back = Reference(image, bbImage::RowView::Stored, bpr);
            return back == bytes ? 0 : 11;
        },
        30);
    EXPECT_TRUE(child.exited) << child.err;
    EXPECT_EQ(child.code, 0) << child.err;
}

// A temporary folder that cannot take even the first band of a fill (too
// full, or a file size limit below one band) is reported by the Unlock
// that hands that band over, before the host's next row operation: the
// store is closed when the Unlock returns, and the report is the write
// key with the system's text, once.
TEST_F(RowsTest, FolderThatCannotTakeTheFirstBandIsReportedByItsUnlock)
{
    struct Case {
        const char* what;
        bool tmpfs;  // a full tmpfs, or else a file size limit
        const char* text;
    };
    const Case cases[] = {
        {"full folder", true, "No space left on device"},
        {"file size limit", false, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tmpfs && geteuid() != 0)
            continue;  // a tmpfs needs root
        const std::string tmp = m_tmp + "/first-" + (c.tmpfs ? "full" : "limit");
        const bbTest::ChildResult child = bbTest::RunInChild(
            [&]() -> int {
                if (mkdir(tmp.c_str(), 0700) != 0)
                    _exit(77);
                if (c.tmpfs && !bbTest::MountPrivateTmpfs(tmp, "size=16k,mode=0700"))
                    _exit(77);
                if (!c.tmpfs) {
                    signal(SIGXFSZ, SIG_IGN);
                    rlimit limit{16384, 16384};
                    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                        _exit(77);
                }
                setenv("TMP", tmp.c_str(), 1);
                setenv("TMPDIR", tmp.c_str(), 1);
                // One band of random rows: 38400 bytes, which do not compress.
                const unsigned width = 100, height = 300, bpr = 300;
                BitmapBuffer image(width, height, bpr, RGB, 72, 0, nullptr, false);
                int code = 0;
                unsigned char* part = image.Lock(0, 128);
                if (!part)
                    _exit(16);
                const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(128) * bpr, 5);
                std::memcpy(part, bytes.data(), bytes.size());
                image.Unlock(part);
                if (bbImage::Store(image).IsOpen())
                    code |= 1;
                bbTest::LogCapture log;
                if (image.Lock(128, 1) != nullptr)
                    code |= 2;
                if (log.Events().size() != 1 || log.Events()[0].line != 252)
                    code |= 4;
                _exit(code);  // the log capture stays as it is, undestroyed
            },
            60);
        ASSERT_TRUE(child.exited);
        ASSERT_NE(child.code, 77) << "the folder could not be prepared";
        EXPECT_EQ(child.code, 0) << "1: store open after the Unlock, 2: the next Lock worked, 4: log, 16: no lock";
        EXPECT_EQ(child.err, std::string("Error:##err_write_temp_file## \"") + c.text + "\"\n");
    }
}

// Saves behind a fill or a result that cannot be written (a full disk) are
// reported once, with the write key and the system's text; the next row
// operation fails with the store closed, and a result's Finish says so.
TEST_F(RowsTest, FailedSaveBehindIsReportedOnceAndClosesTheStore)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a tmpfs needs root";
    for (bool result : {false, true}) {
        SCOPED_TRACE(result ? "a result's bands" : "a host's fill");
        const std::string tmp = m_tmp + (result ? "/full-result" : "/full-fill");
        const bbTest::ChildResult child = bbTest::RunInChild(
            [&]() -> int {
                if (mkdir(tmp.c_str(), 0700) != 0 || !bbTest::MountPrivateTmpfs(tmp, "size=64k,mode=0700"))
                    _exit(77);
                setenv("TMP", tmp.c_str(), 1);
                setenv("TMPDIR", tmp.c_str(), 1);
                // Random rows do not compress: two bands fill the disk.
                const unsigned width = 100, height = 3000, bpr = 300;
                BitmapBuffer image(width, height, bpr, RGB, 72, 0, nullptr, false);
                int code = 0;
                if (result) {
                    bbImage::ResultRows rows(image, 3);
                    std::atomic<unsigned> next{0};
                    auto work = [&] {
                        bbImage::RowWriter writer(rows);
                        for (unsigned y; (y = next.fetch_add(50)) < height;) {
                            const unsigned n = std::min(50u, height - y);
                            uint8_t* part = writer.RowsForOverwrite(y, n);
                            if (!part)
                                return;
                            const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(n) * bpr, y);
                            std::memcpy(part, bytes.data(), bytes.size());
                            writer.Commit();
                        }
                    };
                    std::thread a(work), b(work);
                    work();
                    a.join();
                    b.join();
                    if (rows.Finish())
                        code |= 1;
                } else {
                    for (unsigned y = 0; y < height; y += 128) {
                        unsigned char* part = image.Lock(y, std::min(128u, height - y));
                        if (!part)
                            break;
                        const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(128) * bpr, y);
                        std::memcpy(part, bytes.data(), size_t(std::min(128u, height - y)) * bpr);
                        image.Unlock(part);
                    }
                    bbImage::Store(image).WaitSaves();
                }
                bbTest::LogCapture log;
                if (image.Lock(0, 1) != nullptr)
                    code |= 2;
                if (bbImage::Store(image).IsOpen())
                    code |= 4;
                if (log.Events().size() != 1 || log.Events()[0].line != 252)
                    code |= 8;
                _exit(code);  // the log capture stays as it is, undestroyed
            },
            60);
        ASSERT_TRUE(child.exited);
        ASSERT_NE(child.code, 77) << "the tmpfs could not be mounted";
        EXPECT_EQ(child.code, 0) << "1: Finish true, 2: the next Lock worked, 4: store open, 8: log";
        EXPECT_EQ(child.err, "Error:##err_write_temp_file## \"No space left on device\"\n");
    }
}
