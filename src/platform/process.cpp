// Identity of processes across pid reuse (a pid together with its start
// time), and the check of named shared-memory objects.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
