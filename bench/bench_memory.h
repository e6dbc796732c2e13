// The peak resident memory of this process, for the benchmarks that bound
// an operation's memory: VmHWM after the high-water mark was reset to what
// is resident now (/proc/self/clear_refs), less VmRSS just before the call.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bbBench {

// A "Vm...:" field of /proc/self/status in KiB; -1 when it is not there.
inline long StatusKiB(const char* field)
{
    FILE* in = std::fopen("/proc/self/status", "r");
    if (!in)
        return -1;
    const size_t n = std::strlen(field);
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, in))
        if (std::strncmp(line, field, n) == 0) {
            value = std::atol(line + n);
            break;
        }
    std::fclose(in);
    return value;
}

// Resets the high-water mark to the memory resident now; false when the
// kernel does not take the reset (the peak would then be the process's).
inline bool ResetPeak()
{
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace bbBench
