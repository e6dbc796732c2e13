// The progress step, its process-wide pacing, the Lua progress chunk and the
// cancel poll.
#include "transform/progress.h"

#include <lauxlib.h>
#include <lua.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "diagnostics/OutputStuff.h"
#include "platform/platform.h"

namespace bbProgress {

namespace {

// The position the cancel notice carries in the host's log; hosts filter
// on it, so it stays fixed.
constexpr int kCanceledLogLine = 118;

// The chunk is built in a buffer of this size, NUL included.
constexpr size_t kChunkBuffer = 2000;

// The pacing of reports: one per process, shared by every record and
// thread. The mutex also keeps the decision, the Lua call and the update
// of one report together, so two threads never both repeat a standing
// percentage.
struct Pacing {
    std::mutex mutex;
    int32_t lastGlobal = -1;
    bool timeSet = false;
    int64_t lastTimeUs = 0;  // UTC, microseconds since the epoch
};
Pacing g_pacing;

int64_t SystemClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

#if defined(BB_TEST_HOOKS)
std::atomic<ClockForTests> g_clockForTests{nullptr};
#endif

int64_t NowUs()
{
#if defined(BB_TEST_HOOKS)
    if (ClockForTests clock = g_clockForTests.load())
        return clock();
#endif
    return SystemClockUs();
}

// range_begin + trunc((range_end - range_begin) * (local / 100)) in double
// precision. The difference is taken in double so that no host range can
// overflow it, and the sum is held inside 32 bits.
int32_t GlobalPercentage(const progress_callback& record, int local)
{
    double span = static_cast<double>(record.range_end) - static_cast<double>(record.range_begin);
    double offset = std::trunc(span * (static_cast<double>(local) / 100.0));
    double global = static_cast<double>(record.range_begin) + offset;
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    if (global < lo)
        global = lo;
    if (global > hi)
        global = hi;
    return static_cast<int32_t>(global);
}

// Writes a string into the chunk buffer the way a bounded append does:
// only what fits is copied and the buffer stays NUL-terminated, while
// `whole` counts the length the whole chunk would have had.
struct ChunkWriter {
    char* buffer;
    size_t whole = 0;

    void Put(char c)
    {
        if (whole < kChunkBuffer - 1)
            buffer[whole] = c;
        ++whole;
    }
    void Put(const char* s)
    {
        while (*s)
            Put(*s++);
    }
    // The text as the body of a single-quoted Lua string literal: quote
    // and backslash escaped, line ends and tabs by name, every other byte
    // outside printable ASCII as a three-digit decimal escape (three digits
    // always, so a following digit cannot join it). The literal then holds
    // exactly the text, and nothing in the text can end it.
    void PutEscaped(const char* s)
    {
        for (; *s; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            switch (c) {
            case '\'': Put("\\'"); break;
            case '\\': Put("\\\\"); break;
            case '\n': Put("\\n"); break;
            case '\r': Put("\\r"); break;
            case '\t': Put("\\t"); break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    Put(static_cast<char>(c));
                } else {
                    Put('\\');
                    Put(static_cast<char>('0' + c / 100));
                    Put(static_cast<char>('0' + c / 10 % 10));
                    Put(static_cast<char>('0' + c % 10));
                }
            }
        }
    }
};

}  // namespace

#if defined(BB_TEST_HOOKS)
void ResetPacingForTests()
{
    std::lock_guard<std::mutex> lock(g_pacing.mutex);
    g_pacing.lastGlobal = -1;
    g_pacing.timeSet = false;
    g_pacing.lastTimeUs = 0;
}

void SetClockForTests(ClockForTests clock) { g_clockForTests.store(clock); }
#endif

bool ProgressStep(progress_callback& record, int local)
{
    // Differences in 64 bits: the stored values come from the host and may
    // be anything.
    const int64_t a = local;
    if (a - record.last_reported >= 10) {
        record.last_reported = local;
        record.last_polled = local;
        bool go = ReportProgress(record.lua_state, record.caption, GlobalPercentage(record, local));
        record.keep_going = go;
        return go;
    }
    if (a - record.last_polled > 0) {
        record.last_polled = local;
        bool go = !Canceled();
        record.keep_going = go;
        return go;
    }
    return true;
}

bool ReportProgress(lua_State* state, const char* caption, int global)
{
    if (Canceled())
        return false;

    std::lock_guard<std::mutex> lock(g_pacing.mutex);
    const int64_t now = NowUs();
    if (!g_pacing.timeSet) {
        g_pacing.lastTimeUs = now;
        g_pacing.timeSet = true;
    }
    // A percentage that stands still is repeated once every 10 whole
    // seconds at most; a changed one always goes out.
    if (global == g_pacing.lastGlobal && (now - g_pacing.lastTimeUs) / 1000000 <= 9)
        return true;

    try {
        std::string text = caption ? caption : "";
        text += ":%";
        text += std::to_string(global);
        if (!CallLuaCallBack(state, text.c_str()))
            return false;  // canceled while waiting for the lock: nothing reported
    } catch (...) {
        // No memory for the text: this report is lost, the work goes on.
    }
    g_pacing.lastGlobal = global;
    g_pacing.lastTimeUs = NowUs();
    return true;
}

bool CallLuaCallBack(lua_State* state, const char* text)
{
    char buffer[kChunkBuffer] = {};
    ChunkWriter chunk{buffer};
    chunk.Put("coroutine.resume(coroutine.create(CallBack('");
    chunk.PutEscaped(text ? text : "");
    chunk.Put("')))");
    if (chunk.whole >= kChunkBuffer) {
        // The shortened chunk has lost the end of its literal and could
        // never compile, so Lua is not entered at all.
        ReportError("String too long", nullptr);
        return true;
    }
    if (!state)
        return true;  // a record without a Lua state: nothing to report to

    const LuaLock lock = LockForLuaUnlessCanceled();
    if (lock == LuaLock::Canceled)
        return false;
    const int top = lua_gettop(state);
    // Compile and run-time errors (a missing CallBack, say) are the host's
    // affair; the stack is put back as it was either way.
    if (luaL_loadstring(state, buffer) == LUA_OK)
        lua_pcallk(state, 0, LUA_MULTRET, 0, 0, nullptr);
    lua_settop(state, top);
    if (lock == LuaLock::Taken)
        lock_for_Lua_release();
    return true;
}

bool Canceled()
{
    try {
        const std::string name = bbPlatform::CancelEventName(bbPlatform::CurrentProcessId());
        bbPlatform::HANDLE event = bbPlatform::OpenEventA(name.c_str());
        if (!event)
            return false;
        if (bbPlatform::WaitForSingleObject(event, 0) != bbPlatform::WAIT_OBJECT_0) {
            bbPlatform::CloseHandle(event);
            return false;
        }
        // Test and reset in one step: when several threads poll at once,
        // one setting still cancels exactly one of them.
        const bool mine = bbPlatform::TestAndResetEvent(event);
        bbPlatform::CloseHandle(event);
        if (mine) {
            try {
                bbDiag::LogAt(bbDiag::kLevelDebug, "Canceled() :" + name, bbDiag::kOutputStuffFile,
                              kCanceledLogLine);
            } catch (...) {
                // The notice is lost; the cancel it tells of is not.
            }
        }
        return mine;
    } catch (...) {
        // No memory for the name: treated as no cancel, as a missing event is.
        return false;
    }
}

}  // namespace bbProgress
