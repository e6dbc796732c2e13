// Crash safety: processes killed with SIGKILL while they save bands, hold
// the Lua lock or detach; the stale-store sweep afterwards; and how fast a
// cancel stops a long transformation.
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "bitmapbuffer/bitmapbuffer.h"
#include "bitmapbuffer/sweep.h"
#include "reliability_support.h"
#include "store/TmpFile.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"

namespace fs = std::filesystem;
using namespace bbRely;

namespace {

constexpr unsigned kBandWidth = 2000;  // RGB: 6000 bytes a row, 768 KB a band
constexpr size_t kBandBytes = size_t(BAND_ROWS) * kBandWidth * 3;

// The bytes of band generation g: the generation in the first 4 bytes,
// then a random stream of its own, so a band mixed from two saves or cut
// short can never pass for a whole one.
std::vector<uint8_t> Generation(uint32_t g)
{
    std::vector<uint8_t> band = bbTest::RandomBytes(kBandBytes, 1000 + g);
    std::memcpy(band.data(), &g, 4);
    return band;
}

// Starts a child that runs `body` after setting its pid for store names;
// the child writes one byte to `ready` when it has reached its loop.
pid_t StartChild(int ready, const std::function<void(int)>& body)
{
    fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        BitmapBuffer::SetPID(::getpid());
        bbTest::ShortPause();
        body(ready);
        ::_exit(0);
    }
    return pid;
}

void KillAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::vector<fs::path> StoresOf(const std::string& folder, pid_t pid)
{
    std::vector<fs::path> found;
    const std::string prefix = "krot_" + std::to_string(pid) + "_";
    for (auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(e.path());
    return found;
}

using KilledProcess = bbTest::TempFolderTest;

TEST_F(KilledProcess, KilledWhileSavingBandsLeavesOnlyWholeBands)
{
    // Each round kills a child at another moment of its save loop; every
    // band file it leaves must load as one whole generation.
    unsigned checked = 0, partFiles = 0;
    for (int round = 0; round < 12; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = StartChild(fds[1], [](int ready) {
            Image image(bbImage::NewImage(kBandWidth, 2 * BAND_ROWS, kBandWidth * 3, RGB, 72, 0, nullptr, false));
            for (uint32_t g = 0;; ++g) {
                const std::vector<uint8_t> bytes = Generation(g);
                const unsigned band = g % 2;  // alternate, so every lock saves the other band
                unsigned char* rows = image->Lock(band * BAND_ROWS, BAND_ROWS);
                std::memcpy(rows, bytes.data(), bytes.size());
                image->Unlock(rows);
                if (g == 3) {
                    char c = 1;
                    (void)!::write(ready, &c, 1);
                }
            }
        });
        ::close(fds[1]);
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ::close(fds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 7));
        KillAndReap(pid);

        const std::vector<fs::path> stores = StoresOf(m_tmp, pid);
        ASSERT_EQ(stores.size(), 1u) << "the dead child's store";
        for (auto& e : fs::directory_iterator(stores[0])) {
            const std::string name = e.path().filename().string();
            if (e.path().extension() == ".part") {
                ++partFiles;  // never read: no band has such a name
                continue;
            }
            ImageBlock block(kBandWidth * 3, unsigned(std::stoul(name)), stores[0].string());
            ASSERT_TRUE(block.Load()) << "band " << name << " of round " << round << " is damaged";
            uint32_t g;
            std::memcpy(&g, block.Data(), 4);
            const std::vector<uint8_t> expected = Generation(g);
            EXPECT_EQ(bbTest::FirstDifference(block.Data(), expected.data(), kBandBytes), -1)
                << "band " << name << " mixes generations (round " << round << ")";
            block.Disown();  // leave the file for the sweep
            ++checked;
        }
        // The sweep gives back what the dead child left.
        bbPlatform::SweepOptions options;
        options.folder = m_tmp;
        options.sharedMemory = false;
        const bbPlatform::SweepReport report = bbPlatform::SweepStaleStores(options);
        EXPECT_EQ(report.errors, 0u);
        EXPECT_FALSE(fs::exists(stores[0])) << "the sweep left " << stores[0];
    }
    std::cout << "[crash] " << checked << " band files checked whole after 12 kills, " << partFiles
              << " interrupted saves seen as .part files\n";
    EXPECT_GT(checked, 12u);
}

TEST_F(KilledProcess, KilledWhileDetachingLeavesNothingTheSweepCannotTake)
{
    for (int round = 0; round < 8; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = StartChild(fds[1], [](int ready) {
            for (uint32_t g = 0;; ++g) {
                Image image(bbImage::NewImage(kBandWidth, 3 * BAND_ROWS, kBandWidth * 3, RGB, 72, 0, nullptr, false));
                for (unsigned band = 0; band < 3; ++band) {
                    const std::vector<uint8_t> bytes = Generation(g + band);
                    unsigned char* rows = image->Lock(band * BAND_ROWS, BAND_ROWS);
                    std::memcpy(rows, bytes.data(), bytes.size());
                    image->Unlock(rows);
                }
                if (g == 0) {
                    char c = 1;
                    (void)!::write(ready, &c, 1);
                }
                const char* name = image->Detach();
                if (name) {
                    fs::remove_all(name);
                    bbPlatform::FreeText(name);
                }
            }
        });
        ::close(fds[1]);
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ::close(fds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + round * 9));
        KillAndReap(pid);

        bbPlatform::SweepOptions options;
        options.folder = m_tmp;
        options.sharedMemory = false;
        options.handovers = true;          // a hand-over whose maker died before naming it
        options.handoverMinAgeSeconds = 0;  // to anyone: old enough at once in this test
        const bbPlatform::SweepReport report = bbPlatform::SweepStaleStores(options);
        EXPECT_EQ(report.errors, 0u);
        EXPECT_TRUE(StoreLeftovers(m_tmp).empty()) << "round " << round << " left "
                                                   << ::testing::PrintToString(StoreLeftovers(m_tmp));
    }
}

// ------------------------------------------------------------ Lua lock

int g_calls = 0;
int CountCall(lua_State*)
{
    ++g_calls;
    return 0;
}

TEST_F(KilledProcess, KilledWhileHoldingTheLuaLockTheNextReportStillRuns)
{
    bbProgress::SetTakeOverPauseForTests(0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = StartChild(fds[1], [](int ready) {
        lock_for_Lua();
        char c = 1;
        (void)!::write(ready, &c, 1);
        for (;;)
            ::pause();
    });
    ::close(fds[1]);
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
    KillAndReap(pid);

    // End to end: a transformation with progress reports must get through
    // the lock the dead child held, and the host's CallBack must run.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "CountCall", CountCall);
    ASSERT_EQ(luaL_dostring(L, "function CallBack(text) CountCall() end"), LUA_OK);
    Image source(RandomImage(200, 300, RGB, false, 5));
    progress_callback record{L, "resize", 0, 0, 0, 100, true};
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::cerr << "the Lua lock of the dead child was never recovered\n";
            std::abort();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    BitmapBuffer* result =
        bbTransformations::CreateResized(source.get(), 150, 150, bbTransformations::rtBilinear, false, &record, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    watchdog.join();
    ASSERT_NE(result, nullptr);
    bbPlatform::ReleaseImage(result);
    EXPECT_GE(g_calls, 9) << "progress reports did not reach the host";
    std::cout << "[crash] Lua lock recovered from a killed holder; resize with reports took " << seconds << " s\n";
    // The lock is free again for the host.
    lock_for_Lua();
    lock_for_Lua_release();
    lua_close(L);
}

// ------------------------------------------------------------ cancel latency

struct CancelProbe {
    bbPlatform::HANDLE event = nullptr;
    progress_callback* record = nullptr;
    int calls = 0;
    int setAt = -1;  // local percentage at which the event was set
    std::chrono::steady_clock::time_point setTime;
};
CancelProbe g_probe;

// Called from the host's CallBack: sets the cancel event at the second report.
int SetCancel(lua_State*)
{
    if (++g_probe.calls == 2 && g_probe.setAt < 0) {
        g_probe.setAt = g_probe.record->last_reported;
        g_probe.setTime = std::chrono::steady_clock::now();
        bbPlatform::SetEvent(g_probe.event);
    }
    return 0;
}

struct LatencyCase {
    const char* name;
    int allowedPoints;  // local percentage points the call may go on after the set
    std::function<BitmapBuffer*(const BitmapBuffer*, progress_callback*)> run;
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class CancelLatency : public bbTest::TempFolderTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(CancelLatency, StopsAtTheNextPoll)
{
    const LatencyCase& c = GetParam();
    g_probe = CancelProbe();
    const std::string name = bbPlatform::CancelEventName(::getpid());
    g_probe.event = bbPlatform::CreateEventA(name.c_str());
    ASSERT_NE(g_probe.event, nullptr);
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "SetCancel", SetCancel);
    ASSERT_EQ(luaL_dostring(L, "function CallBack(text) SetCancel() end"), LUA_OK);
    Image source(RandomImage(700, 900, RGB, false, 9));
    progress_callback record{L, "work", 0, 0, 0, 100, true};
    g_probe.record = &record;

    BitmapBuffer* result = c.run(source.get(), &record);
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(result, nullptr) << "the cancel did not stop the call";
    if (result)
        bbPlatform::ReleaseImage(result);
    ASSERT_GE(g_probe.setAt, 0) << "the call never reported twice";
    const double ms = std::chrono::duration<double, std::milli>(end - g_probe.setTime).count();
    const int points = record.last_polled - g_probe.setAt;
    std::cout << "[cancel] " << c.name << ": stopped " << points << " local points after the set, " << ms
              << " ms later\n";
    EXPECT_FALSE(record.keep_going);
    EXPECT_LE(points, c.allowedPoints);
    bbPlatform::CloseHandle(g_probe.event);
    lua_close(L);
}

INSTANTIATE_TEST_SUITE_P(
    Transformations, CancelLatency,
    ::testing::Values(
        LatencyCase{"ResizeBilinear", 1,
                    [](const BitmapBuffer* s, progress_callback* p) {
                        return bbTransformations::CreateResized(s, 1400, 1800, bbTransformations::rtBilinear, true, p,
                                                                false);
                    }},
        LatencyCase{"ResizeNearest", 1,
                    [](const BitmapBuffer* s, progress_callback* p) {
                        return bbTransformations::CreateResized(s, 1400, 1800, bbTransformations::rtNearest, false, p,
                                                                false);
                    }},
        LatencyCase{"ReduceLanczos3", 1,
                    [](const BitmapBuffer* s, progress_callback* p) {
                        return bbTransformations::CreateReduced(s, 600, 800, bbTransformations::rdLanczos3, true, p,
                                                                false);
                    }},
        // Up-scaling polls after every second band of source rows: 2 x 128
        // of the 900 source rows are 28.4 local points.
        LatencyCase{"UpScale", int(2 * 100 * BAND_ROWS / 900 + 1),
                    [](const BitmapBuffer* s, progress_callback* p) {
                        return bbTransformations::CreateUpScale(s, 1400, 1800, p, false, false);
                    }},
        // Rotations and flips poll between tiles: tiles of 100 pixels make
        // 7 x 9 tiles of the 700 x 900 source, 1.6 local points each.
        LatencyCase{"Rotate90", 3,
                    [](const BitmapBuffer* s, progress_callback* p) {
                        bbGeometry::SetTileSizeForTests(100);
                        return bbTransformations::CreateRotated(s, 90, p);
                    }},
        LatencyCase{"FlipH", 3,
                    [](const BitmapBuffer* s, progress_callback* p) {
                        bbGeometry::SetTileSizeForTests(100);
                        return bbTransformations::CreateFlipH(s, p);
                    }},
        LatencyCase{"FlipV", 3,
                    [](const BitmapBuffer* s, progress_callback* p) {
                        bbGeometry::SetTileSizeForTests(100);
                        return bbTransformations::CreateFlipV(s, p);
                    }}),
    [](const ::testing::TestParamInfo<LatencyCase>& info) { return std::string(info.param.name); });

}  // namespace
