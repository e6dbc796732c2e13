// Detach and Attach: the hand-over directory and its description, the
// pixels that arrive, bad hand-overs, two processes, two file systems and
// the trace.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "image/handover_internal.h"
#include "image/image_internal.h"
#include "jpeg_probe.h"
#include "platform/platform.h"
#include "store/store_internal.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// 8-4-4-4-12 lowercase hexadecimal, version nibble 4, variant bits 1 0.
bool IsCanonicalUuid(const std::string& s)
{
    // 32 digits and 4 hyphens. Checking the length first also keeps the fixed indices below inside
    // the string.
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < 36; ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        // At the four hyphen places anything but '-' fails; elsewhere only 0-9 and a-f pass, so
        // upper case is refused.
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // Index 14 opens the third group and 19 the fourth. A digit whose top two bits are 1 0 is one
    // of 8, 9, a and b.
    return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// The text Detach returns, freed like a host frees it.
struct Name {
    // Stays null after a failed Detach, so a test can tell failure from an empty name; str() turns
    // both into "".
    const char* text = nullptr;
    explicit Name(const char* t) : text(t) {}
    ~Name() { bbPlatform::FreeText(text); }
    std::string str() const { return text ? text : ""; }
};

// Lists a directory by name. The iterator promises no order, so the names are sorted to be
// comparable with a literal list; as strings, "128" comes before "256" and digits before letters.
// A directory that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> Entries(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(directory, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Replaces the whole file, so a shortened vector gives a shorter file. The stream closes on
// return, which puts the bytes in place before the next Attach looks at them.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Common ground of the hand-over tests: helpers that write and compare rows through Lock and
// Unlock, and a ready-made hand-over. Directory names tell the two states apart: krot_ starts the
// name of a live store, kro_file_ that of a hand-over.
class HandoverTest : public bbTest::TempFolderTest {
protected:
    void SetUp() override
    {
        // The override replaces the base's SetUp, so it has to be called here or the base's own
        // preparation would not run.
        bbTest::TempFolderTest::SetUp();
        BitmapBuffer::SetPreviewResolution(100);
        // The direct path: every preview here is the image itself.
        BitmapBuffer::SetMinimumPreviewSize(100000);
    }

    // Writes rows [y, y+n) from `pixels` (the whole image's bytes).
    static void Put(BitmapBuffer& image, const std::vector<uint8_t>& pixels, unsigned y, unsigned n)
    {
        const size_t bpr = image.BytesPerRow();
        // Lock returns the address of row y itself, so only the source is offset. With 87 bytes
        // per row, Put(image, pixels, 130, 5) copies 435 bytes from offset 11310.
        unsigned char* rows = image.Lock(y, n);
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_NE(rows, nullptr);
        std::memcpy(rows, pixels.data() + y * bpr, n * bpr);
        image.Unlock(rows);
    }

    // Compares all rows of `image` with `expected`, naming the first
    // differing position.
    static void ExpectPixels(const BitmapBuffer& image, const std::vector<uint8_t>& expected)
    {
        const size_t bpr = image.BytesPerRow();
        // Both buffers are read for expected.size() bytes, so the sizes must agree before the
        // comparison starts.
        ASSERT_EQ(expected.size(), bpr * image.Height());
        const unsigned char* rows = image.Lock(0, image.Height());
        ASSERT_NE(rows, nullptr);
        const long long at = bbTest::FirstDifference(rows, expected.data(), expected.size());
        // -1 means no difference. The message is built only on failure: a difference at byte 200
        // with 87 bytes per row is reported as row 2, byte 26.
        EXPECT_EQ(at, -1) << "first difference at row " << at / (long long)bpr << ", byte "
                          << at % (long long)bpr;
        image.Unlock(rows);
    }

    // A hand-over made the ordinary way, for the refusal tests to spoil.
    std::string MakeHandover(unsigned width = 16, unsigned height = 300)
    {
        // The default 300 rows fill the band files 0 and 128 and leave 44 rows for 256. Tests that
        // spoil or remove "/128" rely on that height.
        BitmapBuffer image(width, height, width, Gray, 72, 0, nullptr, false);
        // Tests that compare the received pixels call RandomBytes again with the same size and the
        // seed 9.
        std::vector<uint8_t> pixels = bbTest::RandomBytes(size_t(width) * height, 9);
        Put(image, pixels, 0, height);
        Name name(image.Detach());
        // EXPECT, because ASSERT cannot be used in a function that returns a value. After a
        // failure the caller gets an empty string.
        EXPECT_NE(name.text, nullptr);
        return name.str();
    }

    // Live stores only: hand-overs start with kro_file_ and are left out. rfind with position 0
    // matches at the start or not at all, so it serves as a test for a prefix here and in the
    // checks below.
    std::vector<std::string> StoresInTemp() const
    {
        std::vector<std::string> stores;
        for (const std::string& e : TempEntries())
            if (e.rfind("krot_", 0) == 0)
                stores.push_back(e);
        return stores;
    }
};

}  // namespace

// Each new name is looked up among the earlier ones before it is added, so a repeat within the
// fifty shows as a count of 1.
TEST(HandoverNameTest, UuidIsVersion4Canonical)
{
    std::vector<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string uuid = bbHandover::NewUuid();
        EXPECT_TRUE(IsCanonicalUuid(uuid)) << uuid;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), uuid), 0) << uuid;
        seen.push_back(uuid);
    }
}

// Pins the description byte by byte, and through the vector comparison also its length of 24.
// Numbers are little-endian: 300 is 0x012C, stored as 2C 01. The fields start at offsets 0, 4, 8,
// 12, 16, 18 and 22, and the tests that spoil a description write to these offsets.
TEST_F(HandoverTest, DescriptionIsTheStoresRecord)
{
    BitmapBuffer image(300, 256, 900, RGB, 300, 0, nullptr, false);
    image.SetResolution(50);  // the store keeps the resolution it was made with
    Name name(image.Detach());
    ASSERT_NE(name.text, nullptr);
    const std::vector<uint8_t> bytes = bbTest::ReadWholeFile(name.str() + "/definiotion");
    const std::vector<uint8_t> expected = {
        1, 0, 0, 0,                  // version
        0x2C, 0x01, 0, 0,            // width 300
        0x00, 0x01, 0, 0,            // height 256
        0x84, 0x03, 0, 0,            // bytes per row 900
        24, 0,                       // bits per pixel
        3, 0, 0, 0,                  // RGB
        0x2C, 0x01,                  // 300 dpi
    };
    EXPECT_EQ(bytes, expected);
}

TEST_F(HandoverTest, NameAndBandFiles)
{
    // 256 rows are exactly two bands of 128, the edge where a third file could be made by mistake.
    BitmapBuffer image(16, 256, 16, Gray, 100, 0, nullptr, false);
    Name name(image.Detach());
    ASSERT_NE(name.text, nullptr);
    const std::string prefix = m_tmp + "/kro_file_";
    // This has to be an ASSERT: substr below throws when the name is shorter than the prefix.
    ASSERT_EQ(name.str().compare(0, prefix.size(), prefix), 0) << name.str();
    EXPECT_TRUE(IsCanonicalUuid(name.str().substr(prefix.size()))) << name.str();
    // The third band of a 256-row image holds no row and has no file.
    EXPECT_EQ(Entries(name.str()), (std::vector<std::string>{"0", "128", "definiotion", "preview.jpg"}));
    // The store's own directory is gone: it was moved.
    EXPECT_TRUE(StoresInTemp().empty());
    // A preview that was not written would read as no bytes and give ok false, so the ASSERT
    // covers its absence as well.
    const bbTest::JpegInfo preview = bbTest::ProbeJpeg(bbTest::ReadWholeFile(name.str() + "/preview.jpg"));
    ASSERT_TRUE(preview.ok);
    EXPECT_EQ(preview.width, 16u);
    EXPECT_EQ(preview.height, 256u);
}

// Sends images of several formats through Detach and Attach and compares every row on arrival.
// Only a few rows are written, so the comparison also shows what the untouched ones hold.
TEST_F(HandoverTest, PixelsArriveAndUnwrittenRowsAreWhite)
{
    struct Case {
        ImageFormat format;
        unsigned width, bpp;
        bool inMemory;
    } cases[] = {{Gray, 87, 1, false}, {RGB, 93, 3, false}, {RGBA, 31, 4, false}, {RGB, 93, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format << (c.inMemory ? " in memory" : " store"));
        // 301 rows put 45 into the third band. The row lengths come to 87, 279 and 124 bytes.
        const unsigned height = 301, bpr = c.width * c.bpp;
        BitmapBuffer image(c.width, height, bpr, c.format, 150, 0, nullptr, c.inMemory);
        std::vector<uint8_t> pixels = bbTest::RandomBytes(size_t(bpr) * height, 21);
        // The three writes touch each of the three bands: rows 0-9 in band 0, 130-134 in band 128,
        // and 300, the last row, in band 256.
        Put(image, pixels, 0, 10);
        Put(image, pixels, 130, 5);
        Put(image, pixels, 300, 1);
        // What arrives: the written rows, and white (store) or zero (memory) elsewhere.
        std::vector<uint8_t> expected(pixels.size(), c.inMemory ? 0x00 : 0xFF);
        for (auto [y, n] : {std::pair<unsigned, unsigned>{0, 10}, {130, 5}, {300, 1}})
            std::memcpy(expected.data() + y * bpr, pixels.data() + y * bpr, n * bpr);

        Name name(image.Detach());
        ASSERT_NE(name.text, nullptr);
        if (c.inMemory) {
            EXPECT_EQ(bbImage::BlockAddress(image), nullptr);  // its block is gone
        }

        // Its size, row length and resolution differ from those sent, so the values checked below
        // can only have come with the hand-over.
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        ASSERT_TRUE(receiver.Attach(name.text));
        EXPECT_EQ(receiver.Width(), c.width);
        EXPECT_EQ(receiver.Height(), height);
        EXPECT_EQ(receiver.BytesPerRow(), bpr);
        EXPECT_EQ(receiver.Format(), c.format);
        EXPECT_EQ(receiver.Resolution(), 150);
        EXPECT_FALSE(bbPlatform::FileExists(name.str()));  // moved under the receiver's own name
        ExpectPixels(receiver, expected);
    }
    // Every image is gone: no store, no hand-over is left.
    EXPECT_TRUE(TempEntries().empty());
}

// Detach gives the image's rows away, so a second call has nothing left to send. It must return
// null with a single plain report, whether the rows began in memory or in a store.
TEST_F(HandoverTest, SecondDetachFails)
{
    for (bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory);
        BitmapBuffer image(40, 40, 40, Gray, 100, 0, nullptr, inMemory);
        Name first(image.Detach());
        ASSERT_NE(first.text, nullptr);
        // Capturing starts after the first Detach, so the text compared below belongs to the
        // second one alone.
        bbTest::StderrCapture err;
        Name second(image.Detach());
        EXPECT_EQ(second.text, nullptr);
        EXPECT_EQ(err.Text(), "Error:##err_read_temp_file##\n");
        // Its rows are gone too, in either mode.
        EXPECT_EQ(image.Lock(0, 1), nullptr);
        std::error_code ec;
        // After Detach no image owns the directory, so the test deletes it itself.
        fs::remove_all(first.str(), ec);
    }
}

// The 24 bytes of the description have no room for colours, so the receiver keeps its own palette
// and count: 5 here, although the sender had 2. The palettes also differ in one colour each, which
// the memcmp would show.
TEST_F(HandoverTest, AttachKeepsTheReceiversPalette)
{
    kro_palette sent{}, kept{};
    sent.count = 2;
    sent.colors[1][0] = 200;
    kept.count = 5;
    kept.colors[1][2] = 99;
    BitmapBuffer image(10, 10, 10, RGB256, 100, 2, &sent, false);
    Name name(image.Detach());
    ASSERT_NE(name.text, nullptr);
    EXPECT_FALSE(bbPlatform::FileExists(name.str() + "/preview.jpg"));  // no preview for RGB256
    BitmapBuffer receiver(3, 3, 3, RGB256, 100, 5, &kept, false);
    ASSERT_TRUE(receiver.Attach(name.text));
    EXPECT_EQ(std::memcmp(&receiver.Palette(), &kept, sizeof kept), 0);
    EXPECT_EQ(receiver.ColorCount(), 5);
}

// An adopted hand-over is a directory of band files, so a receiver that held its pixels in one
// block has to drop the block and work on a store from then on.
TEST_F(HandoverTest, AttachSwitchesAnInMemoryImageToStoreMode)
{
    const std::string name = MakeHandover(16, 300);
    BitmapBuffer receiver(5, 5, 5, Gray, 100, 0, nullptr, true);
    ASSERT_TRUE(receiver.Attach(name.c_str()));
    EXPECT_FALSE(receiver.InMemory());
    EXPECT_EQ(bbImage::BlockAddress(receiver), nullptr);
    // The same size and seed as in MakeHandover, so these are the bytes that were sent.
    ExpectPixels(receiver, bbTest::RandomBytes(16 * 300, 9));
    // Writable again, as any store.
    unsigned char* rows = receiver.Lock(299, 1);
    ASSERT_NE(rows, nullptr);
    receiver.Unlock(rows);
}

// The inner block destroys the receiver before the last check. By then the adopted directory
// belongs to the receiver and has to go with it.
TEST_F(HandoverTest, AttachedStoreLeavesNothingBehind)
{
    {
        const std::string name = MakeHandover();
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        ASSERT_TRUE(receiver.Attach(name.c_str()));
        // The receiver's first store is closed; the adopted one has a name of its own.
        ASSERT_EQ(StoresInTemp().size(), 1u);
        EXPECT_FALSE(bbPlatform::FileExists(name));
    }
    EXPECT_TRUE(TempEntries().empty());
}

// Spoils a fresh hand-over in one way per case and expects Attach to refuse it without moving it.
// The byte offsets written here are those of the description's fields: version 0, height 8, bytes
// per row 12, bits per pixel 16, format 18.
TEST_F(HandoverTest, BadHandoversAreRefusedWhereTheyLie)
{
    struct Case {
        const char* what;
        void (*spoil)(const std::string& dir);
        // What standard error has to start with. Texts that end in a colon leave out the path that
        // follows; the one that ends in a newline shows that no detail was added.
        const char* report;
    } cases[] = {
        {"no description", [](const std::string& d) { fs::remove(d + "/definiotion"); },
         "Error:##err_read_temp_file## \"No such file or directory\""},
        {"version 2",
         [](const std::string& d) {
             auto b = bbTest::ReadWholeFile(d + "/definiotion");
             // The low byte of the version, turning 1 into 2.
             b[0] = 2;
             WriteBytes(d + "/definiotion", b);
         },
         "Error:##err_read_temp_file##\n"},
        {"truncated",
         [](const std::string& d) {
             auto b = bbTest::ReadWholeFile(d + "/definiotion");
             // One byte short of the full 24.
             b.resize(23);
             WriteBytes(d + "/definiotion", b);
         },
         "Error:##err_read_temp_file## \"truncated description\""},
        {"rows of no bytes",
         [](const std::string& d) {
             auto b = bbTest::ReadWholeFile(d + "/definiotion");
             // Offset 12 holds the bytes per row. The width stays 16, so the two contradict each
             // other.
             std::memset(b.data() + 12, 0, 4);
             WriteBytes(d + "/definiotion", b);
         },
         "Error:##err_read_temp_file## \"rows of 0 bytes for a width above 0\""},
        {"bands too large",
         [](const std::string& d) {
             auto b = bbTest::ReadWholeFile(d + "/definiotion");
             // 4294967295 bytes per row would make a band of 128 rows 549755813760 bytes long.
             std::memset(b.data() + 12, 0xFF, 4);
             WriteBytes(d + "/definiotion", b);
         },
         "Error:##err_read_temp_file## \"bands too large to be stored\""},
        {"unknown format",
         [](const std::string& d) {
             auto b = bbTest::ReadWholeFile(d + "/definiotion");
             // The low byte of the pixel format.
             b[18] = 11;
             WriteBytes(d + "/definiotion", b);
         },
         "Error:##err_read_temp_file## \"unknown pixel format\""},
        {"bits per pixel",
         [](const std::string& d) {
             auto b = bbTest::ReadWholeFile(d + "/definiotion");
             // 24 bits belong to RGB, while the format field still says Gray.
             b[16] = 24;
             WriteBytes(d + "/definiotion", b);
         },
         "Error:##err_read_temp_file## \"bits per pixel do not match the format\""},
        {"a height no band files back",
         [](const std::string& d) {
             auto b = bbTest::ReadWholeFile(d + "/definiotion");
             // Such a height calls for 33554432 band files, but the directory ends with 256; a
             // file 384 would already be needed.
             std::memset(b.data() + 8, 0xFF, 4);  // 4294967295 rows
             WriteBytes(d + "/definiotion", b);
         },
         "Error:##err_read_temp_file## \"missing band file: "},
        {"a band file missing", [](const std::string& d) { fs::remove(d + "/128"); },
         "Error:##err_read_temp_file## \"missing band file: "},
        {"owned by another user", [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
         "Error:##err_read_temp_file## \"owned by another user: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = MakeHandover();
        // An ASSERT that fails inside a spoiler leaves only the spoiler, and the case goes on with
        // what is there. The case with chown needs the right to give files away.
        c.spoil(name);
        // Taken after the spoiling, so the damage is part of what must stay unchanged.
        const std::vector<std::string> before = Entries(name);
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        bbTest::StderrCapture err;
        EXPECT_FALSE(receiver.Attach(name.c_str()));
        const std::string text = err.Text();
        EXPECT_EQ(text.rfind(c.report, 0), 0u) << text;
        // Nothing moved, nothing half-adopted.
        EXPECT_EQ(Entries(name), before);
        // An empty list says two things: the hand-over was not adopted, and the receiver's own
        // first store is gone as well.
        EXPECT_EQ(StoresInTemp(), std::vector<std::string>{});
        // A receiver in store mode has no rows left after this refusal, so a caller cannot go on
        // using its old pixels.
        EXPECT_EQ(receiver.Lock(0, 1), nullptr);
        std::error_code ec;
        fs::remove_all(name, ec);
    }
}

// Tries names that lead to nothing, to a plain file or to a link. The first two kinds reach the
// move and fail there; links and the null name are stopped before it.
TEST_F(HandoverTest, NamesThatAreNoHandoverAreRefused)
{
    const std::string file = m_tmp + "/plain";
    WriteBytes(file, {1, 2, 3});
    // The link points to a good hand-over, so its contents give no ground for refusal and only the
    // link itself can be the reason.
    const std::string real = MakeHandover();
    const std::vector<std::string> realEntries = Entries(real);
    const std::string link = m_tmp + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // The store's name goes on with a part made at run time, so the expected text stops at the
    // prefix.
    const std::string store = " To:" + m_tmp + "/krot_";
    struct Case {
        std::string name;
        // The rows with trailing slashes expect a name without them, which shows that Attach drops
        // the slashes before it checks, moves or reports.
        std::string report;  // what standard error starts with
    } cases[] = {
        {"", "Error:##err_read_temp_file## \"no hand-over name\""},
        // What cannot be moved is the move's failure, as for any rename.
        {file, "Error:##err_rename_file## \"TempFile From:" + file + store},
        {m_tmp + "/nothing", "Error:##err_rename_file## \"TempFile From:" + m_tmp + "/nothing" + store},
        {m_tmp + "/nothing/", "Error:##err_rename_file## \"TempFile From:" + m_tmp + "/nothing" + store},
        // A link is refused where it lies, with or without a trailing
        // slash (which would make a plain lstat follow it).
        {link, "Error:##err_read_temp_file## \"a symbolic link: " + link + "\""},
        {link + "/", "Error:##err_read_temp_file## \"a symbolic link: " + link + "\""},
        {link + "//", "Error:##err_read_temp_file## \"a symbolic link: " + link + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        bbTest::StderrCapture err;
        // The empty name stands for a null pointer here.
        EXPECT_FALSE(receiver.Attach(c.name.empty() ? nullptr : c.name.c_str()));
        const std::string text = err.Text();
        EXPECT_EQ(text.rfind(c.report, 0), 0u) << text;
        // One newline means one report: a refusal must not be followed by a second message from a
        // later step.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_TRUE(StoresInTemp().empty());
    }
    EXPECT_TRUE(bbPlatform::FileExists(file));
    EXPECT_TRUE(bbPlatform::IsOwnDirectory(real));
    EXPECT_EQ(Entries(real), realEntries);  // nothing behind the link was touched
}

TEST_F(HandoverTest, AHandoverReachedThroughALinkedFolderIsAdopted)
{
    // The folder holding the hand-over is the caller's to choose; only the
    // hand-over itself must not be a link.
    const std::string real = MakeHandover(16, 300);
    // This link leads to the folder the hand-over already lies in, so the same directory gets a
    // second path with a link in the middle instead of at its end.
    const std::string folderLink = m_tmp + "/folder";
    ASSERT_EQ(::symlink(m_tmp.c_str(), folderLink.c_str()), 0);
    // The last component with its leading slash, ready to be put behind the folder link.
    const std::string base = real.substr(real.rfind('/'));
    BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
    // The added slash combines both situations: a link on the way to the directory and a slash
    // after its name. Neither may count as a link at the end.
    ASSERT_TRUE(receiver.Attach((folderLink + base + "/").c_str()));
    EXPECT_FALSE(bbPlatform::FileExists(real));
    EXPECT_EQ(receiver.Height(), 300u);
    const unsigned char* rows = receiver.Lock(0, 300);
    EXPECT_NE(rows, nullptr);
    receiver.Unlock(rows);
}

// Attach checks a hand-over in place, moves it, then reads it again to adopt it. The test hook
// changes the description between the move and the adoption, which makes the second reading fail
// when the directory is already under its new name; Attach then has to undo the move.
TEST_F(HandoverTest, FailureAfterTheMoveMovesTheDirectoryBack)
{
    const std::string name = MakeHandover();
    const std::vector<std::string> before = Entries(name);
    // Between the check in place and the adoption the description turns bad.
    bbStore::SetAdoptHookForTests([](const std::string& moved) {
        std::vector<uint8_t> b = bbTest::ReadWholeFile(moved + "/definiotion");
        b[0] = 2;
        WriteBytes(moved + "/definiotion", b);
    });
    BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
    bbTest::StderrCapture err;
    EXPECT_FALSE(receiver.Attach(name.c_str()));
    // The hook is shared by the whole program. It is cleared directly after the Attach, before
    // anything can leave the test early, so that later tests do not run it.
    bbStore::SetAdoptHookForTests(nullptr);
    EXPECT_EQ(err.Text(), "Error:##err_read_temp_file##\n");
    // Compares the names of the entries; the description itself keeps the change the hook made.
    EXPECT_EQ(Entries(name), before);  // back where it was, whole
    EXPECT_TRUE(StoresInTemp().empty());
    EXPECT_EQ(receiver.Lock(0, 1), nullptr);
}

// Attach checks that the band files are there but not what they hold. A damaged band therefore
// passes the Attach and shows only when one of its rows is locked.
TEST_F(HandoverTest, DamagedBandFailsOnFirstAccess)
{
    const std::string name = MakeHandover(16, 300);
    WriteBytes(name + "/128", {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
    ASSERT_TRUE(receiver.Attach(name.c_str()));
    // Exactly the rows of band 0, so this lock does not need the damaged file.
    const unsigned char* top = receiver.Lock(0, 128);
    ASSERT_NE(top, nullptr);  // band 0 is sound
    receiver.Unlock(top);
    bbTest::StderrCapture err;
    EXPECT_EQ(receiver.Lock(128, 1), nullptr);
    const std::string text = err.Text();
    // Two messages are expected, one for the file that could not be read and one for the lock that
    // failed because of it. find leaves their order open.
    EXPECT_NE(text.find("##err_no_memory##"), std::string::npos) << text;
    EXPECT_NE(text.find("##err_read_temp_file##"), std::string::npos) << text;
}

// With TMP pointing to a folder that does not exist there is no place for a new store, so the
// Attach must fail before it moves the hand-over or gives up the receiver's pixels.
TEST_F(HandoverTest, AttachWithoutAStoreNameToMoveToFails)
{
    const std::string name = MakeHandover();
    const std::vector<std::string> before = Entries(name);
    // Set only after MakeHandover, which needs a working folder for its own store.
    setenv("TMP", (m_tmp + "/missing").c_str(), 1);
    // In memory on purpose: unlike a receiver in store mode, which loses its rows when a hand-over
    // is refused, this one must still have its block afterwards.
    BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, true);
    bbTest::StderrCapture err;
    EXPECT_FALSE(receiver.Attach(name.c_str()));
    EXPECT_EQ(err.Text(), "Error:##err_write_temp_file## \"No such file or directory\"\n");
    EXPECT_EQ(Entries(name), before);
    EXPECT_TRUE(receiver.InMemory());  // a refused in-memory receiver keeps its block
    EXPECT_NE(bbImage::BlockAddress(receiver), nullptr);
}

// The store is made in a good folder, then TMP is pointed at one that does not exist, so the
// rename to the hand-over's name is the step that fails.
TEST_F(HandoverTest, DetachThatCannotMoveFails)
{
    {
        BitmapBuffer image(16, 200, 16, Gray, 100, 0, nullptr, false);
        // Read before the Detach, since the report and the files left behind are checked against
        // this path.
        const std::string store = bbImage::Store(image).Path();
        setenv("TMP", (m_tmp + "/missing").c_str(), 1);
        bbTest::StderrCapture err;
        Name name(image.Detach());
        EXPECT_EQ(name.text, nullptr);
        const std::string text = err.Text();
        // The preview is read from the image's own rows and needs no
        // temporary copy, so the move's failure is all that is reported.
        EXPECT_EQ(text.rfind("Error:##err_rename_file## \"From:" + store + " To:" + m_tmp + "/missing/kro_file_", 0),
                  0u)
            << text;
        EXPECT_EQ(text.find("##err_write_temp_file##"), std::string::npos) << text;
        // The files stay in the old directory until the image is destroyed.
        EXPECT_TRUE(bbPlatform::FileExists(store + "/definiotion"));
        EXPECT_TRUE(bbPlatform::FileExists(store + "/0"));
    }
    // Checked after the inner block, because the image deletes its files only when it is
    // destroyed, failed Detach or not.
    EXPECT_TRUE(TempEntries().empty());
}

// Compares the complete list of messages, so an extra line fails the test as much as an absent
// one. Gray gets a preview and RGBA does not, which shows as a PreviewFile start without its done.
TEST_F(HandoverTest, TraceOfDetach)
{
    struct Case {
        ImageFormat format;
        bool preview;
    } cases[] = {{Gray, true}, {RGBA, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // 80 bytes are exactly 20 RGBA pixels. For Gray they are 60 more than needed, which is
        // allowed: rows may be longer than their pixels.
        BitmapBuffer image(20, 20, 80, c.format, 100, 0, nullptr, false);
        // Capturing starts after the image is built, so only the messages of Detach are in the
        // list.
        bbTest::LogCapture log;
        Name name(image.Detach());
        ASSERT_NE(name.text, nullptr);
        std::vector<std::string> lines;
        for (const auto& e : log.Events()) {
            EXPECT_EQ(e.level, 20000);
            EXPECT_EQ(e.file, "include/OutputStuff");
            lines.push_back(e.message);
        }
        std::vector<std::string> expected = {"@ BitmapBuffer::Detach start", "@ BitmapBuffer::PreviewFile start"};
        if (c.preview)
            expected.push_back("@ BitmapBuffer::PreviewFile done");
        expected.push_back("Temp file renamed to: \"" + name.str() + "\"");
        expected.push_back("@ BitmapBuffer::Detach done");
        EXPECT_EQ(lines, expected);

        // Removes the messages of Detach; the exact list below then also shows that building the
        // receiver logs nothing.
        log.Clear();
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        ASSERT_TRUE(receiver.Attach(name.text));
        lines.clear();
        for (const auto& e : log.Events())
            lines.push_back(e.message);
        EXPECT_EQ(lines, (std::vector<std::string>{"@ BitmapBuffer::Attach start", "@ BitmapBuffer::Attach done"}));
    }
}

// A child process fills and detaches an image and sends the name through a pipe; the parent
// attaches it. Only the name crosses between them, the pixels travel in the files.
TEST_F(HandoverTest, AcrossTwoProcesses)
{
    const unsigned width = 77, height = 333;
    // Made before the fork, so the child has its own copy of the same bytes and the parent can
    // compare with them.
    const std::vector<uint8_t> pixels = bbTest::RandomBytes(size_t(width) * 3 * height, 77);
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The sending process: fill a store, hand it over, print the name, end.
        close(pipeFd[0]);
        // Stays 1 unless the whole name was written. The child reports through its exit code,
        // because a failed assertion there would not reach the parent's test run.
        int status = 1;
        {
            // The fork copied the settings of the parent, so the child sets its own process id.
            BitmapBuffer::SetPID(getpid());
            BitmapBuffer image(width, height, width * 3, RGB, 200, 0, nullptr, false);
            unsigned char* rows = image.Lock(0, height);
            if (rows) {
                std::memcpy(rows, pixels.data(), pixels.size());
                image.Unlock(rows);
                const char* name = image.Detach();
                if (name && write(pipeFd[1], name, std::strlen(name)) == ssize_t(std::strlen(name)))
                    status = 0;
                bbPlatform::FreeText(name);
            }
        }
        close(pipeFd[1]);
        // _exit leaves out the handlers and the test clean-up inherited from the parent. It runs
        // no destructors either, which is why the image lives in an inner block that has ended by
        // now.
        _exit(status);
    }
    // The parent's copy of the write end must be closed first: read returns 0 only when no write
    // end is open, so the loop below would otherwise not end.
    close(pipeFd[1]);
    std::string name;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFd[0], buffer, sizeof buffer)) > 0;)
        name.append(buffer, size_t(n));
    close(pipeFd[0]);
    int status = -1;
    // Waiting for the child makes sure its image is already destroyed, so the Attach also shows
    // that the sender's destructor left the hand-over alone.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(name.empty());
    {
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        ASSERT_TRUE(receiver.Attach(name.c_str()));
        EXPECT_EQ(receiver.Format(), RGB);
        EXPECT_EQ(receiver.Resolution(), 200);
        ExpectPixels(receiver, pixels);
    }
    // The sender's image was destroyed after the hand-over without deleting
    // it; the receiver's destruction removed it.
    EXPECT_TRUE(TempEntries().empty());
}

// Switches TMP between /dev/shm and the test's folder, so that each move has to cross from one to
// the other, where a rename is not possible if they are different file systems. The tree has to be
// copied and the old one removed, once for Detach and once for Attach.
TEST_F(HandoverTest, AcrossTwoFileSystemsTheTreeIsCopied)
{
    char pattern[] = "/dev/shm/bbhandover_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string shm = pattern;
    const std::string disk = m_tmp;
    const unsigned width = 50, height = 260;
    const std::vector<uint8_t> pixels = bbTest::RandomBytes(size_t(width) * height, 5);
    {
        // The store is made on one file system, the hand-over lands on the other...
        setenv("TMP", shm.c_str(), 1);
        // The store is created under the TMP of this moment; the path is kept below, before TMP
        // changes.
        BitmapBuffer image(width, height, width, Gray, 100, 0, nullptr, false);
        Put(image, pixels, 0, height);
        const std::string store = bbImage::Store(image).Path();
        setenv("TMP", disk.c_str(), 1);
        bbTest::LogCapture log;
        Name name(image.Detach());
        ASSERT_NE(name.text, nullptr);
        std::vector<std::string> lines;
        for (const auto& e : log.Events())
            lines.push_back(e.message);
        const std::string fromTo = "From:" + store + " To:" + name.str();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[1], "_wrename falied " + fromTo);
        EXPECT_EQ(lines[2], "MoveFileExW falied " + fromTo + "trying _wrename again..");
        EXPECT_EQ(lines[3], "_wrename falied " + fromTo + "trying _wrename again..");
        // 260 rows leave four for the third band, so a short last band is copied as well.
        EXPECT_EQ(Entries(name.str()), (std::vector<std::string>{"0", "128", "256", "definiotion", "preview.jpg"}));
        EXPECT_FALSE(bbPlatform::FileExists(store));  // a move leaves nothing at the old place
        EXPECT_TRUE(Entries(shm).empty());

        // ...and back again for the attach.
        setenv("TMP", shm.c_str(), 1);
        // Both the receiver's first store and the one it adopts are made under the TMP just set,
        // on the other file system than the hand-over.
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        ASSERT_TRUE(receiver.Attach(name.text));
        EXPECT_FALSE(bbPlatform::FileExists(name.str()));
        ExpectPixels(receiver, pixels);
        // The adopted store bears a store's name on /dev/shm, so the second move crossed over too.
        EXPECT_EQ(bbImage::Store(receiver).Path().rfind(shm + "/krot_", 0), 0u);
    }
    // By now both images are destroyed: the receiver removed the store it adopted, and the sender
    // had nothing left to remove.
    EXPECT_TRUE(Entries(shm).empty());
    EXPECT_TRUE(Entries(disk).empty());
    std::error_code ec;
    // This folder lies outside m_tmp, so the test removes it itself.
    fs::remove_all(shm, ec);
}

// Calls MoveDirectory directly, with a target directory that already exists, and checks that it
// either moves every file or leaves both sides with the entries they had.
TEST_F(HandoverTest, MoveAcrossFileSystemsIsAllOrNothing)
{
    char pattern[] = "/dev/shm/bbmove_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string shm = pattern;
    struct Case {
        const char* what;
        void (*spoil)(const std::string& from, const std::string& to);
        bool moved;
    } cases[] = {
        {"every file copied", [](const std::string&, const std::string&) {}, true},
        // A clash is never overwritten: the copy fails and takes back what it made.
        {"a file already at the target", [](const std::string&, const std::string& to) { WriteBytes(to + "/1", {7}); },
         false},
        // Only files travel: a directory inside is not followed or copied.
        {"a directory inside", [](const std::string& from, const std::string&) { fs::create_directories(from + "/sub"); },
         false},
        {"a link inside",
         [](const std::string& from, const std::string&) { ASSERT_EQ(::symlink("/etc/passwd", (from + "/l").c_str()), 0); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = shm + "/tree", to = m_tmp + "/moved";
        fs::create_directories(from);
        ::chmod(from.c_str(), 0700);
        WriteBytes(from + "/0", {1, 2});
        WriteBytes(from + "/1", {3});
        fs::create_directories(to);
        // Runs when both directories are complete, so a case can disturb either the source or the
        // target.
        c.spoil(from, to);
        // Both lists are taken after the spoiling. In the clash case the target already holds "1",
        // and that file has to outlive the clean-up of the partial copy.
        const std::vector<std::string> sourceBefore = Entries(from), targetBefore = Entries(to);
        EXPECT_EQ(bbStore::MoveDirectory(from, to), c.moved);
        if (c.moved) {
            EXPECT_FALSE(bbPlatform::FileExists(from));
            EXPECT_EQ(bbTest::ReadWholeFile(to + "/0"), (std::vector<uint8_t>{1, 2}));
            EXPECT_EQ(bbTest::ReadWholeFile(to + "/1"), std::vector<uint8_t>{3});
        } else {
            EXPECT_EQ(Entries(from), sourceBefore);  // the source stays whole
            EXPECT_EQ(Entries(to), targetBefore);    // and the partial copy is gone
            // The names alone would not show a source file that was emptied, so its contents are
            // read as well.
            EXPECT_EQ(bbTest::ReadWholeFile(from + "/0"), (std::vector<uint8_t>{1, 2}));
        }
        std::error_code ec;
        // The next case uses the same two paths and must find them empty.
        fs::remove_all(from, ec);
        fs::remove_all(to, ec);
    }
    std::error_code ec;
    fs::remove_all(shm, ec);
}

// An image in memory needs a store before it can be handed over. When that store cannot be made,
// Detach has to fail before it lets go of the block, so the image is still usable with its 660
// bytes unchanged.
TEST_F(HandoverTest, InMemoryImageWhoseStoreCannotBeMadeStaysAsItWas)
{
    BitmapBuffer image(33, 20, 33, Gray, 100, 0, nullptr, true);
    const std::vector<uint8_t> pixels = bbTest::RandomBytes(33 * 20, 8);
    Put(image, pixels, 0, 20);
    // Set after the pixels are in, so that the Detach is the first step to need the folder.
    setenv("TMP", (m_tmp + "/missing").c_str(), 1);
    bbTest::StderrCapture err;
    Name name(image.Detach());
    EXPECT_EQ(name.text, nullptr);
    // The store that cannot be made says why, once.
    EXPECT_EQ(err.Text(), "Error:##err_write_temp_file## \"No such file or directory\"\n");
    // A successful Detach would have left a null block here; ExpectPixels then confirms the
    // contents.
    ASSERT_NE(bbImage::BlockAddress(image), nullptr);
    ExpectPixels(image, pixels);
}

// A hand-over is input from outside: nothing in it is followed or trusted
// as a file, and whatever is wrong is refused where it lies, before
// anything is moved. A named pipe must never make Attach block: the alarm
// ends a hanging run instead of letting it wait for ever.
TEST_F(HandoverTest, HostileHandoversAreRefusedWhereTheyLie)
{
    // A file beside the hand-over that links inside it point to. Its contents are compared before
    // and after, to show that nothing was written through a link.
    const std::string outside = m_tmp + "/outside";
    struct Case {
        const char* what;
        void (*spoil)(const std::string& dir, const std::string& outside);
        const char* reason;  // the report's detail: reason + ": " + entry
        const char* entry;   // within the hand-over; "" for the directory itself
    } cases[] = {
        {"description is a link",
         [](const std::string& d, const std::string& o) {
             // The true description is moved out and linked back, so reading through the link
             // would succeed. Only a check of the entry itself can refuse it.
             fs::rename(d + "/definiotion", o);
             ASSERT_EQ(::symlink(o.c_str(), (d + "/definiotion").c_str()), 0);
         },
         "a symbolic link", "/definiotion"},
        {"band is a link to another file",
         [](const std::string& d, const std::string& o) {
             // The copy holds a sound band, so here too the contents offer no reason for a
             // refusal.
             fs::copy_file(d + "/128", o);
             fs::remove(d + "/128");
             ASSERT_EQ(::symlink(o.c_str(), (d + "/128").c_str()), 0);
         },
         "a symbolic link", "/128"},
        {"preview is a link",
         [](const std::string& d, const std::string& o) {
             fs::rename(d + "/preview.jpg", o);
             ASSERT_EQ(::symlink(o.c_str(), (d + "/preview.jpg").c_str()), 0);
         },
         "a symbolic link", "/preview.jpg"},
        {"band is a named pipe",
         [](const std::string& d, const std::string&) {
             fs::remove(d + "/128");
             // Opening a pipe to read normally waits for a writer, and none ever comes here. Mode
             // 0600 and the test's own user leave the file's type as the one thing wrong.
             ASSERT_EQ(::mkfifo((d + "/128").c_str(), 0600), 0);
         },
         "not a regular file", "/128"},
        {"description is a named pipe",
         [](const std::string& d, const std::string&) {
             fs::remove(d + "/definiotion");
             ASSERT_EQ(::mkfifo((d + "/definiotion").c_str(), 0600), 0);
         },
         "not a regular file", "/definiotion"},
        {"band is a directory",
         [](const std::string& d, const std::string&) {
             // The name stays that of an expected band, so a check of names alone would let the
             // directory pass.
             fs::remove(d + "/0");
             fs::create_directory(d + "/0");
         },
         "not a regular file", "/0"},
        {"band with a second link",
         [](const std::string& d, const std::string& o) { fs::create_hard_link(d + "/128", o); },
         "a file with more than one link", "/128"},
        {"band of another user",
         [](const std::string& d, const std::string&) { ASSERT_EQ(::chown((d + "/256").c_str(), 65534, 65534), 0); },
         "owned by another user", "/256"},
        {"writable by others",
         [](const std::string& d, const std::string&) { ASSERT_EQ(::chmod(d.c_str(), 0777), 0); },
         "writable by other users", ""},
        {"writable by the group",
         [](const std::string& d, const std::string&) { ASSERT_EQ(::chmod(d.c_str(), 0770), 0); },
         "writable by other users", ""},
        {"a stray file", [](const std::string& d, const std::string&) { WriteBytes(d + "/stray", {1}); },
         "not an entry of a hand-over", "/stray"},
        {"a band past the image", [](const std::string& d, const std::string&) { WriteBytes(d + "/384", {1}); },
         "not an entry of a hand-over", "/384"},
        {"a band name with a leading zero",
         [](const std::string& d, const std::string&) { WriteBytes(d + "/0128", {1}); },
         "not an entry of a hand-over", "/0128"},
        {"an interrupted save", [](const std::string& d, const std::string&) { WriteBytes(d + "/0.part", {1}); },
         "not an entry of a hand-over", "/0.part"},
        {"rows shorter than the width",
         [](const std::string& d, const std::string&) {
             auto b = bbTest::ReadWholeFile(d + "/definiotion");
             // Lowers the bytes per row from 16 to 15.
             b[12] = 15;  // 16 grey pixels need 16 bytes
             WriteBytes(d + "/definiotion", b);
         },
         "rows too short for their width", nullptr},
        {"RGB rows of 10 bytes for 1000 pixels",
         [](const std::string& d, const std::string&) {
             auto b = bbTest::ReadWholeFile(d + "/definiotion");
             // 1000 RGB pixels need 3000 bytes and the rows claim 10. Bits per pixel and format
             // are changed together below, so that they agree and the row length is what gets
             // refused.
             bbStore::PutLE32(b.data() + 4, 1000);
             bbStore::PutLE32(b.data() + 12, 10);
             bbStore::PutLE16(b.data() + 16, 24);
             bbStore::PutLE32(b.data() + 18, uint32_t(RGB));
             WriteBytes(d + "/definiotion", b);
         },
         "rows too short for their width", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 300 rows have the band files 0, 128 and 256. A file 384 therefore lies past the
        // image, and 0128 is not how a band is spelled.
        const std::string name = MakeHandover();
        c.spoil(name, outside);
        struct stat dirBefore {};
        // lstat after the spoiling records the mode the case has set, such as 0777, for the
        // comparison after the Attach.
        ASSERT_EQ(::lstat(name.c_str(), &dirBefore), 0);
        const std::vector<std::string> before = Entries(name);
        // Empty in the cases that put nothing outside; the comparison below is then left out.
        const std::vector<uint8_t> outsideBefore =
            bbPlatform::FileExists(outside) ? bbTest::ReadWholeFile(outside) : std::vector<uint8_t>();
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        bbTest::StderrCapture err;
        ::alarm(20);
        EXPECT_FALSE(receiver.Attach(name.c_str()));
        ::alarm(0);
        const std::string text = err.Text();
        // Three forms: a null entry gives the reason alone, an empty one adds the directory's
        // path, any other adds the path of the file, as in "not a regular file: " followed by the
        // directory and /128.
        const std::string detail = c.entry ? std::string(c.reason) + ": " + name + c.entry : c.reason;
        // The whole text is compared, so exactly one report may appear.
        EXPECT_EQ(text, "Error:##err_read_temp_file## \"" + detail + "\"\n");
        // Nothing moved, nothing half-adopted, nothing changed or followed.
        EXPECT_EQ(Entries(name), before);
        struct stat dirAfter {};
        if (::lstat(name.c_str(), &dirAfter) == 0)
            EXPECT_EQ(dirAfter.st_mode, dirBefore.st_mode);  // refused, never chmod-ed
        else
            ADD_FAILURE() << "the hand-over was moved";
        EXPECT_TRUE(StoresInTemp().empty());
        if (!outsideBefore.empty()) {
            EXPECT_EQ(bbTest::ReadWholeFile(outside), outsideBefore);
        }
        EXPECT_EQ(receiver.Lock(0, 1), nullptr);
        std::error_code ec;
        fs::remove_all(name, ec);
        // Has to go before the next case, because copy_file and create_hard_link throw when their
        // target exists.
        fs::remove(outside, ec);
    }
}

// Files planted in a live store after the adoption are not followed
// either: a link in place of a band is a damaged band (the save goes
// around it), and a named pipe fails the lock instead of blocking it.
TEST_F(HandoverTest, FilesPlantedInALiveStoreAreNotFollowed)
{
    const std::string outside = m_tmp + "/outside";
    struct Case {
        const char* what;
        bool pipe;
    } cases[] = {{"a link to another file", false}, {"a named pipe", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, so both start from the same three bytes.
        WriteBytes(outside, {1, 2, 3});
        const std::string name = MakeHandover(16, 300);
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        ASSERT_TRUE(receiver.Attach(name.c_str()));
        const std::string store = bbImage::Store(receiver).Path();
        // The band is not in use yet, so its file can be replaced before the store first reads it.
        fs::remove(store + "/128");
        if (c.pipe)
            ASSERT_EQ(::mkfifo((store + "/128").c_str(), 0600), 0);
        else
            ASSERT_EQ(::symlink(outside.c_str(), (store + "/128").c_str()), 0);
        // The save of a band written now must not write through a link
        // planted as its ".part".
        ASSERT_EQ(::symlink(outside.c_str(), (store + "/0.part").c_str()), 0);
        // Changing a row of band 0 gives the store something to save, and that save has to deal
        // with the planted "0.part".
        unsigned char* top = receiver.Lock(0, 1);
        ASSERT_NE(top, nullptr);
        top[0] = 42;
        receiver.Unlock(top);
        // Asking for a row of another band makes the store write out band 0. as_const picks the
        // const Lock, so band 256 is only read.
        const unsigned char* sound = std::as_const(receiver).Lock(256, 1);  // saves band 0 on the way
        ASSERT_NE(sound, nullptr);
        receiver.Unlock(sound);
        struct stat st {};
        // lstat does not follow links, so a link left at the band's place would show as a link and
        // fail the next check.
        EXPECT_EQ(::lstat((store + "/0").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Unchanged bytes show that the save did not write through the ".part" link.
        EXPECT_EQ(bbTest::ReadWholeFile(outside), (std::vector<uint8_t>{1, 2, 3}));
        bbTest::StderrCapture err;
        ::alarm(20);
        EXPECT_EQ(receiver.Lock(128, 1), nullptr);
        ::alarm(0);
        const std::string text = err.Text();
        // Searched for anywhere in the text, since the failed lock may add a report of its own.
        EXPECT_NE(text.find("##err_read_temp_file## \"" + std::string(c.pipe ? "not a regular file" : "a symbolic link") +
                            ": " + store + "/128\""),
                  std::string::npos)
            << text;
        EXPECT_EQ(bbTest::ReadWholeFile(outside), (std::vector<uint8_t>{1, 2, 3}));
    }
}

// A caller still holds a pointer into the receiver's rows, so Attach must refuse before it touches
// anything. Unlike the refusals above, the receiver keeps its store and its rows, and the same
// hand-over can be attached after the Unlock.
TEST_F(HandoverTest, AttachWhileRowsAreLockedIsRefused)
{
    const std::string name = MakeHandover(40, 300);
    const std::vector<std::string> before = Entries(name);
    BitmapBuffer receiver(8, 4, 8, Gray, 1, 0, nullptr, false);
    unsigned char* rows = receiver.Lock(0, 4);
    ASSERT_NE(rows, nullptr);
    {
        bbTest::StderrCapture err;
        EXPECT_FALSE(receiver.Attach(name.c_str()));
        EXPECT_EQ(err.Text(), "Error:##err_read_temp_file## \"rows are locked\"\n");
    }
    EXPECT_EQ(Entries(name), before);
    EXPECT_EQ(receiver.Width(), 8u);  // the image stays as it was
    // Writes all 32 bytes through the pointer obtained before the refused Attach, which must still
    // be valid.
    std::memset(rows, 7, 4 * 8);
    receiver.Unlock(rows);
    const unsigned char* back = std::as_const(receiver).Lock(3, 1);
    ASSERT_NE(back, nullptr);
    // Byte 7 of row 3 is the last byte of the image, so it shows that the whole write was kept.
    EXPECT_EQ(back[7], 7);
    receiver.Unlock(back);
    EXPECT_TRUE(receiver.Attach(name.c_str()));  // once unlocked, adopted
    EXPECT_EQ(receiver.Width(), 40u);
}

// A copy across file systems that cannot take every file fails the move:
// the source stays whole where it was and only the partial copy goes.
TEST_F(HandoverTest, AnIncompleteCopyFailsAndLeavesTheSource)
{
    char pattern[] = "/dev/shm/bbcopy_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string shm = pattern, disk = m_tmp;
    struct Case {
        const char* what;
        bool detach;
    } cases[] = {{"Attach", false}, {"Detach", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("TMP", shm.c_str(), 1);
        BitmapBuffer image(16, 300, 16, Gray, 72, 0, nullptr, false);
        Put(image, bbTest::RandomBytes(16 * 300, 3), 0, 300);
        // Kept for the Detach case, which expects the files to be still at this path after the
        // failure.
        const std::string store = bbImage::Store(image).Path();
        setenv("TMP", disk.c_str(), 1);
        if (c.detach) {
            // Switched on directly before the call under test, so that no earlier copy meets the
            // failure.
            bbPlatform::FailStoreCopyForTests(2);
            bbTest::StderrCapture err;
            Name name(image.Detach());
            EXPECT_EQ(name.text, nullptr);
            const std::string text = err.Text();
            EXPECT_NE(text.find("Error:##err_rename_file## \"From:" + store + " To:" + disk + "/kro_file_"),
                      std::string::npos)
                << text;
            // No preview.jpg in the list: a failed Detach leaves just the files the store itself
            // had.
            EXPECT_EQ(Entries(store), (std::vector<std::string>{"0", "128", "256", "definiotion"}));
            EXPECT_TRUE(TempEntries().empty());  // the partial hand-over is gone
            continue;
        }
        // In the Attach case this first move across has to succeed; it puts the hand-over on the
        // disk.
        Name name(image.Detach());
        ASSERT_NE(name.text, nullptr);
        // The hand-over lies on the disk; the receiver's store on /dev/shm.
        setenv("TMP", shm.c_str(), 1);
        const std::vector<std::string> before = Entries(name.str());
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        // Set only now, after the Detach has made its own copy, so the failure falls on the move
        // in Attach.
        bbPlatform::FailStoreCopyForTests(2);
        bbTest::StderrCapture err;
        EXPECT_FALSE(receiver.Attach(name.text));
        const std::string text = err.Text();
        EXPECT_EQ(text.rfind("Error:##err_rename_file## \"TempFile From:" + name.str() + " To:" + shm + "/krot_", 0),
                  0u)
            << text;
        EXPECT_EQ(Entries(name.str()), before);
        // Three things are gone from here: the sender's store, which was moved out, the receiver's
        // first store and the partial copy.
        EXPECT_TRUE(Entries(shm).empty());
        // The refused hand-over still lies on the disk without an owner, and the Detach case
        // expects that folder to be empty.
        fs::remove_all(name.str());
    }
    // TMP must stop pointing to the folder before the folder is deleted.
    setenv("TMP", disk.c_str(), 1);
    std::error_code ec;
    fs::remove_all(shm, ec);
}
