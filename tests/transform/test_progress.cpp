// The progress step: its pacing, the global percentage, the Lua chunk and
// its escaping, the over-long chunk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bitmapbuffer/platform.h"
#include "progress_test_support.h"
#include "testsupport.h"
#include "transform/progress.h"

namespace {

using bbProgress::ProgressStep;
using bbProgress::ReportProgress;
using bbTest::LuaHost;

int64_t g_fakeNowUs = 0;
int64_t FakeClock() { return g_fakeNowUs; }

// 2,000,000,000 s after the epoch: any UTC time will do, the pacing only
// looks at differences.
constexpr int64_t kStartUs = 2000000000LL * 1000000LL;

progress_callback Record(lua_State* state, const char* caption, int begin = 0, int end = 100)
{
    progress_callback r{};
    r.lua_state = state;
    r.caption = caption;
    r.last_reported = 0;
    r.last_polled = 0;
    r.range_begin = begin;
    r.range_end = end;
    r.keep_going = true;
    return r;
}

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bbTest::ShortPause();
        bbProgress::ResetPacingForTests();
        g_fakeNowUs = kStartUs;
        bbProgress::SetClockForTests(&FakeClock);
    }
    void TearDown() override { bbProgress::SetClockForTests(nullptr); }
};

// The cancel event of this process, made the way a host makes it.
class CancelEvent {
public:
    CancelEvent()
        : m_handle(bbPlatform::CreateEventA(bbPlatform::CancelEventName(getpid()).c_str()))
    {
        EXPECT_NE(m_handle, nullptr);
    }
    ~CancelEvent() { bbPlatform::CloseHandle(m_handle); }
    void Set() { bbPlatform::SetEvent(m_handle); }
    bool IsSet() { return bbPlatform::WaitForSingleObject(m_handle, 0) == bbPlatform::WAIT_OBJECT_0; }

private:
    bbPlatform::HANDLE m_handle;
};

TEST_F(ProgressTest, ReportsAtEveryTenLocalPointsOnly)
{
    LuaHost lua;
    progress_callback r = Record(lua.State(), "Rotate");
    for (int a = 1; a <= 100; ++a) {
        ASSERT_TRUE(ProgressStep(r, a)) << "local " << a;
        ASSERT_TRUE(r.keep_going);
        EXPECT_EQ(r.last_polled, a);
        EXPECT_EQ(r.last_reported, a / 10 * 10) << "local " << a;
    }
    std::vector<std::string> expected;
    for (int p = 10; p <= 100; p += 10)
        expected.push_back("Rotate:%" + std::to_string(p));
    EXPECT_EQ(lua.Seen(), expected);
}

// A set event is seen by the first poll at a new local percentage, whether
// that step reports or only polls; a step at a standing percentage does not
// look at the event at all.
TEST_F(ProgressTest, PollsAtEveryNewLocalPercentage)
{
    LuaHost lua;
    CancelEvent event;
    progress_callback r = Record(lua.State(), "Resize");
    for (int a = 1; a <= 100; ++a) {
        event.Set();
        ASSERT_FALSE(ProgressStep(r, a)) << "local " << a << " did not poll";
        EXPECT_FALSE(r.keep_going);
        EXPECT_FALSE(event.IsSet()) << "the poll at " << a << " left the event set";

        r.keep_going = true;
        event.Set();
        ASSERT_TRUE(ProgressStep(r, a)) << "local " << a << " polled twice";
        EXPECT_TRUE(r.keep_going);
        EXPECT_TRUE(event.IsSet());
    }
    // Reports were all cancelled before they reached Lua.
    EXPECT_TRUE(lua.Seen().empty());
}

TEST_F(ProgressTest, GlobalPercentageOfTheRange)
{
    struct Case {
        int begin, end, local;
        const char* text;
    };
    const Case cases[] = {
        {50, 75, 50, "Map:%62"},     // 62.5 truncated
        {0, 100, 100, "Map:%100"},
        {20, 40, 10, "Map:%22"},
        {0, 50, 99, "Map:%49"},      // 49.5 truncated
        {100, 0, 30, "Map:%70"},     // a falling range
        {-10, 10, 25, "Map:%-5"},    // negative with its minus sign
        {0, -7, 50, "Map:%-3"},      // -3.5 truncated toward zero
        {0, 3, 10, "Map:%0"},
    };
    for (const Case& c : cases) {
        bbProgress::ResetPacingForTests();
        LuaHost lua;
        progress_callback r = Record(lua.State(), "Map", c.begin, c.end);
        ASSERT_TRUE(ProgressStep(r, c.local));
        EXPECT_EQ(lua.Seen(), std::vector<std::string>{c.text})
            << c.begin << ".." << c.end << " at " << c.local;
    }
}

TEST_F(ProgressTest, LocalBelowTheStoredValuesNeitherReportsNorPolls)
{
    LuaHost lua;
    CancelEvent event;
    progress_callback r = Record(lua.State(), "Again");
    r.last_reported = 50;
    r.last_polled = 50;
    r.keep_going = false;  // untouched by steps that do nothing
    event.Set();
    for (int a : {0, 10, 30, 49, 50}) {
        EXPECT_TRUE(ProgressStep(r, a)) << "local " << a;
        EXPECT_FALSE(r.keep_going);
        EXPECT_EQ(r.last_reported, 50);
        EXPECT_EQ(r.last_polled, 50);
    }
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(lua.Seen().empty());

    // Past the stored values it polls again, and consumes the cancel.
    EXPECT_FALSE(ProgressStep(r, 51));
    EXPECT_EQ(r.last_polled, 51);
    EXPECT_EQ(r.last_reported, 50);
    EXPECT_FALSE(event.IsSet());
    r.keep_going = false;
    EXPECT_TRUE(ProgressStep(r, 60));  // 10 points on: a report
    EXPECT_TRUE(r.keep_going);
    EXPECT_EQ(lua.Seen(), std::vector<std::string>{"Again:%60"});
}

TEST_F(ProgressTest, StandingPercentageRepeatsOnlyAfterTenWholeSeconds)
{
    LuaHost lua;
    struct Step {
        int64_t atUs;  // since the start
        int global;
        bool reported;
    };
    const Step steps[] = {
        {0, 40, true},
        {1, 40, false},
        {9999999, 40, false},   // 9.999999 s: 9 whole seconds
        {10000000, 40, true},   // 10 s after the first report
        {10000001, 41, true},   // a changed percentage goes out at once
        {10000002, 40, true},
        {19999999, 40, false},  // 9.999997 s after the last report
        {20000002, 40, true},
        {20000002, 39, true},
    };
    size_t expectedCalls = 0;
    for (const Step& s : steps) {
        g_fakeNowUs = kStartUs + s.atUs;
        ASSERT_TRUE(ReportProgress(lua.State(), "Hold", s.global));
        if (s.reported)
            ++expectedCalls;
        std::vector<std::string> seen = lua.Seen();
        ASSERT_EQ(seen.size(), expectedCalls) << "at " << s.atUs << " us, " << s.global;
        if (s.reported) {
            EXPECT_EQ(seen.back(), "Hold:%" + std::to_string(s.global));
        }
    }
}

// The process starts with -1 as its last percentage and the time of the
// first attempt as the time of its last report, so a first -1 is held back
// like any standing percentage.
TEST_F(ProgressTest, FirstReportOfMinusOneIsPacedFromTheFirstAttempt)
{
    LuaHost lua;
    EXPECT_TRUE(ReportProgress(lua.State(), "Neg", -1));
    EXPECT_TRUE(lua.Seen().empty());
    g_fakeNowUs += 10000000;
    EXPECT_TRUE(ReportProgress(lua.State(), "Neg", -1));
    EXPECT_EQ(lua.Seen(), std::vector<std::string>{"Neg:%-1"});
}

// The pacing is one per process: a second record at the same global
// percentage is held back too.
TEST_F(ProgressTest, PacingIsSharedByAllRecords)
{
    LuaHost lua;
    progress_callback first = Record(lua.State(), "A", 0, 100);
    progress_callback second = Record(lua.State(), "B", 0, 100);
    EXPECT_TRUE(ProgressStep(first, 20));
    EXPECT_TRUE(ProgressStep(second, 20));
    EXPECT_EQ(lua.Seen(), std::vector<std::string>{"A:%20"});
}

TEST_F(ProgressTest, CaptionReachesCallBackUnchangedAndRunsNoCode)
{
    LuaHost lua;
    // Anything that runs outside CallBack leaves a mark.
    lua.Run("ran = false\n"
            "os.exit = function() ran = true end\n"
            "function Pwn() ran = true end");
    const std::string captions[] = {
        "it's",
        "back\\slash and \\' and \\\\'",
        "two\nlines\r\nand a tab\t",
        "x')) os.exit() --",
        "x')) Pwn() --",
        "'..Pwn()..'",
        "]] --[[ \" \"",
        std::string("\x01" "23 \x7f \xc3\xa9 \xff") + "9",  // a control byte before digits, UTF-8, 0xFF
        "",
    };
    for (const std::string& caption : captions) {
        bbProgress::ResetPacingForTests();
        lua.Run("seen = {}");
        progress_callback r = Record(lua.State(), caption.c_str());
        ASSERT_TRUE(ProgressStep(r, 10));
        EXPECT_EQ(lua.Seen(), std::vector<std::string>{caption + ":%10"}) << "caption " << caption;
        EXPECT_FALSE(lua.GlobalTrue("ran")) << "caption " << caption << " ran code";
    }
}

// The chunk as the Part of the host sees it: what CallBack returns is made
// a coroutine and started once.
TEST_F(ProgressTest, CallBackResultIsStartedAsACoroutine)
{
    LuaHost lua;
    lua.Run("started = 0\n"
            "function CallBack(text) seen[#seen + 1] = text\n"
            "  return function() started = started + 1; coroutine.yield(); started = 100 end\n"
            "end");
    bbProgress::CallLuaCallBack(lua.State(), "Go:%30");
    EXPECT_EQ(lua.Seen(), std::vector<std::string>{"Go:%30"});
    lua_getglobal(lua.State(), "started");
    EXPECT_EQ(lua_tointeger(lua.State(), -1), 1);  // resumed once, up to its yield
    lua_pop(lua.State(), 1);
}

TEST_F(ProgressTest, LuaErrorsAreIgnoredAndTheStackIsLeftAsFound)
{
    const char* hosts[] = {
        "CallBack = nil",                                      // no CallBack: a run-time error
        "function CallBack(text) error('host fails') end",     // CallBack raises
        "function CallBack(text) return 1, 2, 3 end",          // results of its own
    };
    for (const char* host : hosts) {
        LuaHost lua;
        lua.Run(host);
        lua_State* L = lua.State();
        lua_pushinteger(L, 7);
        lua_pushstring(L, "kept");
        bbProgress::ResetPacingForTests();
        progress_callback r = Record(L, "Err");
        EXPECT_TRUE(ProgressStep(r, 10)) << host;
        ASSERT_EQ(lua_gettop(L), 2) << host;
        EXPECT_EQ(lua_tointeger(L, 1), 7);
        EXPECT_STREQ(lua_tostring(L, 2), "kept");
    }
}

TEST_F(ProgressTest, NullLuaStateReportsNothingAndGoesOn)
{
    progress_callback r = Record(nullptr, "NoLua");
    for (int a = 1; a <= 100; ++a)
        ASSERT_TRUE(ProgressStep(r, a));
    EXPECT_EQ(r.last_reported, 100);
}

// "coroutine.resume(coroutine.create(CallBack('" is 44 characters and
// "')))" 4; the chunk with its NUL must fit the 2,000-byte buffer, so the
// escaped text may be 1,951 characters at most. The text is the caption and
// ":%10".
TEST_F(ProgressTest, ChunkOfTwoThousandCharactersIsTooLong)
{
    struct Case {
        std::string caption;
        bool fits;
    };
    const Case cases[] = {
        {std::string(1947, 'a'), true},                    // chunk of 1,999
        {std::string(1948, 'a'), false},                   // chunk of 2,000
        {std::string(5000, 'a'), false},
        {std::string(973, '\'') + "a", true},              // escaped: 1,947
        {std::string(974, '\''), false},                   // escaped: 1,948, raw would fit
        {std::string(486, '\x01') + "abc", true},          // \001 each: 1,944 + 3
        {std::string(487, '\x01'), false},                 // 1,948
    };
    for (const Case& c : cases) {
        LuaHost lua;
        bbProgress::ResetPacingForTests();
        progress_callback r = Record(lua.State(), c.caption.c_str());
        bbTest::StderrCapture err;
        EXPECT_TRUE(ProgressStep(r, 10)) << c.caption.size();
        EXPECT_TRUE(r.keep_going);
        std::string text = err.Text();
        if (c.fits) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(lua.Seen(), std::vector<std::string>{c.caption + ":%10"}) << c.caption.size();
        } else {
            EXPECT_EQ(text, "Error:String too long\n") << c.caption.size();
            EXPECT_TRUE(lua.Seen().empty()) << c.caption.size();
        }
    }
}

// A pending cancel wins over a too-long caption: the step stops and nothing
// is reported.
TEST_F(ProgressTest, TooLongCaptionWithPendingCancelStops)
{
    LuaHost lua;
    CancelEvent event;
    event.Set();
    std::string caption(3000, 'z');
    progress_callback r = Record(lua.State(), caption.c_str());
    bbTest::StderrCapture err;
    EXPECT_FALSE(ProgressStep(r, 10));
    EXPECT_EQ(err.Text(), "");
    EXPECT_TRUE(lua.Seen().empty());
}

// Transformations on different host threads share the pacing; each sees
// its own reports arrive in order and none is lost or doubled.
TEST_F(ProgressTest, ConcurrentRecordsOnHostThreads)
{
    LuaHost lua;
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&lua, t] {
            // Distinct ranges, so no two reports share a global percentage.
            progress_callback r = Record(lua.State(), "T", 1000 * (t + 1), 1000 * (t + 1) + 100);
            for (int a = 1; a <= 100; ++a)
                ProgressStep(r, a);
        });
    }
    for (auto& th : threads)
        th.join();
    std::vector<std::string> seen = lua.Seen();
    ASSERT_EQ(seen.size(), size_t(kThreads * 10));
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> mine;
        const std::string prefix = "T:%" + std::to_string(t + 1);
        for (const std::string& s : seen)
            if (s.size() == prefix.size() + 3 && s.compare(0, prefix.size(), prefix) == 0)
                mine.push_back(s);
        std::vector<std::string> expected;
        for (int p = 10; p <= 100; p += 10)
            expected.push_back("T:%" + std::to_string(1000 * (t + 1) + p));
        EXPECT_EQ(mine, expected) << "thread " << t;
    }
}

}  // namespace
