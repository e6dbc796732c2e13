// The named manual-reset event a host sets to cancel a transformation.
//
// The event is one small POSIX shared-memory object: a page holding a flag
// that SetEvent raises and ResetEvent lowers, and the identity (pid and start
// time) of the process that created it. Waiters sleep on the flag with a
// shared futex, so a waiter in another process wakes when it is set.
//
// Only the same user may use an event: its name carries the user id, the
// object is made with mode 0600,
// and an object found under the name that belongs to another user, is
// writable by others, or is not a regular file is refused. An event whose
// creator has ended is stale (a pid may come back as another process) and is
// never reported as an event of the living: OpenEventA refuses it and
// CreateEventA starts it afresh, not set.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>

#include "platform/names.h"
#include "platform/platform.h"
#include "platform/shared_object.h"

namespace bbPlatform {

namespace {

constexpr uint32_t kEventMagic = 0x42424576;  // "vEBB"
// Longest Windows-style name we accept; keeps the object name well inside
// NAME_MAX together with its prefix.
constexpr size_t kMaxNameLength = 200;

struct EventPage {
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> state;          // 1 while set; the futex word
    std::atomic<int32_t> creatorPid;
    std::atomic<uint64_t> creatorStart;
    std::atomic<uint32_t> creatorHandles; // open CreateEventA handles of the creator
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the flag must be lock-free in shared memory");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the identity must be lock-free in shared memory");
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is a plain 32-bit word");

struct EventHandle {
    EventPage* page = nullptr;
    std::string objectName;
    dev_t device = 0;
    ino_t inode = 0;
    bool creator = false;  // made or taken over by this process's CreateEventA
};

// The object name: a fixed prefix, the Windows-style name with every
// character outside [A-Za-z0-9_.-] replaced by '_' (so no name can reach
// outside the shared-memory folder or pick another kind of object), and
// "_" + the effective user id. False,
// with the last error set, for a name that cannot be used or no memory.
bool ObjectName(const char* name, std::string& out)
{
    if (!name || !*name) {
        SetLastError(EINVAL);
        return false;
    }
    try {
        std::string result = bbNames::kEventObjectPrefix;
        size_t length = 0;
        for (const char* p = name; *p; ++p, ++length) {
            if (length >= kMaxNameLength) {
                SetLastError(ENAMETOOLONG);
                return false;
            }
            char c = *p;
            bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '.' || c == '-';
            result += plain ? c : '_';
        }
        // Each user has names of its own, so no other user can take ours
        // by making it first.
        result += '_';
        result += std::to_string(::geteuid());
        out = std::move(result);
    } catch (...) {
        SetLastError(ENOMEM);
        return false;
    }
    return true;
}

const uint64_t* OwnStartTime()
{
    static const uint64_t start = [] {
        uint64_t s = 0;
        ProcessStartTime(static_cast<int>(::getpid()), s);
        return s;
    }();
    return &start;
}

bool IsSelf(const EventPage* page)
{
    return page->creatorPid.load() == static_cast<int32_t>(::getpid()) &&
           page->creatorStart.load() == *OwnStartTime();
}

bool CreatorAlive(const EventPage* page)
{
    if (IsSelf(page))
        return true;
    // A creator the system will not tell about is taken as alive: a stale
    // event may then cancel once, where the other choice would lose a
    // host's real cancels.
    return CheckProcess(page->creatorPid.load(), page->creatorStart.load()) != ProcessStatus::Gone;
}

EventPage* MapPage(int fd)
{
    void* p = ::mmap(nullptr, sizeof(EventPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        SetLastError(errno);
        return nullptr;
    }
    return static_cast<EventPage*>(p);
}

void MakeOurs(EventPage* page)
{
    page->state.store(0);
    page->creatorHandles.store(0);
    page->creatorStart.store(*OwnStartTime());
    page->creatorPid.store(static_cast<int32_t>(::getpid()));
    page->magic.store(kEventMagic);
}

HANDLE NewHandle(EventPage* page, std::string objectName, const struct stat& st, bool creator)
{
    EventHandle* h = new (std::nothrow) EventHandle;
    if (!h) {
        ::munmap(page, sizeof(EventPage));
        SetLastError(ENOMEM);
        return nullptr;
    }
    h->page = page;
    try {
        h->objectName = std::move(objectName);
    } catch (...) {
        ::munmap(page, sizeof(EventPage));
        delete h;
        SetLastError(ENOMEM);
        return nullptr;
    }
    h->device = st.st_dev;
    h->inode = st.st_ino;
    h->creator = creator;
    return h;
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout)
{
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

HANDLE CreateEventA(const char* name)
{
    std::string objectName;
    if (!ObjectName(name, objectName))
        return nullptr;
    bool created = true;
    int fd = ::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::shm_open(objectName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        SetLastError(errno);
        return nullptr;
    }
    struct stat st;
    if (!VetSharedObject(fd, st))
        return nullptr;
    if (st.st_size < static_cast<off_t>(sizeof(EventPage)) && ::ftruncate(fd, sizeof(EventPage)) != 0) {
        SetLastError(errno);
        ::close(fd);
        if (created)
            ::shm_unlink(objectName.c_str());
        return nullptr;
    }
    EventPage* page = MapPage(fd);
    ::close(fd);
    if (!page) {
        if (created)
            ::shm_unlink(objectName.c_str());
        return nullptr;
    }
    if (!created && page->magic.load() != kEventMagic) {
        // Another process may be between its create and its first writes;
        // give it a moment before taking the object for a broken one.
        for (int i = 0; i < 50 && page->magic.load() != kEventMagic; ++i)
            Sleep(1);
    }
    if (created || page->magic.load() != kEventMagic || !CreatorAlive(page))
        MakeOurs(page);
    bool creator = IsSelf(page);
    if (creator)
        page->creatorHandles.fetch_add(1);
    return NewHandle(page, std::move(objectName), st, creator);
}

HANDLE OpenEventA(const char* name)
{
    std::string objectName;
    if (!ObjectName(name, objectName))
        return nullptr;
    int fd = ::shm_open(objectName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(errno);
        return nullptr;
    }
    struct stat st;
    if (!VetSharedObject(fd, st))
        return nullptr;
    if (st.st_size < static_cast<off_t>(sizeof(EventPage))) {
        SetLastError(ENOENT);  // still being made, or not an event
        ::close(fd);
        return nullptr;
    }
    EventPage* page = MapPage(fd);
    ::close(fd);
    if (!page)
        return nullptr;
    if (page->magic.load() != kEventMagic || !CreatorAlive(page)) {
        ::munmap(page, sizeof(EventPage));
        SetLastError(ENOENT);
        return nullptr;
    }
    return NewHandle(page, std::move(objectName), st, false);
}

bool SetEvent(HANDLE event)
{
    // Called from signal handlers: only an atomic store and a system call,
    // and errno is left as the interrupted code had it.
    if (!event)
        return false;
    int saved = errno;
    EventPage* page = static_cast<EventHandle*>(event)->page;
    page->state.store(1);
    Futex(&page->state, FUTEX_WAKE, INT_MAX, nullptr);
    errno = saved;
    return true;
}

bool ResetEvent(HANDLE event)
{
    if (!event)
        return false;
    static_cast<EventHandle*>(event)->page->state.store(0);
    return true;
}

bool TestAndResetEvent(HANDLE event)
{
    if (!event)
        return false;
    return static_cast<EventHandle*>(event)->page->state.exchange(0) != 0;
}

unsigned WaitForSingleObject(HANDLE event, unsigned milliseconds)
{
    if (!event)
        return WAIT_FAILED;
    EventPage* page = static_cast<EventHandle*>(event)->page;
    if (page->state.load() != 0)
        return WAIT_OBJECT_0;
    if (milliseconds == 0)
        return WAIT_TIMEOUT;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        timespec relative{};
        const timespec* timeout = nullptr;
        if (milliseconds != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return WAIT_TIMEOUT;
            relative.tv_sec = static_cast<time_t>(left / 1000000000);
            relative.tv_nsec = static_cast<long>(left % 1000000000);
            timeout = &relative;
        }
        // Sleeps only while the word still reads 0, so a set between the
        // check above and this call is not missed.
        Futex(&page->state, FUTEX_WAIT, 0, timeout);
        if (page->state.load() != 0)
            return WAIT_OBJECT_0;
    }
}

void CloseHandle(HANDLE event)
{
    if (!event)
        return;
    EventHandle* h = static_cast<EventHandle*>(event);
    EventPage* page = h->page;
    // The creator's last handle takes the name away, as the last handle of
    // a Windows event does; only if the name still leads to this object.
    if (h->creator && IsSelf(page) && page->creatorHandles.fetch_sub(1) == 1) {
        int fd = ::shm_open(h->objectName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0) {
            struct stat st;
            bool same = ::fstat(fd, &st) == 0 && st.st_dev == h->device && st.st_ino == h->inode;
            ::close(fd);
            if (same)
                ::shm_unlink(h->objectName.c_str());
        }
    }
    ::munmap(page, sizeof(EventPage));
    delete h;
}

std::string CancelEventName(int pid)
{
    return bbNames::kCancelEventPrefix + std::to_string(pid);
}

}  // namespace bbPlatform
