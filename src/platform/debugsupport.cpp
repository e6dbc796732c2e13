// What the debug logging framework needs from the system: the debugger
// console, integer settings from an INI file, the local time, the thread id
// and an append-only trace file.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace bbPlatform {

namespace {

// Null stands for DefaultConsole, so storing null brings the default back.
std::atomic<DebugConsoleSink> g_consoleSink{nullptr};

// Without a debugger attached nothing reads the console, so the default
// drops the text; developers ask for it on standard error.
void DefaultConsole(const char* text)
{
    const char* where = std::getenv("BB_DEBUG_CONSOLE");
    if (!where || std::strcmp(where, "stderr") != 0)
        return;
    WriteStandardError(text, std::strlen(text));
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    // Stopping at b keeps a blank string valid: for three spaces b and e both end at 3, giving an
    // empty result.
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

bool SameText(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

void OutputDebugStringA(const char* text)
{
    if (!text)
        return;
    // Loaded once into a local, so a concurrent change to null cannot fall between the test and
    // the call. A sink just replaced may still be running on another thread.
    DebugConsoleSink sink = g_consoleSink.load(std::memory_order_acquire);
    (sink ? sink : DefaultConsole)(text);
}

DebugConsoleSink SetDebugConsoleSink(DebugConsoleSink sink)
{
    // Hands back the previous sink, null for the default, so that a caller can restore it later.
    return g_consoleSink.exchange(sink, std::memory_order_acq_rel);
}

unsigned GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                               const char* path)
{
    // A negative default comes back wrapped: -1 is returned as 4294967295.
    const unsigned fallback = static_cast<unsigned>(defaultValue);
    if (!section || !key || !path) {
        SetLastError(EINVAL);
        return fallback;
    }
    std::ifstream in(path);
    if (!in) {
        SetLastError(ENOENT);
        return fallback;
    }
    // A missing key also returns the fallback, but with error 0, which tells it from a file that
    // could not be opened.
    SetLastError(0);
    bool inSection = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // Blanks inside the brackets and text after them are ignored. A header without a
            // closing bracket ends the current section, and a section that appears again later is
            // searched again.
            inSection = close != std::string::npos && SameText(Trim(t.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection)
            continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos || !SameText(Trim(t.substr(0, eq)), key))
            continue;
        std::string value = Trim(t.substr(eq + 1));
        // The size test keeps a lone quote from counting as both ends. A quoted 12 has four
        // characters, and substr(1, 2) leaves the digits.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        // The first matching key decides: an empty value ends the search here, even if the key is
        // repeated further down.
        if (value.empty())
            return fallback;
        // Leading digits only; the value wraps like the 32-bit original.
        size_t i = 0;
        bool negative = false;
        if (value[i] == '+' || value[i] == '-')
            negative = value[i++] == '-';
        // Unsigned arithmetic makes overflow well defined: "4294967297" gives 1 and "-1" gives
        // 4294967295. "12abc" gives 12, while text with no leading digit gives 0, not the
        // fallback.
        uint32_t n = 0;
        for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i)
            n = n * 10u + static_cast<uint32_t>(value[i] - '0');
        return negative ? 0u - n : n;
    }
    return fallback;
}

LocalTime GetLocalTime()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    time_t seconds = ts.tv_sec;
    struct tm parts {};
    ::localtime_r(&seconds, &parts);
    LocalTime t;
    // struct tm counts years from 1900 and months from 0.
    t.year = static_cast<unsigned>(parts.tm_year + 1900);
    t.month = static_cast<unsigned>(parts.tm_mon + 1);
    t.day = static_cast<unsigned>(parts.tm_mday);
    t.hour = static_cast<unsigned>(parts.tm_hour);
    t.minute = static_cast<unsigned>(parts.tm_min);
    t.second = static_cast<unsigned>(parts.tm_sec);
    t.milliseconds = static_cast<unsigned>(ts.tv_nsec / 1000000);
    return t;
}

unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

int OpenTraceFile(const char* path)
{
    if (!path) {
        SetLastError(EINVAL);
        return -1;
    }
    // O_APPEND puts each write at the current end of the file, even with several writers.
    // O_NOFOLLOW refuses a path whose last part is a symbolic link, and mode 0600 applies only
    // when the file is created here.
    int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(errno);
        return -1;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

bool SeekTraceFileEnd(int handle)
{
    if (::lseek(handle, 0, SEEK_END) < 0) {
        SetLastError(errno);
        return false;
    }
    return true;
}

long long WriteTraceFile(int handle, const void* data, size_t bytes)
{
    ssize_t n;
    do {
        // Retried only when a signal interrupted the call before anything was written. The count
        // returned can be smaller than `bytes`, so a caller that needs everything written must
        // compare them.
        n = ::write(handle, data, bytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(errno);
        return -1;
    }
    return n;
}

void CloseTraceFile(int handle)
{
    // Accepts the -1 of a failed OpenTraceFile as nothing to close.
    if (handle >= 0)
        ::close(handle);
}

}  // namespace bbPlatform
