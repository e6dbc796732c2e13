// The progress step a transformation makes for every row, against the two
// comparisons it is meant to cost, and the poll and the report beside it.
//
//   BM_StepStandingStill   ProgressStep at a local percentage that stands still
//   BM_TwoComparisons      the same two signed comparisons written inline
//   BM_PollNoEvent         Canceled() when the process has no cancel event
//   BM_PollUnsetEvent      Canceled() with the event there but not set
//   BM_ReportLua           CallLuaCallBack: chunk, lock, compile, run of a CallBack
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <unistd.h>

#include <cstdint>

#include <benchmark/benchmark.h>

#include "bitmapbuffer/platform.h"
#include "transform/progress.h"

namespace {

void BM_StepStandingStill(benchmark::State& state)
{
    progress_callback record{nullptr, "Bench", 50, 50, 0, 100, true};
    int local = 50;
    for (auto _ : state) {
        benchmark::DoNotOptimize(local);
        bool go = bbProgress::ProgressStep(record, local);
        benchmark::DoNotOptimize(go);
        if (!go) {
            state.SkipWithError("the step stopped");
            break;
        }
    }
    if (record.last_reported != 50 || record.last_polled != 50 || !record.keep_going)
        state.SkipWithError("the step changed the record");
}
BENCHMARK(BM_StepStandingStill);

__attribute__((noinline)) bool TwoComparisons(progress_callback& record, int local)
{
    const int64_t a = local;
    if (a - record.last_reported >= 10)
        return false;
    if (a - record.last_polled > 0)
        return false;
    return true;
}

void BM_TwoComparisons(benchmark::State& state)
{
    progress_callback record{nullptr, "Bench", 50, 50, 0, 100, true};
    int local = 50;
    for (auto _ : state) {
        benchmark::DoNotOptimize(local);
        bool go = TwoComparisons(record, local);
        benchmark::DoNotOptimize(go);
        if (!go) {
            state.SkipWithError("the reference stopped");
            break;
        }
    }
}
BENCHMARK(BM_TwoComparisons);

void BM_PollNoEvent(benchmark::State& state)
{
    for (auto _ : state) {
        bool canceled = bbProgress::Canceled();
        if (canceled) {
            state.SkipWithError("cancelled without an event");
            break;
        }
    }
}
BENCHMARK(BM_PollNoEvent);

void BM_PollUnsetEvent(benchmark::State& state)
{
    bbPlatform::HANDLE event = bbPlatform::CreateEventA(bbPlatform::CancelEventName(getpid()).c_str());
    if (!event) {
        state.SkipWithError("no event");
        return;
    }
    for (auto _ : state) {
        bool canceled = bbProgress::Canceled();
        if (canceled) {
            state.SkipWithError("cancelled by an unset event");
            break;
        }
    }
    if (bbPlatform::WaitForSingleObject(event, 0) != bbPlatform::WAIT_TIMEOUT)
        state.SkipWithError("the poll set the event");
    bbPlatform::CloseHandle(event);
}
BENCHMARK(BM_PollUnsetEvent);

void BM_ReportLua(benchmark::State& state)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_dostring(L, "calls = 0 function CallBack(text) calls = calls + 1 end");
    int64_t n = 0;
    for (auto _ : state) {
        bbProgress::CallLuaCallBack(L, "Resize:%40");
        ++n;
    }
    lua_getglobal(L, "calls");
    if (lua_tointeger(L, -1) != n)
        state.SkipWithError("CallBack was not called once per report");
    lua_close(L);
}
BENCHMARK(BM_ReportLua);

}  // namespace

BENCHMARK_MAIN();
