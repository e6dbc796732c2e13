// SweepStaleStores: removes store directories of processes that no longer
// exist. See include/bitmapbuffer/sweep.h for the rules.
//
// The temporary folder is shared with every user and process of the
// machine, so the walk trusts nothing it finds: each entry is examined
// with fstatat(AT_SYMLINK_NOFOLLOW) relative to a descriptor of its
// parent, opened with O_NOFOLLOW, checked again through the descriptor
// (same device and inode as examined, owned by us), and its contents are
// removed with unlinkat relative to that descriptor. A symbolic link is
// never followed (unlinkat on it removes the link), and the walk never
// descends into another file system.
//
// This file talks to the system directly, like the platform layer: the
// walk is nothing but system calls on descriptors.
#include "bitmapbuffer/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/platform.h"
#include "store/sweep_internal.h"

namespace bbPlatform {

namespace {

constexpr const char* kStorePrefix = "krot_";
constexpr const char* kHandoverPrefix = "kro_file_";
constexpr const char* kEventPrefix = "bbevent.";
// The Lua lock's objects: the old machine-wide form ("sem.;ujr;axc;bie",
// ";ujr;axc;bie.holder") and the per-user form, which adds "_" + a user id.
constexpr const char* kLockSemaphore = "sem.;ujr;axc;bie";
constexpr const char* kLockBase = ";ujr;axc;bie";
// Clock granularity between a process's start time (ticks since boot,
// boot time in whole seconds) and a directory's times.
constexpr long long kClockSlackSeconds = 2;

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// `name` is `base` in its old form, or `base` + "_" + digits + `suffix`.
bool IsLockName(const char* name, const char* base, const char* suffix)
{
    const size_t length = std::strlen(base);
    if (std::strncmp(name, base, length) != 0)
        return false;
    const char* p = name + length;
    if (std::strcmp(p, suffix) == 0)
        return true;
    if (*p++ != '_' || *p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        ++p;
    return std::strcmp(p, suffix) == 0;
}

std::string ErrorText(int error)
{
    char buffer[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(error, buffer, sizeof buffer);
#else
    strerror_r(error, buffer, sizeof buffer);
    return buffer;
#endif
}

// ---- processes ----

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

constexpr long long kGone = -1;
constexpr long long kUnknown = -2;

#if defined(BB_TEST_HOOKS)
std::function<long long(int)> g_testProcessStart;
long long g_testNow = 0;
#endif

long long Now()
{
#if defined(BB_TEST_HOOKS)
    if (g_testProcessStart)
        return g_testNow;
#endif
    return static_cast<long long>(time(nullptr));
}

// The wall-clock start of a process in seconds; kGone when it does not run
// (or is a zombie), kUnknown when the system will not say.
long long ProcessStartSeconds(int pid)
{
#if defined(BB_TEST_HOOKS)
    if (g_testProcessStart)
        return g_testProcessStart(pid);
#endif
    uint64_t ticks = 0;
    if (!ProcessStartTime(pid, ticks)) {
        // No start time: gone when the kernel knows no such process, or
        // when /proc shows it (then it is a zombie); otherwise unknown.
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return kGone;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        return access(path, R_OK) == 0 ? kGone : kUnknown;
    }
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0)
        hz = 100;
    return BootTime() + static_cast<long long>(ticks / static_cast<uint64_t>(hz));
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

// Could a store have been made by a process whose id means something else
// here? Yes when this process runs in a nested pid namespace (its parent
// namespaces' processes may share the folder), or when processes of other
// pid namespaces are visible from here.
bool OtherPidNamespaces()
{
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[512];
        bool nested = false;
        while (std::fgets(line, sizeof line, f)) {
            if (StartsWith(line, "NSpid:")) {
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

// ---- the walk ----

struct Walk {
    bool dryRun;
    dev_t device;
    unsigned long long bytes = 0;
    int error = 0;  // first errno met while removing
};

// Removes everything inside the directory open as `fd` (which it takes
// over); counts bytes of regular files. In a dry run only counts.
void EmptyDirectory(int fd, Walk& walk)
{
    DIR* dir = fdopendir(fd);
    if (!dir) {
        walk.error = walk.error ? walk.error : errno;
        close(fd);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            walk.error = walk.error ? walk.error : errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != walk.device) {
                walk.error = walk.error ? walk.error : EXDEV;  // a mount inside: left alone
                continue;
            }
            int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened {};
            if (sub < 0 || fstat(sub, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
                walk.error = walk.error ? walk.error : (sub < 0 ? errno : ESTALE);
                if (sub >= 0)
                    close(sub);
                continue;
            }
            EmptyDirectory(sub, walk);
            if (!walk.dryRun && unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0)
                walk.error = walk.error ? walk.error : errno;
        } else {
            if (S_ISREG(st.st_mode))
                walk.bytes += static_cast<unsigned long long>(st.st_size);
            if (!walk.dryRun && unlinkat(dirfd(dir), name, 0) != 0)
                walk.error = walk.error ? walk.error : errno;
        }
    }
    closedir(dir);
}

// Removes the directory `name` inside `parent` with everything in it, if
// it is still the directory examined as `st`.
bool RemoveTree(int parent, const char* name, const struct stat& st, bool dryRun, unsigned long long& bytes,
                std::string& failure)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failure = ErrorText(errno);
        return false;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        opened.st_uid != geteuid()) {
        close(fd);
        failure = "changed while it was examined";
        return false;
    }
    Walk walk{dryRun, st.st_dev};
    EmptyDirectory(fd, walk);
    bytes = walk.bytes;
    if (!dryRun && unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        failure = ErrorText(walk.error ? walk.error : errno);
        return false;
    }
    if (walk.error && !dryRun) {
        failure = ErrorText(walk.error);
        return false;
    }
    return true;
}

// The process id in "krot_<pid>_XXXXXX", or 0 when the name has none.
int StorePid(const char* name)
{
    const char* p = name + std::strlen(kStorePrefix);
    long long pid = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && pid <= 0x7FFFFFFF)
        pid = pid * 10 + (*p++ - '0');
    if (p == digits || *p != '_' || pid <= 0 || pid > 0x7FFFFFFF)
        return 0;
    return static_cast<int>(pid);
}

// When the directory last changed: its entries (a band file written or
// removed, the mtime) or the directory itself (the ctime, which a rename
// sets: Attach renames an old hand-over onto its new store name, keeping
// the hand-over's mtime). A store's directory is made or adopted by its
// process after that process started, so for a live owner this is never
// before its start.
long long LastChange(const struct stat& st)
{
    return static_cast<long long>(st.st_mtime > st.st_ctime ? st.st_mtime : st.st_ctime);
}

void SweepFolder(const SweepOptions& options, SweepReport& report)
{
    const std::string folder = options.folder.empty() ? TempFolder() : options.folder;
    // The folder itself is the user's setting and may be a link; what is
    // inside it is never followed.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ++report.errors;
        report.entries.push_back({SweepEntry::Store, folder, false, "cannot open: " + ErrorText(errno), 0});
        return;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        ++report.errors;
        return;
    }
    const uid_t me = geteuid();
    const long long now = Now();
    int doubt = -1;  // other pid namespaces: computed when first needed
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        bool store = StartsWith(name, kStorePrefix);
        bool handover = StartsWith(name, kHandoverPrefix);
        if (!store && !handover)
            continue;
        SweepEntry e{store ? SweepEntry::Store : SweepEntry::Handover, folder + "/" + name, false, "", 0};
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone meanwhile
        }
        if (S_ISLNK(st.st_mode)) {
            e.reason = "kept: a symbolic link";
        } else if (!S_ISDIR(st.st_mode)) {
            e.reason = "kept: not a directory";
        } else if (st.st_uid != me) {
            e.reason = "kept: owned by another user";
        } else if (handover) {
            long long age = now - LastChange(st);
            if (!options.handovers) {
                e.reason = "kept: hand-overs are removed only on request";
            } else if (age < options.handoverMinAgeSeconds) {
                e.reason = "kept: hand-over changed " + std::to_string(age) + " s ago";
            } else {
                e.removed = true;
                e.reason = "hand-over untouched for " + std::to_string(age / 86400) + " days";
            }
        } else {
            int pid = StorePid(name);
            long long started = pid > 0 ? ProcessStartSeconds(pid) : -1;
            if (pid <= 0) {
                e.reason = "kept: no process id in the name";
            } else if (started == kUnknown) {
                e.reason = "kept: cannot tell whether process " + std::to_string(pid) + " runs";
            } else if (started >= 0 && started <= LastChange(st) + kClockSlackSeconds) {
                e.reason = "kept: process " + std::to_string(pid) + " is running";
            } else {
                if (doubt < 0)
                    doubt = OtherPidNamespaces() ? 1 : 0;
                if (doubt) {
                    e.reason = "kept: process " + std::to_string(pid) +
                               " may run in another pid namespace";
                } else if (started >= 0) {
                    e.removed = true;
                    e.reason = "process id " + std::to_string(pid) + " now belongs to a newer process";
                } else {
                    e.removed = true;
                    e.reason = "process " + std::to_string(pid) + " no longer exists";
                }
            }
        }
        if (e.removed) {
            std::string failure;
            if (!RemoveTree(dirfd(dir), name, st, options.dryRun, e.bytes, failure)) {
                e.removed = false;
                e.reason += "; not removed: " + failure;
                ++report.errors;
            } else {
                report.bytesFreed += e.bytes;
            }
        }
        report.entries.push_back(std::move(e));
    }
    closedir(dir);
}

// Cancel-event records: the creator's identity is in the record itself.
struct EventRecordHead {
    uint32_t magic;
    uint32_t state;
    int32_t creatorPid;
    uint32_t padding;
    uint64_t creatorStart;
};
constexpr uint32_t kEventMagic = 0x42424576;

void SweepSharedMemory(const SweepOptions& options, SweepReport& report)
{
    const std::string folder = options.sharedMemoryFolder.empty() ? "/dev/shm" : options.sharedMemoryFolder;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;  // no shared-memory folder: nothing to sweep
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    const uid_t me = geteuid();
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        bool event = StartsWith(name, kEventPrefix);
        bool lock = IsLockName(name, kLockSemaphore, "") || IsLockName(name, kLockBase, ".holder");
        if (!event && !lock)
            continue;
        SweepEntry e{event ? SweepEntry::EventRecord : SweepEntry::LockRecord, folder + "/" + name, false, "", 0};
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        e.bytes = static_cast<unsigned long long>(st.st_size);
        if (lock) {
            e.reason = "kept: the Lua lock is never removed (it recovers from a dead holder itself)";
        } else if (!S_ISREG(st.st_mode)) {
            e.reason = "kept: not a regular file";
        } else if (st.st_uid != me) {
            e.reason = "kept: owned by another user";
        } else {
            EventRecordHead head{};
            int record = openat(dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened {};
            bool read = record >= 0 && fstat(record, &opened) == 0 && opened.st_ino == st.st_ino &&
                        pread(record, &head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
            if (record >= 0)
                close(record);
            if (!read || head.magic != kEventMagic) {
                e.reason = "kept: not a cancel-event record";
            } else if (head.creatorPid > 0 &&
                       CheckProcess(head.creatorPid, head.creatorStart) != ProcessStatus::Gone) {
                e.reason = "kept: process " + std::to_string(head.creatorPid) + " is running";
            } else {
                e.removed = true;
                e.reason = "its process " + std::to_string(head.creatorPid) + " no longer exists";
                if (!options.dryRun && unlinkat(dirfd(dir), name, 0) != 0) {
                    e.removed = false;
                    e.reason += "; not removed: " + ErrorText(errno);
                    ++report.errors;
                } else {
                    report.bytesFreed += e.bytes;
                }
            }
        }
        report.entries.push_back(std::move(e));
    }
    closedir(dir);
}

}  // namespace

#if defined(BB_TEST_HOOKS)
void SetSweepClockForTests(std::function<long long(int pid)> processStart, long long now)
{
    g_testProcessStart = std::move(processStart);
    g_testNow = now;
}
#endif

SweepReport SweepStaleStores(const SweepOptions& options)
{
    SweepReport report;
    try {
        SweepFolder(options, report);
        if (options.sharedMemory)
            SweepSharedMemory(options, report);
    } catch (...) {
        // Out of memory for a name or a report line: what was swept stays swept.
        ++report.errors;
    }
    return report;
}

}  // namespace bbPlatform
