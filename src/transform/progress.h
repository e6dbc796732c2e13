// The progress step of the transformations, its pacing and the cancel poll.
//
// Transformations call ProgressStep (and nothing else of this header) once
// per unit of work with their local percentage, 0 to 100. Inside OpenMP
// loops the call must be made from one thread at a time (a critical section
// reserved for progress); the process-wide pacing state is guarded here as
// well, so transformations running at once on different host threads may
// share it.
#pragma once

#include <cstdint>

#include "bitmapbuffer/progress.h"

namespace bbProgress {

// One step of a transformation at local percentage `local`. Every 10 local
// points it polls the cancel event and reports the global percentage to the
// host; between reports it polls the cancel event once per new local
// percentage, and does nothing while the percentage stands still. Returns
// false (and stores false in record.keep_going) when a cancel was seen.
bool ProgressStep(progress_callback& record, int local);

// The local percentage of `done` steps out of `total`, as the steps report it.
inline int Percent(uint64_t done, uint64_t total) { return int(double(done) * 100.0 / double(total)); }

// Polls for a cancel, then reports `global` through CallLuaCallBack unless
// the process-wide pacing holds it back (the same percentage as the last
// report, less than 10 whole seconds ago). False only when a cancel was seen.
bool ReportProgress(lua_State* state, const char* caption, int global);

// Runs the progress chunk "coroutine.resume(coroutine.create(CallBack(...)))"
// for `text` in `state`, under the Lua lock. The text reaches CallBack as an
// escaped string literal, exactly as given. Compile and run-time errors are
// ignored; the Lua stack is left as it was found. False only when a cancel
// was seen while waiting for the lock: the chunk did not run.
bool CallLuaCallBack(lua_State* state, const char* text);

// The library's own wait for the Lua lock: as lock_for_Lua, but the cancel
// event is polled while the lock is held elsewhere. Canceled when a cancel
// was seen (and consumed): the lock is not taken and must not be released.
// Unlocked when the lock cannot be had (a line on standard error says why):
// the caller goes on without it and releases nothing either.
enum class LuaLock { Taken, Unlocked, Canceled };
LuaLock LockForLuaUnlessCanceled();

// True when this process's cancel event is set; resets it, so one setting
// of the event cancels exactly one poll.
bool Canceled();

#if defined(BB_TEST_HOOKS)
// Test builds only: forget the last reported percentage and its time, as at
// the start of the process.
void ResetPacingForTests();
// Test builds only: the clock the pacing reads, in microseconds of UTC time.
// Null restores the system clock.
using ClockForTests = int64_t (*)();
void SetClockForTests(ClockForTests clock);
// Test builds only: a pause of the Lua lock's waiter between finding the
// holder dead and claiming the lock, so that waiters meet at the claim.
void SetTakeOverPauseForTests(unsigned milliseconds);
#endif

}  // namespace bbProgress
