#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/names.h"
#include "platform/platform.h"
#include "testsupport.h"

using namespace bbPlatform;

TEST(TempFolder, TmpThenTmpdirThenSlashTmp)
{
    struct Case {
        const char* tmp;
        const char* tmpdir;
        const char* folder;
    } cases[] = {
        {"/a/b", "/c", "/a/b"},
        {"/a/b/", nullptr, "/a/b"},
        {nullptr, "/c/d", "/c/d"},
        {"", "/c/d", "/c/d"},
        {nullptr, nullptr, "/tmp"},
    };
    for (const Case& c : cases) {
        c.tmp ? setenv("TMP", c.tmp, 1) : unsetenv("TMP");
        c.tmpdir ? setenv("TMPDIR", c.tmpdir, 1) : unsetenv("TMPDIR");
        EXPECT_EQ(TempFolder(), c.folder) << (c.tmp ? c.tmp : "null");
        EXPECT_EQ(TempPath(), std::string(c.folder) + "/");
    }
}

class PlatformDirs : public bbTest::TempFolderTest {};

TEST_F(PlatformDirs, MakeTempDirectoryIsPrivateAndUnique)
{
    std::string a = MakeTempDirectory("krot_");
    std::string b = MakeTempDirectory("krot_");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(m_tmp + "/krot_", 0), 0u) << a;
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PlatformDirs, MissingTemporaryFolderFailsWithSystemText)
{
    setenv("TMP", (m_tmp + "/does/not/exist").c_str(), 1);
    EXPECT_EQ(MakeTempDirectory("krot_"), "");
    EXPECT_EQ(GetLastError(), ENOENT);
    EXPECT_EQ(SystemErrorText(), std::strerror(ENOENT));
}

TEST(Text, Utf8RoundTrip)
{
    const char* text = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80";
    std::wstring wide = Utf8ToWide(text);
    ASSERT_EQ(wide.size(), 9u);
    EXPECT_EQ(wide[2], L'\u00fc');
    EXPECT_EQ(wide[6], L'\u20ac');
    EXPECT_EQ(uint32_t(wide[8]), 0x1F600u);
    EXPECT_EQ(WideToUtf8(wide.c_str()), text);
    EXPECT_TRUE(Utf8ToWide(nullptr).empty());
    EXPECT_TRUE(Utf8ToWide("").empty());
}

TEST(Memory, BlocksAreZeroFilledAndTheHookFailsExactlyTheChosenOnes)
{
    auto* p = static_cast<unsigned char*>(GlobalAlloc(GMEM_ZEROINIT, 4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(GlobalFree(p), nullptr);

    // Skip two allocations, fail the next two, then succeed again.
    FailAllocations(2, 2);
    void* a = GlobalAlloc(GPTR, 16);
    void* b = HeapAlloc(16);
    void* c = GlobalAlloc(GPTR, 16);
    HeapBytes d = AllocBytes(16);
    void* e = HeapAlloc(16);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(AllocShared(8, true) != nullptr, true);
    GlobalFree(a);
    HeapFree(b);
    HeapFree(e);
}

// Other processes and older builds find these objects by name: each is
// spelled as it always was, and the composite names agree with their parts.
TEST(Names, EveryOnDiskAndSharedObjectNameIsSpelledAsBefore)
{
    struct Case {
        const char* name;
        const char* spelled;
    } cases[] = {
        {bbNames::kStorePrefix, "krot_"},
        {bbNames::kHandoverPrefix, "kro_file_"},
        {bbNames::kBandPartSuffix, ".part"},
        {bbNames::kDescriptionName, "definiotion"},
        {bbNames::kPreviewName, "preview.jpg"},
        {bbNames::kLuaLockName, ";ujr;axc;bie"},
        {bbNames::kLuaLockSemaphoreFile, "sem.;ujr;axc;bie"},
        {bbNames::kLuaLockHolderObject, "/;ujr;axc;bie.holder"},
        {bbNames::kLuaLockHolderFile, ";ujr;axc;bie.holder"},
        {bbNames::kEventObjectPrefix, "/bbevent."},
        {bbNames::kEventFilePrefix, "bbevent."},
        {bbNames::kCancelEventPrefix, "Local\\PIXLWORK_CANCELED_EVENT_"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.name, c.spelled);
    EXPECT_EQ(CancelEventName(42), "Local\\PIXLWORK_CANCELED_EVENT_42");
}
