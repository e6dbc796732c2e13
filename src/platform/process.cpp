// Identity of processes across pid reuse (a pid together with its start
// time), the check of named shared-memory objects, and what the sweep of
// stale stores asks of processes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "platform/shared_object.h"

namespace bbPlatform {

namespace {

enum class StatRead { Ok, NoProcess, Ended, Unreadable };

// Reads the state and start time of `pid` from /proc/<pid>/stat.
StatRead ReadStat(int pid, uint64_t& start)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ESRCH ? StatRead::NoProcess : StatRead::Unreadable;
    // The line is "pid (comm) state ppid ..."; comm may hold spaces and
    // parentheses, so the fields are counted from the last ')'.
    char text[1024];
    size_t length = 0;
    for (;;) {
        ssize_t n = ::read(fd, text + length, sizeof text - 1 - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // ESRCH: the process ended between the open and the read.
            int error = errno;
            ::close(fd);
            return error == ESRCH ? StatRead::NoProcess : StatRead::Unreadable;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
        if (length == sizeof text - 1)
            break;
    }
    ::close(fd);
    text[length] = '\0';
    const char* p = std::strrchr(text, ')');
    if (!p || p[1] != ' ')
        return StatRead::Unreadable;
    p += 2;
    // Field 3, the state: a zombie or a dead task no longer runs anything.
    if (*p == 'Z' || *p == 'X' || *p == 'x')
        return StatRead::Ended;
    // Field 22, the start time, is 19 fields after the state.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (!p)
            return StatRead::Unreadable;
        ++p;
    }
    uint64_t value = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        digits = true;
    }
    if (!digits)
        return StatRead::Unreadable;
    start = value;
    return StatRead::Ok;
}

}  // namespace

bool ProcessStartTime(int pid, uint64_t& start)
{
    return pid > 0 && ReadStat(pid, start) == StatRead::Ok;
}

ProcessStatus CheckProcess(int pid, uint64_t start)
{
    if (pid <= 0)
        return ProcessStatus::Gone;
    // kill(pid, 0) asks only whether the pid exists; EPERM means it does,
    // as another user's process.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return ProcessStatus::Gone;
    uint64_t now = 0;
    switch (ReadStat(pid, now)) {
    case StatRead::Ok: return now == start ? ProcessStatus::Running : ProcessStatus::Gone;
    case StatRead::NoProcess:
    case StatRead::Ended: return ProcessStatus::Gone;
    case StatRead::Unreadable: break;
    }
    return ProcessStatus::Unknown;
}

uint64_t PidNamespaceId()
{
    struct stat st;
    if (::stat("/proc/self/ns/pid", &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_ino);
}

bool VetSharedObject(int fd, struct stat& st)
{
    if (::fstat(fd, &st) != 0) {
        SetLastError(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        SetLastError(EACCES);
        ::close(fd);
        return false;
    }
    return true;
}

}  // namespace bbPlatform

// ---- processes as the sweep of stale stores sees them ----

namespace bbPlatform {

namespace {

long long BootTime()
{
    static const long long boot = [] {
        long long value = 0;
        if (FILE* f = std::fopen("/proc/stat", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "btime %lld", &value) == 1)
                    break;
            std::fclose(f);
        }
        return value;
    }();
    return boot;
}

std::string Link(const char* path)
{
    char target[256];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    return target;
}

}  // namespace

long long WallClockSeconds() { return static_cast<long long>(time(nullptr)); }

long long ProcessStartSeconds(int pid)
{
    uint64_t ticks = 0;
    if (!ProcessStartTime(pid, ticks)) {
        // No start time: gone when the kernel knows no such process, or
        // when /proc shows it (then it is a zombie); otherwise unknown.
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return kProcessGone;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        return access(path, R_OK) == 0 ? kProcessGone : kProcessUnknown;
    }
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0)
        hz = 100;
    return BootTime() + static_cast<long long>(ticks / static_cast<uint64_t>(hz));
}

bool OtherPidNamespaces()
{
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[512];
        bool nested = false;
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "NSpid:", 6) == 0) {
                int fields = 0;
                for (char* p = std::strtok(line + 6, " \t\n"); p; p = std::strtok(nullptr, " \t\n"))
                    ++fields;
                nested = fields > 1;
                break;
            }
        }
        std::fclose(f);
        if (nested)
            return true;
    }
    const std::string own = Link("/proc/self/ns/pid");
    if (own.empty())
        return true;  // cannot tell: in doubt
    DIR* proc = opendir("/proc");
    if (!proc)
        return true;
    bool other = false;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/ns/pid";
        std::string ns = Link(path.c_str());
        // Processes of other users are not readable; they own no store of ours.
        if (!ns.empty() && ns != own) {
            other = true;
            break;
        }
    }
    closedir(proc);
    return other;
}

}  // namespace bbPlatform
