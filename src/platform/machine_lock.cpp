// The machine-wide lock with its holder record.
//
// The lock is a POSIX named semaphore of the calling user, the file
// "sem.;ujr;axc;bie_<uid>" of the shared-memory folder (the object a
// Boost.Interprocess named_mutex or sem_open of that name uses, so other
// code of the host may take the same lock by name). Each call opens it,
// creating it unlocked when missing, and closes it before it returns, so the
// lock state lives only in the named object and any thread of any process
// of the user may release it.
//
// The folder is writable by every user, so nothing found there is trusted:
// both objects are opened relative to the folder's descriptor without
// following links or blocking, and are used only when they are regular
// files of this user that nobody else can write, of their exact size (a
// short object would raise SIGBUS when mapped) and, for the semaphore, with
// a count of 0 or 1. A new semaphore is written whole into an unnamed file
// and linked under its name in one step, so no process ever sees half of
// one. Anything else is a failure the caller reports; nothing here blocks
// on a foreign object or waits for it.
//
// A semaphore stays taken for ever when the process holding it dies, so
// beside it lives a small record naming the holder (pid and process start
// time, which together survive pid reuse). A waiter waits in short timed
// slices; when it finds the named holder gone it takes the lock over where
// it stands, without touching the semaphore, and a compare-and-swap on the
// record lets exactly one waiter win. The release clears the record before
// it unlocks, so a record naming a process means that process took the
// lock and has not given it back. A waiter only judges holders of its own
// pid namespace, and only when /proc answers: a holder it cannot judge is
// waited for.
//
// A lock that is taken while the record names nobody and counts no new
// take for kOrphanSlices slices was left so by a holder killed between
// taking the semaphore and writing the record (or between clearing it and
// unlocking), or by a damaged object; it is taken over in the same way.
// Not covered: a holder stopped for that long in exactly that instant.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/names.h"
#include "platform/platform.h"

namespace bbPlatform {

namespace {

constexpr const char* kSharedMemoryFolder = "/dev/shm";
// How long a waiter sleeps on the semaphore before it looks at the holder.
constexpr long kWaitSliceMs = 100;
// Slices (3 s) a taken lock may name nobody before it counts as orphaned.
constexpr int kOrphanSlices = 30;

struct HolderRecord {
    // 0 when nobody is named; otherwise the holder's pid in the low 22 bits
    // (Linux pids stay below 2^22) and its start time in clock ticks above
    // them (2^42 ticks are centuries of uptime), or kUnjudged.
    std::atomic<uint64_t> holder;
    // The holder's pid namespace, written before `holder`: a pid from
    // another namespace (a container sharing the folder) says nothing here.
    std::atomic<uint64_t> pidNamespace;
    // Counts every take, so that a waiter can tell a lock that passes from
    // hand to hand from one that nobody holds any more.
    std::atomic<uint64_t> takes;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the record is shared between processes");

constexpr int kPidBits = 22;
constexpr uint64_t kPidMask = (uint64_t(1) << kPidBits) - 1;
constexpr uint64_t kStartLimit = uint64_t(1) << (64 - kPidBits);
// The holder of a process that cannot name itself (no /proc): never judged.
constexpr uint64_t kUnjudged = ~uint64_t(0);

#if defined(BB_TEST_HOOKS)
std::atomic<unsigned> g_takeOverPauseMs{0};
#endif

// This process as the record names it, or 0 when it cannot be named (no
// /proc): such a process never takes a lock over, and a lock it holds is
// not recoverable, since a waiter could not tell it from a dead one.
struct Self {
    uint64_t identity;
    uint64_t pidNamespace;
};

Self Identify()
{
    const int pid = static_cast<int>(::getpid());
    uint64_t start = 0;
    const uint64_t ns = PidNamespaceId();
    if (pid <= 0 || static_cast<uint64_t>(pid) > kPidMask || !ProcessStartTime(pid, start) ||
        start >= kStartLimit || ns == 0)
        return {0, 0};
    return {(start << kPidBits) | static_cast<uint64_t>(pid), ns};
}

Self SelfIdentity()
{
    static const Self self = Identify();
    // A child made by fork() runs on with its parent's statics.
    if (self.identity != 0 && (self.identity & kPidMask) == static_cast<uint64_t>(::getpid()))
        return self;
    return Identify();
}

bool HolderGone(uint64_t holder)
{
    if (holder == kUnjudged)
        return false;
    const int pid = static_cast<int>(holder & kPidMask);
    const uint64_t start = holder >> kPidBits;
    return CheckProcess(pid, start) == ProcessStatus::Gone;
}

std::string ErrnoText(int error)
{
    SetLastError(error);
    return SystemErrorText();
}

std::string ObjectPath(const std::string& name) { return std::string(kSharedMemoryFolder) + "/" + name; }

// Keeps fd only when it is a regular file of this user that nobody else
// can write and whose size is `bytes` (or, with `grow`, at most `bytes`:
// a record just created is empty). Otherwise fd is closed and `why` says
// what was found.
bool Vet(int fd, const std::string& name, size_t bytes, bool grow, std::string& why)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        why = ObjectPath(name) + ": " + ErrnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = ObjectPath(name) + " is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = ObjectPath(name) + " belongs to user " + std::to_string(st.st_uid);
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = ObjectPath(name) + " is writable by other users";
    } else if (st.st_size == static_cast<off_t>(bytes) ||
               (grow && st.st_size < static_cast<off_t>(bytes))) {
        if (st.st_size != static_cast<off_t>(bytes) && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            why = ObjectPath(name) + ": " + ErrnoText(errno);
        } else {
            return true;
        }
    } else {
        why = ObjectPath(name) + " has " + std::to_string(st.st_size) + " bytes, not " + std::to_string(bytes);
    }
    ::close(fd);
    return false;
}

void* Map(int fd, size_t bytes)
{
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Makes the semaphore `name` in `dir`, unlocked, whole before anyone can
// open it. -1 with errno EEXIST when another process made it first.
int CreateSemaphore(int dir, const std::string& name, std::string& why)
{
    int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = ObjectPath(name) + ": " + ErrnoText(errno);
        return -1;
    }
    sem_t fresh;
    ::sem_init(&fresh, 1, 1);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (::fchmod(fd, 0600) != 0 || ::pwrite(fd, &fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh) ||
        ::linkat(AT_FDCWD, link, dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int error = errno;
        ::close(fd);
        if (error != EEXIST)
            why = ObjectPath(name) + ": " + ErrnoText(error);
        errno = error;
        return -1;
    }
    return fd;
}

// The semaphore and the record, mapped for the length of one call.
class Objects {
public:
    // False with `why` set when either cannot be had or is not ours.
    bool Open(std::string& why)
    {
        const std::string base = MachineLockName();
        const std::string semaphore = bbNames::kLuaLockSemaphorePrefix + base;
        const std::string record = base + bbNames::kLuaLockHolderSuffix;
        int dir = ::open(kSharedMemoryFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            why = std::string(kSharedMemoryFolder) + ": " + ErrnoText(errno);
            return false;
        }
        int fd = ::openat(dir, semaphore.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = CreateSemaphore(dir, semaphore, why);
            if (fd < 0 && errno == EEXIST)
                fd = ::openat(dir, semaphore.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            else if (fd < 0) {
                ::close(dir);
                return false;
            }
        }
        if (fd < 0) {
            why = ObjectPath(semaphore) + ": " + ErrnoText(errno);
            ::close(dir);
            return false;
        }
        if (!Vet(fd, semaphore, sizeof(sem_t), false, why)) {
            ::close(dir);
            return false;
        }
        m_semaphore = static_cast<sem_t*>(Map(fd, sizeof(sem_t)));
        ::close(fd);
        int value = 0;
        if (!m_semaphore) {
            why = ObjectPath(semaphore) + ": " + ErrnoText(errno);
        } else if (::sem_getvalue(m_semaphore, &value) != 0 || value < 0 || value > 1) {
            why = ObjectPath(semaphore) + " is damaged (a count of " + std::to_string(value) + ")";
        } else {
            fd = ::openat(dir, record.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
            if (fd < 0) {
                why = ObjectPath(record) + ": " + ErrnoText(errno);
            } else if (Vet(fd, record, sizeof(HolderRecord), true, why)) {
                // Growing is idempotent, so two processes that both find the
                // record new agree on it; the new bytes read as zero.
                m_record = static_cast<HolderRecord*>(Map(fd, sizeof(HolderRecord)));
                ::close(fd);
                if (!m_record)
                    why = ObjectPath(record) + ": " + ErrnoText(errno);
            }
        }
        ::close(dir);
        return m_semaphore && m_record;
    }
    ~Objects()
    {
        if (m_semaphore)
            ::munmap(m_semaphore, sizeof(sem_t));
        if (m_record)
            ::munmap(m_record, sizeof(HolderRecord));
    }
    sem_t* Semaphore() const { return m_semaphore; }
    HolderRecord* Record() const { return m_record; }

private:
    sem_t* m_semaphore = nullptr;
    HolderRecord* m_record = nullptr;
};

// One slice of waiting: 0 when the semaphore was taken, else the errno.
int WaitSlice(sem_t* semaphore)
{
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kWaitSliceMs * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    return ::sem_timedwait(semaphore, &until) == 0 ? 0 : errno;
}

void NameHolder(HolderRecord* record, const Self& self)
{
    record->takes.fetch_add(1);
    record->pidNamespace.store(self.pidNamespace);
    record->holder.store(self.identity != 0 ? self.identity : kUnjudged);
}

// Claims a lock whose holder (`holder`, 0 for nobody) is found gone;
// exactly one of several waiters that found it so wins.
bool TakeOver(HolderRecord* record, uint64_t holder, const Self& self)
{
#if defined(BB_TEST_HOOKS)
    if (unsigned pause = g_takeOverPauseMs.load())
        Sleep(pause);
#endif
    if (!record->holder.compare_exchange_strong(holder, self.identity))
        return false;
    // The semaphore's count of the holder we replace is ours now; our
    // release gives it back.
    record->takes.fetch_add(1);
    record->pidNamespace.store(self.pidNamespace);
    return true;
}

}  // namespace

#if defined(BB_TEST_HOOKS)
void SetTakeOverPauseForTests(unsigned milliseconds) { g_takeOverPauseMs.store(milliseconds); }
#endif

std::string MachineLockName() { return bbNames::kLuaLockName + std::string("_") + std::to_string(::geteuid()); }

MachineLockResult TakeMachineLock(bool (*stop)(), std::string& why)
{
    Objects objects;
    if (!objects.Open(why))
        return MachineLockResult::Failed;
    HolderRecord* record = objects.Record();
    const Self self = SelfIdentity();
    uint64_t takes = record->takes.load();
    int idle = 0;  // slices in a row that found the lock taken by nobody
    for (;;) {
        const int error = WaitSlice(objects.Semaphore());
        if (error == 0) {
            NameHolder(record, self);
            return MachineLockResult::Taken;
        }
        if (error != ETIMEDOUT && error != EINTR) {
            why = ObjectPath(bbNames::kLuaLockSemaphorePrefix + MachineLockName()) + ": " + ErrnoText(error);
            return MachineLockResult::Failed;
        }
        if (stop && stop())
            return MachineLockResult::Stopped;
        if (self.identity == 0)
            continue;
        uint64_t holder = record->holder.load();
        const uint64_t nowTakes = record->takes.load();
        if (holder != 0 || nowTakes != takes) {
            idle = 0;
            takes = nowTakes;
        }
        if (holder == 0) {
            int value = 1;
            if (::sem_getvalue(objects.Semaphore(), &value) == 0 && value == 0 && ++idle >= kOrphanSlices &&
                TakeOver(record, 0, self))
                return MachineLockResult::Taken;
            continue;
        }
        if (holder == self.identity || record->pidNamespace.load() != self.pidNamespace || !HolderGone(holder))
            continue;
        if (TakeOver(record, holder, self))
            return MachineLockResult::Taken;
    }
}

bool ReleaseMachineLock(std::string& why)
{
    Objects objects;
    if (!objects.Open(why))
        return false;
    objects.Record()->holder.store(0);
    // Releasing a free lock gives nothing back: a second count would let
    // two holders in at once.
    int value = 0;
    if (::sem_getvalue(objects.Semaphore(), &value) == 0 && value >= 1)
        return true;
    if (::sem_post(objects.Semaphore()) != 0) {
        why = ObjectPath(bbNames::kLuaLockSemaphorePrefix + MachineLockName()) + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

}  // namespace bbPlatform
