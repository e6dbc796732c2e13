// Test hooks of the stale-store sweep (test builds only).
#pragma once

#if defined(BB_TEST_HOOKS)
#include <functional>

namespace bbPlatform {

// Replaces how the sweep learns when a process started (seconds since the
// epoch; -1 for a process that does not run) and what time it is now, so
// tests can stage a reused process id and an old hand-over, whose change
// times (ctime) a test cannot set back. Reset with an empty function.
void SetSweepClockForTests(std::function<long long(int pid)> processStart, long long now);

}  // namespace bbPlatform
#endif
