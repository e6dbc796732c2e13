#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cpu.h"
#include "platform/names.h"
#include "platform/platform.h"
#include "platform/random.h"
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

TEST_F(PlatformDirs, PositionalWritesAndReadsFromSeveralThreadsLeaveTheFileWhole)
{
    // Four threads write interleaved 1000-byte pieces at their own offsets
    // of one descriptor; each piece reads back where it was put, and a
    // read past the end fails with EIO instead of giving fewer bytes.
    const std::string path = m_tmp + "/pieces";
    File file;
    ASSERT_TRUE(file.CreateNew(path));
    constexpr unsigned kPieces = 64, kBytes = 1000;
    std::vector<std::thread> writers;
    std::atomic<unsigned> failed{0};
    for (unsigned t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            std::vector<uint8_t> piece(kBytes);
            for (unsigned p = t; p < kPieces; p += 4) {
                std::fill(piece.begin(), piece.end(), uint8_t(p * 3 + 1));
                if (!file.WriteAllAt(piece.data(), kBytes, (unsigned long long)p * kBytes))
                    ++failed;
            }
        });
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(file.Size(), (long long)kPieces * kBytes);
    std::vector<uint8_t> back(kBytes);
    for (unsigned p : {0u, 1u, 37u, kPieces - 1}) {
        ASSERT_TRUE(file.ReadAllAt(back.data(), kBytes, (unsigned long long)p * kBytes)) << p;
        EXPECT_EQ(std::count(back.begin(), back.end(), uint8_t(p * 3 + 1)), long(kBytes)) << p;
    }
    EXPECT_FALSE(file.ReadAllAt(back.data(), kBytes, (unsigned long long)kPieces * kBytes - 10));
    EXPECT_EQ(GetLastError(), EIO);
    file.Close();
    EXPECT_FALSE(file.WriteAllAt(back.data(), 1, 0));
    EXPECT_EQ(GetLastError(), EBADF);
}

TEST_F(PlatformDirs, ScatteredReadsFillEveryPieceInOrderAndDiscardedRangesReadAsZero)
{
    // 5000 bytes read into 2501 pieces (more than one call takes: IOV_MAX
    // is 1024), some empty, of one and three bytes; then past the end.
    const std::string path = m_tmp + "/scattered";
    File file;
    ASSERT_TRUE(file.CreateNew(path));
    const std::vector<uint8_t> bytes = bbTest::RandomBytes(5000, 7);
    ASSERT_TRUE(file.WriteAllAt(bytes.data(), bytes.size(), 0));
    std::vector<uint8_t> back(bytes.size() - 100, 0);
    std::vector<struct iovec> pieces;
    for (size_t at = 0, i = 0; at < back.size(); ++i) {
        const size_t n = i % 5 == 4 ? 0 : std::min<size_t>(back.size() - at, i % 2 ? 3 : 1);
        pieces.push_back({back.data() + at, n});
        at += n;
    }
    ASSERT_GT(pieces.size(), 2000u);
    ASSERT_TRUE(file.ReadScatteredAt(pieces.data(), pieces.size(), 100));
    EXPECT_EQ(bbTest::FirstDifference(back.data(), bytes.data() + 100, back.size()), -1);
    struct iovec beyond = {back.data(), 200};
    EXPECT_FALSE(file.ReadScatteredAt(&beyond, 1, bytes.size() - 100));
    EXPECT_EQ(GetLastError(), EIO);
    // A hole punched in the middle: the size stays, the range reads zero,
    // the bytes around it stay.
    ASSERT_TRUE(file.Discard(4096, 512));
    EXPECT_EQ(file.Size(), (long long)bytes.size());
    std::vector<uint8_t> all(bytes.size());
    ASSERT_TRUE(file.ReadAllAt(all.data(), all.size(), 0));
    EXPECT_EQ(bbTest::FirstDifference(all.data(), bytes.data(), 4096), -1);
    EXPECT_EQ(std::count(all.begin() + 4096, all.begin() + 4608, uint8_t(0)), 512);
    EXPECT_EQ(bbTest::FirstDifference(all.data() + 4608, bytes.data() + 4608, all.size() - 4608), -1);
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

namespace {

long ResidentKiB()
{
    FILE* in = std::fopen("/proc/self/status", "r");
    if (!in)
        return -1;
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, in))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            value = std::atol(line + 6);
    std::fclose(in);
    return value;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

// Large blocks are the library's own mappings: a freed one is handed out
// again for a request a little larger (a band's LZ4 worst case or packed
// read after the band itself), zero-filled when asked; beyond the few the
// cache keeps, freed blocks go back to the system instead of staying
// resident in the C heap.
TEST(Memory, FreedLargeBlocksAreReusedAndThoseBeyondTheCacheLeaveTheProcess)
{
    if (kSanitized)
        GTEST_SKIP() << "sanitizer builds leave large blocks to the C heap";
    const size_t band = 2304000, bound = band + band / 255 + 20;
    auto* p = static_cast<unsigned char*>(HeapAlloc(band));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, band);
    HeapFree(p);
    auto* q = static_cast<unsigned char*>(GlobalAlloc(GPTR, bound));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q, p);
    size_t nonZero = 0;
    for (size_t i = 0; i < bound; ++i)
        nonZero += q[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    GlobalFree(q);

    // 48 blocks of 4 MiB, every page touched, then freed: at most the
    // cache's 128 MiB of them may stay resident.
    const size_t blockBytes = size_t(4) << 20;
    std::vector<void*> blocks;
    for (int i = 0; i < 48; ++i) {
        void* b = HeapAlloc(blockBytes);
        ASSERT_NE(b, nullptr);
        std::memset(b, 1, blockBytes);
        blocks.push_back(b);
    }
    const long held = ResidentKiB();
    for (void* b : blocks)
        HeapFree(b);
    const long after = ResidentKiB();
    ASSERT_GT(held, 0);
    EXPECT_GE(held - after, (192 - 128 - 8) * 1024L) << "held " << held << " KiB, after " << after << " KiB";
}

// A request the cache cannot serve (no block of its size, only ones more
// than twice as large) unmaps the smallest cached block at least as large
// as its own mapping before it maps one, so that such a block never stays
// beside the new one; smaller blocks stay for requests of their sizes. The
// cache never keeps more than its bounds.
TEST(Memory, ARequestTheCacheCannotServeUnmapsTheSmallestLargerCachedBlock)
{
    if (kSanitized)
        GTEST_SKIP() << "sanitizer builds leave large blocks to the C heap";
    constexpr size_t kMiB = size_t(1) << 20;
    // What a block of `bytes` maps: its header room, in 128 KiB steps.
    auto mapped = [](size_t bytes) { return (bytes + 64 + 128 * 1024 - 1) / (128 * 1024) * (128 * 1024); };
    // Frees blocks of the given sizes (every page touched), newest last.
    auto freeBlocks = [](const std::vector<size_t>& sizes) {
        std::vector<void*> blocks;
        for (size_t bytes : sizes) {
            void* b = HeapAlloc(bytes);
            ASSERT_NE(b, nullptr);
            std::memset(b, 7, bytes);
            blocks.push_back(b);
        }
        for (void* b : blocks)
            HeapFree(b);
    };
    struct Case {
        const char* what;
        std::vector<size_t> cached;  // freed before the request, oldest first
        size_t request;
        int gone;                    // the cached block that must be unmapped, or -1
        int taken;                   // the cached block that serves the request, or -1
    } cases[] = {
        {"one larger block", {kMiB, 16 * kMiB, kMiB}, 6 * kMiB, 1, -1},
        {"the smallest of the larger ones", {16 * kMiB, 8 * kMiB, kMiB}, 3 * kMiB + kMiB / 2, 1, -1},
        {"smaller blocks only", {kMiB, kMiB, kMiB}, 3 * kMiB, -1, -1},
        {"a block at most twice as large serves it", {kMiB, 4 * kMiB, 16 * kMiB}, 3 * kMiB, -1, 1},
    };
    const size_t most = CachedBlocks().mostBlocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Start from an empty cache: requests of the smallest mapped size
        // take or unmap one cached block each, and are held meanwhile.
        std::vector<void*> held;
        for (size_t i = 0; i < 2 * most + 2 && CachedBlocks().blocks > 0; ++i) {
            held.push_back(HeapAlloc(256 * 1024));
            ASSERT_NE(held.back(), nullptr);
        }
        ASSERT_EQ(CachedBlocks().blocks, 0u);

        freeBlocks(c.cached);
        const CachedBlocksForTests before = CachedBlocks();
        ASSERT_EQ(before.blocks, c.cached.size());
        void* p = HeapAlloc(c.request);
        ASSERT_NE(p, nullptr);
        const CachedBlocksForTests after = CachedBlocks();
        size_t expected = 0, left = 0;
        for (size_t i = 0; i < c.cached.size(); ++i)
            if (int(i) != c.gone && int(i) != c.taken) {
                expected += mapped(c.cached[i]);
                ++left;
            }
        EXPECT_EQ(after.bytes, expected) << "before " << before.bytes;
        EXPECT_EQ(after.blocks, left);
        HeapFree(p);
        for (void* h : held)
            HeapFree(h);
    }

    // Many frees: the cache keeps no more than its bounds, blocks (many
    // small ones) and bytes (fewer large ones).
    for (const std::vector<size_t>& many :
         {std::vector<size_t>(most + 4, kMiB), std::vector<size_t>(CachedBlocks().mostBytes / (4 * kMiB) + 8, 4 * kMiB)}) {
        freeBlocks(many);
        const CachedBlocksForTests cached = CachedBlocks();
        EXPECT_LE(cached.blocks, cached.mostBlocks);
        EXPECT_LE(cached.bytes, cached.mostBytes + cached.blocks * 64);
        EXPECT_GT(cached.blocks, 0u);
    }
}

// BB_NO_SIMD is read once per process, so each value is tried in a fresh
// process that sets it before the module's first answer.
TEST(CpuFeatures, NoSimdSwitchesEveryVectorKernelOffAndZeroOrEmptyLeavesThemOn)
{
    __builtin_cpu_init();
    const bool ssse3 = __builtin_cpu_supports("ssse3");
    const bool avx2 = __builtin_cpu_supports("avx2");
    struct Case {
        const char* value;  // null: unset
        bool off;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("BB_NO_SIMD", c.value, 1);
        else
            unsetenv("BB_NO_SIMD");
        // The child's exit code holds the three answers, one bit each.
        const int expected = c.off ? 0 : (1 | (ssse3 ? 2 : 0) | (avx2 ? 4 : 0));
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                const int got = (VectorKernels(CpuFeature::Sse2) ? 1 : 0) | (VectorKernels(CpuFeature::Ssse3) ? 2 : 0) |
                                (VectorKernels(CpuFeature::Avx2) ? 4 : 0);
                std::_Exit(got);
            },
            testing::ExitedWithCode(expected), "");
    }
    unsetenv("BB_NO_SIMD");
}

TEST(CpuFeatures, TheTestSwitchTurnsEveryKernelOffAndGivesTheChoiceBack)
{
    const bool before[] = {VectorKernels(CpuFeature::Sse2), VectorKernels(CpuFeature::Ssse3),
                           VectorKernels(CpuFeature::Avx2)};
    SetVectorKernelsForTests(false);
    EXPECT_FALSE(VectorKernels(CpuFeature::Sse2));
    EXPECT_FALSE(VectorKernels(CpuFeature::Ssse3));
    EXPECT_FALSE(VectorKernels(CpuFeature::Avx2));
    SetVectorKernelsForTests(true);
    EXPECT_EQ(VectorKernels(CpuFeature::Sse2), before[0]);
    EXPECT_EQ(VectorKernels(CpuFeature::Ssse3), before[1]);
    EXPECT_EQ(VectorKernels(CpuFeature::Avx2), before[2]);
}

// An explicit seed replaces the clock, and the draws are the C library's
// generator's top 15 bits from that seed.
TEST(RandomSource, AnExplicitSeedGivesTheCLibraryDrawsOfThatSeed)
{
    int bits = 0;
    for (unsigned long long m = RAND_MAX; m; m >>= 1)
        ++bits;
    const int shift = bits > 15 ? bits - 15 : 0;
    for (unsigned seed : {1u, 12345u, 4000000000u}) {
        std::srand(seed);
        std::vector<int> expected(64);
        for (int& v : expected)
            v = std::rand() >> shift;
        SetRandomSeed(seed);
        StartRandom();
        for (size_t i = 0; i < expected.size(); ++i) {
            const int got = Draw15();
            ASSERT_EQ(got, expected[i]) << "seed " << seed << ", draw " << i;
            ASSERT_LE(got, 32767);
        }
    }
    ClearRandomSeed();
    // Without a seed the clock's seconds seed it: one of the seconds around
    // the call.
    const unsigned before = ClockSeconds();
    StartRandom();
    const int first = Draw15();
    const unsigned after = ClockSeconds();
    bool matched = false;
    for (unsigned s = before; s <= after && !matched; ++s) {
        std::srand(s);
        matched = (std::rand() >> shift) == first;
    }
    EXPECT_TRUE(matched);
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
        {bbNames::kRotationTilesName, "tiles"},
        {bbNames::kLuaLockName, ";ujr;axc;bie"},
        {bbNames::kLuaLockSemaphorePrefix, "sem."},
        {bbNames::kLuaLockHolderSuffix, ".holder"},
        {bbNames::kLuaLockSemaphoreFile, "sem.;ujr;axc;bie"},
        {bbNames::kEventObjectPrefix, "/bbevent."},
        {bbNames::kEventFilePrefix, "bbevent."},
        {bbNames::kCancelEventPrefix, "Local\\PIXLWORK_CANCELED_EVENT_"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.name, c.spelled);
    EXPECT_EQ(CancelEventName(42), "Local\\PIXLWORK_CANCELED_EVENT_42");
    EXPECT_EQ(MachineLockName(), ";ujr;axc;bie_" + std::to_string(geteuid()));
}

namespace {

void WriteText(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

class WalkerTest : public bbTest::TempFolderTest {};

// The walker examines entries without following links, removes trees only
// while they are what was examined, and never reaches through a link.
TEST_F(WalkerTest, NeverFollowsALinkAndRemovesOnlyWhatWasExamined)
{
    const std::string keep = m_tmp + "/keep", tree = m_tmp + "/tree";
    ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
    WriteText(keep + "/k", "kept");
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    WriteText(tree + "/a", "abc");
    WriteText(tree + "/sub/b", "bbbbb");
    ASSERT_EQ(symlink(keep.c_str(), (tree + "/out").c_str()), 0);
    ASSERT_EQ(symlink(keep.c_str(), (m_tmp + "/link").c_str()), 0);
    ASSERT_EQ(symlink((keep + "/k").c_str(), (m_tmp + "/filelink").c_str()), 0);

    DirectoryWalker walker;
    ASSERT_TRUE(walker.Open(m_tmp));
    std::vector<std::string> names;
    while (const char* name = walker.Next())
        names.push_back(name);
    for (const char* expected : {"keep", "tree", "link", "filelink"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;

    struct Case {
        const char* name;
        EntryStatus::Type type;
    } cases[] = {{"tree", EntryStatus::Directory}, {"link", EntryStatus::Link}, {"filelink", EntryStatus::Link}};
    for (const Case& c : cases) {
        EntryStatus st;
        ASSERT_TRUE(walker.Status(c.name, st)) << c.name;
        EXPECT_EQ(st.type, c.type) << c.name;
        EXPECT_EQ(st.owner, EffectiveUserId()) << c.name;
    }
    EntryStatus missing;
    EXPECT_FALSE(walker.Status("none", missing));

    // Through a link nothing is read or removed.
    EntryStatus link;
    ASSERT_TRUE(walker.Status("filelink", link));
    char head[4];
    EXPECT_FALSE(walker.ReadHead("filelink", link, head, sizeof head));
    EntryStatus dirLink;
    ASSERT_TRUE(walker.Status("link", dirLink));
    unsigned long long bytes = 0;
    std::string failure;
    EXPECT_FALSE(walker.RemoveTree("link", dirLink, false, bytes, failure));
    EXPECT_TRUE(FileExists(keep + "/k"));

    // A dry run counts the regular files' bytes and removes nothing.
    EntryStatus st;
    ASSERT_TRUE(walker.Status("tree", st));
    EXPECT_TRUE(walker.RemoveTree("tree", st, true, bytes, failure)) << failure;
    EXPECT_EQ(bytes, 8u);
    EXPECT_TRUE(FileExists(tree + "/sub/b"));

    // A tree replaced after it was examined is left alone.
    ASSERT_EQ(rename(tree.c_str(), (m_tmp + "/old").c_str()), 0);
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    EXPECT_FALSE(walker.RemoveTree("tree", st, false, bytes, failure));
    EXPECT_EQ(failure, "changed while it was examined");
    EXPECT_TRUE(FileExists(tree));

    // The real removal takes the link inside, never what it leads to.
    EntryStatus old;
    ASSERT_TRUE(walker.Status("old", old));
    EXPECT_TRUE(walker.RemoveTree("old", old, false, bytes, failure)) << failure;
    EXPECT_FALSE(FileExists(m_tmp + "/old"));
    EXPECT_TRUE(FileExists(keep + "/k"));

    // Files and links go one at a time.
    EXPECT_TRUE(walker.RemoveEntry("filelink", failure)) << failure;
    EXPECT_TRUE(FileExists(keep + "/k"));
    EXPECT_FALSE(walker.RemoveEntry("filelink", failure));
    EXPECT_EQ(failure, ErrorText(ENOENT));
}

}  // namespace
