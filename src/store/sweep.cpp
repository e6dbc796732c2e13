// SweepStaleStores: removes store directories of processes that no longer
// exist. See include/bitmapbuffer/sweep.h for the rules.
//
// The temporary folder is shared with every user and process of the
// machine, so the walk trusts nothing it finds. It goes through the
// platform's DirectoryWalker, which examines every entry without following
// a link, relative to a descriptor of its folder, and checks it again
// through its own descriptor before reading or removing anything; this file
// holds only the policy: what is a candidate, and when it is stale.
#include "bitmapbuffer/sweep.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/names.h"
#include "platform/platform.h"
#include "store/sweep_internal.h"

namespace bbPlatform {

namespace {

using bbNames::kStorePrefix;
using bbNames::kHandoverPrefix;
constexpr const char* kEventPrefix = bbNames::kEventFilePrefix;
// The Lua lock's objects: the old machine-wide form ("sem.;ujr;axc;bie",
// ";ujr;axc;bie.holder") and the per-user form, which adds "_" + a user id.
constexpr const char* kLockSemaphore = bbNames::kLuaLockSemaphoreFile;
constexpr const char* kLockBase = bbNames::kLuaLockName;
constexpr const char* kLockHolderSuffix = bbNames::kLuaLockHolderSuffix;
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

// ---- processes ----

constexpr long long kGone = kProcessGone;
constexpr long long kUnknown = kProcessUnknown;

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
    return WallClockSeconds();
}

// The wall-clock start of a process in seconds; kGone when it does not run
// (or is a zombie), kUnknown when the system will not say.
long long StartOf(int pid)
{
#if defined(BB_TEST_HOOKS)
    if (g_testProcessStart)
        return g_testProcessStart(pid);
#endif
    return ProcessStartSeconds(pid);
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

// When a directory last changed (EntryStatus::lastChange): its entries (a
// band file written or removed, the mtime) or the directory itself (the
// ctime, which a rename sets: Attach renames an old hand-over onto its new
// store name, keeping the hand-over's mtime). A store's directory is made
// or adopted by its process after that process started, so for a live
// owner this is never before its start.

void SweepFolder(const SweepOptions& options, SweepReport& report)
{
    const std::string folder = options.folder.empty() ? TempFolder() : options.folder;
    DirectoryWalker dir;
    if (!dir.Open(folder)) {
        ++report.errors;
        report.entries.push_back({SweepEntry::Store, folder, false, "cannot open: " + SystemErrorText(), 0});
        return;
    }
    const unsigned me = EffectiveUserId();
    const long long now = Now();
    int doubt = -1;  // other pid namespaces: computed when first needed
    while (const char* name = dir.Next()) {
        bool store = StartsWith(name, kStorePrefix);
        bool handover = StartsWith(name, kHandoverPrefix);
        if (!store && !handover)
            continue;
        SweepEntry e{store ? SweepEntry::Store : SweepEntry::Handover, folder + "/" + name, false, "", 0};
        EntryStatus st;
        if (!dir.Status(name, st)) {
            continue;  // gone meanwhile
        }
        if (st.type == EntryStatus::Link) {
            e.reason = "kept: a symbolic link";
        } else if (st.type != EntryStatus::Directory) {
            e.reason = "kept: not a directory";
        } else if (st.owner != me) {
            e.reason = "kept: owned by another user";
        } else if (handover) {
            long long age = now - st.lastChange;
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
            long long started = pid > 0 ? StartOf(pid) : -1;
            if (pid <= 0) {
                e.reason = "kept: no process id in the name";
            } else if (started == kUnknown) {
                e.reason = "kept: cannot tell whether process " + std::to_string(pid) + " runs";
            } else if (started >= 0 && started <= st.lastChange + kClockSlackSeconds) {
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
            if (!dir.RemoveTree(name, st, options.dryRun, e.bytes, failure)) {
                e.removed = false;
                e.reason += "; not removed: " + failure;
                ++report.errors;
            } else {
                report.bytesFreed += e.bytes;
            }
        }
        report.entries.push_back(std::move(e));
    }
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
    DirectoryWalker dir;
    if (!dir.Open(folder))
        return;  // no shared-memory folder: nothing to sweep
    const unsigned me = EffectiveUserId();
    while (const char* name = dir.Next()) {
        bool event = StartsWith(name, kEventPrefix);
        bool lock = IsLockName(name, kLockSemaphore, "") || IsLockName(name, kLockBase, kLockHolderSuffix);
        if (!event && !lock)
            continue;
        SweepEntry e{event ? SweepEntry::EventRecord : SweepEntry::LockRecord, folder + "/" + name, false, "", 0};
        EntryStatus st;
        if (!dir.Status(name, st))
            continue;
        e.bytes = st.bytes;
        if (lock) {
            e.reason = "kept: the Lua lock is never removed (it recovers from a dead holder itself)";
        } else if (st.type != EntryStatus::Regular) {
            e.reason = "kept: not a regular file";
        } else if (st.owner != me) {
            e.reason = "kept: owned by another user";
        } else {
            EventRecordHead head{};
            const bool read = dir.ReadHead(name, st, &head, sizeof head);
            if (!read || head.magic != kEventMagic) {
                e.reason = "kept: not a cancel-event record";
            } else if (head.creatorPid > 0 &&
                       CheckProcess(head.creatorPid, head.creatorStart) != ProcessStatus::Gone) {
                e.reason = "kept: process " + std::to_string(head.creatorPid) + " is running";
            } else {
                e.removed = true;
                e.reason = "its process " + std::to_string(head.creatorPid) + " no longer exists";
                std::string failure;
                if (!options.dryRun && !dir.RemoveEntry(name, failure)) {
                    e.removed = false;
                    e.reason += "; not removed: " + failure;
                    ++report.errors;
                } else {
                    report.bytesFreed += e.bytes;
                }
            }
        }
        report.entries.push_back(std::move(e));
    }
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
