// The machine-wide lock around every use of the host's Lua state.
//
// The lock is the Boost.Interprocess named mutex ";ujr;axc;bie". Each call
// opens it (creating it when missing) and closes its handle before it
// returns, so the lock state lives only in the named object, and the lock
// has no owner: any thread of any process may release it.
//
// Underneath, Boost's named mutex is a POSIX semaphore, which stays taken
// for ever when the process holding it dies; every host on the machine
// would then hang at its next progress report. So beside the mutex lives a
// small shared record naming the holder (pid and process start time, which
// together survive pid reuse). A waiter waits in short timed slices; when it
// finds the named holder gone it takes the lock over where it stands,
// without touching the semaphore, and a compare-and-swap on the record lets
// exactly one waiter win. The release clears the record before it unlocks,
// so a record naming a process means that process took the lock and has
// not given it back. A waiter only judges holders of its own pid namespace,
// and only when /proc answers: a holder it cannot judge is waited for.
// Not covered: a holder killed in the instant between taking the semaphore
// and writing the record, or between clearing it and unlocking; the record
// then names nobody and the lock stays taken.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "bitmapbuffer/progress.h"
#include "platform/names.h"
#include "platform/platform.h"
#include "transform/progress.h"

namespace {

namespace bip = boost::interprocess;

constexpr const char* kLockName = bbNames::kLuaLockName;
constexpr const char* kHolderRecordName = bbNames::kLuaLockHolderObject;
// How long a waiter sleeps on the semaphore before it looks at the holder.
constexpr int kWaitSliceMs = 100;

struct HolderRecord {
    // 0 when nobody is named; otherwise the holder's pid in the low 22 bits
    // (Linux pids stay below 2^22) and its start time in clock ticks above
    // them (2^42 ticks are centuries of uptime).
    std::atomic<uint64_t> holder;
    // The holder's pid namespace, written before `holder`: a pid from
    // another namespace (a container sharing /dev/shm) says nothing here.
    std::atomic<uint64_t> pidNamespace;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the record is shared between processes");

constexpr int kPidBits = 22;
constexpr uint64_t kPidMask = (uint64_t(1) << kPidBits) - 1;
constexpr uint64_t kStartLimit = uint64_t(1) << (64 - kPidBits);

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
    const uint64_t ns = bbPlatform::PidNamespaceId();
    if (pid <= 0 || static_cast<uint64_t>(pid) > kPidMask || !bbPlatform::ProcessStartTime(pid, start) ||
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
    const int pid = static_cast<int>(holder & kPidMask);
    const uint64_t start = holder >> kPidBits;
    return bbPlatform::CheckProcess(pid, start) == bbPlatform::ProcessStatus::Gone;
}

// The record, mapped for the length of one call; null when it cannot be had
// (then the lock works as the plain named mutex, without recovery).
class Record {
public:
    Record() : m_record(static_cast<HolderRecord*>(bbPlatform::MapSharedRecord(kHolderRecordName, sizeof(HolderRecord)))) {}
    ~Record() { bbPlatform::UnmapSharedRecord(m_record, sizeof(HolderRecord)); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    HolderRecord* operator->() const { return m_record; }
    explicit operator bool() const { return m_record != nullptr; }

private:
    HolderRecord* m_record;
};

#if defined(BB_TEST_HOOKS)
std::atomic<unsigned> g_takeOverPauseMs{0};
#endif

bool TimedLock(bip::named_mutex& mutex)
{
    using namespace boost::posix_time;
    for (;;) {
        try {
            return mutex.timed_lock(microsec_clock::universal_time() + milliseconds(kWaitSliceMs));
        } catch (const bip::interprocess_exception& e) {
            // A signal handler ran while we waited; wait again.
            if (e.get_native_error() != EINTR)
                throw;
        }
    }
}

}  // namespace

#if defined(BB_TEST_HOOKS)
void bbProgress::SetTakeOverPauseForTests(unsigned milliseconds) { g_takeOverPauseMs.store(milliseconds); }
#endif

void lock_for_Lua()
{
    try {
        bip::named_mutex mutex(bip::open_or_create, kLockName);
        Record record;
        const Self self = SelfIdentity();
        for (;;) {
            if (TimedLock(mutex)) {
                if (record) {
                    record->pidNamespace.store(self.pidNamespace);
                    record->holder.store(self.identity);
                }
                return;
            }
            if (!record || self.identity == 0)
                continue;
            uint64_t holder = record->holder.load();
            if (holder == 0 || holder == self.identity ||
                record->pidNamespace.load() != self.pidNamespace || !HolderGone(holder))
                continue;
#if defined(BB_TEST_HOOKS)
            if (unsigned pause = g_takeOverPauseMs.load())
                bbPlatform::Sleep(pause);
#endif
            if (record->holder.compare_exchange_strong(holder, self.identity)) {
                // The dead holder's semaphore count is ours now; our release
                // gives it back.
                return;
            }
        }
    } catch (const bip::interprocess_exception& e) {
        std::cout << e.what() << std::endl;
    } catch (...) {
        // Nothing may leave an exported function; the chunk runs unlocked.
    }
}

void lock_for_Lua_release()
{
    try {
        bip::named_mutex mutex(bip::open_or_create, kLockName);
        {
            Record record;
            if (record)
                record->holder.store(0);
        }
        mutex.unlock();
    } catch (const bip::interprocess_exception& e) {
        std::cout << e.what() << std::endl;
    } catch (...) {
    }
}
