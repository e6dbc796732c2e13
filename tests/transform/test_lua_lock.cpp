// The Lua lock: exclusion between processes, the ownerless release,
// recovery from a holder that died, hostile objects under its names, and
// the progress step's wait for it that a cancel ends.
//
// The first tests use the lock of the user running them, shared with every
// other process of that user, so other test processes may hold it for a
// moment while these run; every bound below allows for that.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/sync/named_mutex.hpp>

#include "bitmapbuffer/platform.h"
#include "bitmapbuffer/progress.h"
#include "platform/platform.h"
#include "progress_test_support.h"
#include "testsupport.h"
#include "transform/progress.h"

namespace {

using bbTest::Pipe;
using bbTest::WaitChild;
using Clock = std::chrono::steady_clock;

template <typename F>
pid_t Child(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        _exit(body());
    }
    return pid;
}

// A child that takes the lock, says 'h' on `held` and keeps the lock until
// it is killed. The parent's write end is closed on return.
pid_t HoldUntilKilled(Pipe& held)
{
    pid_t pid = Child([&held] {
        held.CloseRead();
        lock_for_Lua();
        held.Send('h');
        for (;;)
            pause();
        return 0;
    });
    held.CloseWrite();
    return pid;
}

// Runs lock_for_Lua on a thread and says whether it returned in time.
bool LockWithin(std::chrono::milliseconds limit)
{
    auto done = std::async(std::launch::async, [] { lock_for_Lua(); });
    return done.wait_for(limit) == std::future_status::ready;
}

class LuaLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bbTest::ShortPause();
        alarm(90);  // a lock that never comes fails the test instead of hanging it
    }
    void TearDown() override { alarm(0); }
};

TEST_F(LuaLockTest, ExcludesASecondProcess)
{
    lock_for_Lua();
    Pipe got;
    pid_t pid = Child([&got] {
        got.CloseRead();
        lock_for_Lua();
        got.Send('L');
        lock_for_Lua_release();
        return 0;
    });
    got.CloseWrite();
    EXPECT_EQ(got.Receive(500), -1) << "the child took the lock while we held it";
    lock_for_Lua_release();
    EXPECT_EQ(got.Receive(20000), 'L') << "the child never got the lock after its release";
    EXPECT_EQ(WaitChild(pid), 0);
}

// The lock has no owner: another thread than the locker releases it.
TEST_F(LuaLockTest, ReleaseFromAnotherThread)
{
    lock_for_Lua();
    std::thread([] { lock_for_Lua_release(); }).join();
    ASSERT_TRUE(LockWithin(std::chrono::seconds(20)));
    lock_for_Lua_release();
}

// A report runs its Lua chunk under the lock: while another process holds
// it, the step waits, and it reports once the lock is free.
TEST_F(LuaLockTest, ProgressReportWaitsForTheLock)
{
    bbProgress::ResetPacingForTests();
    bbTest::LuaHost lua;
    Pipe held, release;
    pid_t pid = Child([&] {
        held.CloseRead();
        release.CloseWrite();
        lock_for_Lua();
        held.Send('h');
        release.Receive(20000);
        lock_for_Lua_release();
        return 0;
    });
    held.CloseWrite();
    release.CloseRead();
    ASSERT_EQ(held.Receive(20000), 'h');
    progress_callback r{lua.State(), "Locked", 0, 0, 0, 100, true};
    auto step = std::async(std::launch::async, [&r] { return bbProgress::ProgressStep(r, 10); });
    EXPECT_EQ(step.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    release.Send('r');
    ASSERT_EQ(step.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(step.get());
    EXPECT_EQ(lua.Seen(), std::vector<std::string>{"Locked:%10"});
    EXPECT_EQ(WaitChild(pid), 0);
}

// A holder killed while it holds the lock must not block the machine. The
// waiter finds it gone whether or not its parent has reaped it yet.
TEST_F(LuaLockTest, LockOfAKilledHolderIsTakenOver)
{
    for (bool reaped : {false, true}) {
        Pipe held;
        pid_t pid = HoldUntilKilled(held);
        ASSERT_EQ(held.Receive(20000), 'h');
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        if (reaped) {
            int signal = 0;
            EXPECT_EQ(WaitChild(pid, &signal), -1);
            EXPECT_EQ(signal, SIGKILL);
        }
        auto t0 = Clock::now();
        ASSERT_TRUE(LockWithin(std::chrono::seconds(20))) << (reaped ? "reaped" : "zombie") << " holder";
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        lock_for_Lua_release();
        if (!reaped)
            WaitChild(pid);
        // The lock works as before afterwards.
        ASSERT_TRUE(LockWithin(std::chrono::seconds(20)));
        lock_for_Lua_release();
    }
}

// Several waiters find the same dead holder: exactly one takes the lock
// over, and the others still exclude each other after it.
TEST_F(LuaLockTest, ExactlyOneWaiterTakesOverADeadHolder)
{
    struct Shared {
        std::atomic<int> inside;
        std::atomic<int> most;
        std::atomic<int> entered;
    };
    void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    Shared* shared = new (map) Shared{{0}, {0}, {0}};

    // Every waiter that finds the holder dead lingers before its claim, so
    // that they all reach the claim together and only the swap tells them
    // apart.
    bbProgress::SetTakeOverPauseForTests(300);
    Pipe held;
    pid_t holder = HoldUntilKilled(held);
    ASSERT_EQ(held.Receive(20000), 'h');

    constexpr int kWaiters = 5;
    pid_t waiters[kWaiters];
    for (int i = 0; i < kWaiters; ++i) {
        waiters[i] = Child([shared] {
            lock_for_Lua();
            int now = shared->inside.fetch_add(1) + 1;
            int most = shared->most.load();
            while (now > most && !shared->most.compare_exchange_weak(most, now)) {
            }
            usleep(150 * 1000);
            shared->inside.fetch_sub(1);
            shared->entered.fetch_add(1);
            lock_for_Lua_release();
            return 0;
        });
    }
    usleep(300 * 1000);  // let the waiters all wait on the live holder
    EXPECT_EQ(shared->entered.load(), 0);
    kill(holder, SIGKILL);
    WaitChild(holder);
    for (pid_t w : waiters)
        EXPECT_EQ(WaitChild(w), 0);
    EXPECT_EQ(shared->entered.load(), kWaiters);
    EXPECT_EQ(shared->most.load(), 1) << "two waiters held the lock at once";
    munmap(map, sizeof(Shared));
}

// ---- hostile objects under the lock's names ----
//
// These run in a child with a private mount namespace and a fresh tmpfs on
// /dev/shm, so the machine's real objects are never touched. Objects are
// planted under both the old machine-wide names and the per-user ones.

constexpr int kNoNamespace = 77;

// Runs `body` in a child of its own mount namespace with an empty
// /dev/shm; its exit status, -1 for a signal (`signal` says which), or
// kNoNamespace when the namespace cannot be had.
template <typename F>
int InPrivateShm(F body, int* signal = nullptr, unsigned seconds = 20)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!bbTest::MountPrivateTmpfs("/dev/shm", "mode=1777"))
            _exit(kNoNamespace);
        alarm(seconds);  // a wait that never ends fails the case
        _exit(body());
    }
    return WaitChild(pid, signal);
}

const std::string kUid = std::to_string(geteuid());
const std::string kShm = "/dev/shm/";
const std::string kOldSemaphore = kShm + "sem.;ujr;axc;bie";
const std::string kNewSemaphore = kOldSemaphore + "_" + kUid;
const std::string kOldRecord = kShm + ";ujr;axc;bie.holder";
const std::string kNewRecord = kShm + ";ujr;axc;bie_" + kUid + ".holder";

// A regular file holding `bytes` (as the semaphore a sem_open would make
// when `count` >= 0), of `owner`, with `mode`.
bool PlantFile(const std::string& path, uid_t owner, mode_t mode, long bytes, int count = -1)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    if (count >= 0) {
        sem_t s;
        sem_init(&s, 1, static_cast<unsigned>(count));
        ok = write(fd, &s, sizeof s) == static_cast<ssize_t>(sizeof s);
    } else {
        ok = ftruncate(fd, bytes) == 0;
    }
    ok = ok && fchown(fd, owner, owner) == 0 && fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

// The count of the semaphore at `path`, -1 when it cannot be read.
int SemaphoreCount(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return -1;
    void* p = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return -1;
    int value = -1;
    sem_getvalue(static_cast<sem_t*>(p), &value);
    munmap(p, sizeof(sem_t));
    return value;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    if (begin < text.size())
        lines.push_back(text.substr(begin) + "<no line end>");
    return lines;
}

// Whatever is under the lock's names, neither call blocks or crashes: each
// says in one line on standard error what it found, takes or releases
// nothing, and standard output stays clean (it may carry an image).
TEST_F(LuaLockTest, ObjectsThatAreNotOurOwnLockAreReportedAndNeverWaitedFor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant objects of another user";
    const uid_t other = 65534;
    struct Case {
        const char* what;
        bool (*plant)(const std::string& semaphore, const std::string& record);
        const char* says;  // in both lines
    };
    const Case cases[] = {
        {"another user's empty file",
         [](const std::string& s, const std::string&) { return PlantFile(s, 65534, 0666, 0); },
         "belongs to user 65534"},
        {"another user's free semaphore",
         [](const std::string& s, const std::string&) { return PlantFile(s, 65534, 0644, 0, 1); },
         "belongs to user 65534"},
        {"another user's taken semaphore",
         [](const std::string& s, const std::string&) { return PlantFile(s, 65534, 0644, 0, 0); },
         "belongs to user 65534"},
        {"our own empty file", [](const std::string& s, const std::string&) { return PlantFile(s, 0, 0600, 0); },
         "has 0 bytes, not 32"},
        {"our own file of a page", [](const std::string& s, const std::string&) { return PlantFile(s, 0, 0600, 4096); },
         "has 4096 bytes, not 32"},
        {"a named pipe", [](const std::string& s, const std::string&) { return mkfifo(s.c_str(), 0600) == 0; },
         "is not a regular file"},
        {"a directory", [](const std::string& s, const std::string&) { return mkdir(s.c_str(), 0700) == 0; },
         "Is a directory"},
        {"a link to a sound semaphore",
         [](const std::string& s, const std::string&) {
             return PlantFile(s + ".target", 0, 0600, 0, 1) && symlink((s + ".target").c_str(), s.c_str()) == 0;
         },
         "Too many levels of symbolic links"},
        {"our semaphore writable by everyone",
         [](const std::string& s, const std::string&) { return PlantFile(s, 0, 0666, 0, 1); },
         "is writable by other users"},
        {"our semaphore with a count of 5",
         [](const std::string& s, const std::string&) { return PlantFile(s, 0, 0600, 0, 5); },
         "is damaged (a count of 5)"},
        {"another user's holder record",
         [](const std::string&, const std::string& r) { return PlantFile(r, 65534, 0666, 24); },
         "belongs to user 65534"},
        {"a holder record of a page", [](const std::string&, const std::string& r) { return PlantFile(r, 0, 0600, 4096); },
         "has 4096 bytes, not 24"},
    };
    (void)other;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe out, err;
        int signal = 0;
        int status = InPrivateShm(
            [&] {
                out.CloseRead();
                err.CloseRead();
                if (!c.plant(kOldSemaphore, kOldRecord) || !c.plant(kNewSemaphore, kNewRecord))
                    return 5;
                fflush(stdout);
                dup2(out.fd[1], 1);
                dup2(err.fd[1], 2);
                lock_for_Lua();
                lock_for_Lua_release();
                std::cout.flush();
                return 0;
            },
            &signal, 10);
        out.CloseWrite();
        err.CloseWrite();
        if (status == kNoNamespace)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(status, 0) << "ended by signal " << signal;
        EXPECT_EQ(ReadAll(out.fd[0]), "");
        const std::vector<std::string> lines = Lines(ReadAll(err.fd[0]));
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind("lock_for_Lua: /dev/shm/", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("lock_for_Lua_release: /dev/shm/", 0), 0u) << lines[1];
        for (const std::string& line : lines)
            EXPECT_NE(line.find(c.says), std::string::npos) << line;
        EXPECT_NE(lines[0].find("going on without the lock"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("nothing released"), std::string::npos) << lines[1];
    }
}

// The lock is the named semaphore a Boost.Interprocess named_mutex of the
// per-user name opens, so a host may take the same lock that way.
TEST_F(LuaLockTest, IsTheNamedMutexOfThePerUserName)
{
    int status = InPrivateShm([] {
        namespace bip = boost::interprocess;
        const std::string name = ";ujr;axc;bie_" + kUid;
        lock_for_Lua();
        try {
            bip::named_mutex mutex(bip::open_only, name.c_str());
            if (mutex.try_lock())
                return 5;  // not the same lock
            lock_for_Lua_release();
            if (!mutex.try_lock())
                return 6;
            std::atomic<bool> got{false};
            std::thread waiter([&got] {
                lock_for_Lua();
                got = true;
            });
            usleep(500 * 1000);
            const bool early = got.load();
            mutex.unlock();
            waiter.join();
            lock_for_Lua_release();
            if (early)
                return 7;  // Boost's holder did not exclude us
        } catch (const bip::interprocess_exception&) {
            return 8;
        }
        return 0;
    });
    if (status == kNoNamespace)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0) << "5: held but free to Boost, 6: released but not free, 7: no exclusion, 8: no such mutex";
}

// Each user has a lock of its own: another user holding theirs, even for
// ever, never holds up ours.
TEST_F(LuaLockTest, AnotherUsersHolderDoesNotHoldUsUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    int status = InPrivateShm([] {
        Pipe held;
        pid_t other = fork();
        if (other == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a case that fails
            held.CloseRead();
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            lock_for_Lua();
            held.Send('h');
            for (;;)
                pause();
        }
        held.CloseWrite();
        int result = 0;
        if (held.Receive(10000) != 'h')
            result = 6;
        else if (!LockWithin(std::chrono::seconds(3)))
            result = 7;
        else if (SemaphoreCount(kNewSemaphore) != 0)
            result = 8;  // ours, and taken
        lock_for_Lua_release();
        kill(other, SIGKILL);
        WaitChild(other);
        return result;
    });
    if (status == kNoNamespace)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0) << "6: the other user never took its lock, 7: we waited for it, 8: not our own lock";
}

// A lock left taken with nobody named (a holder killed between taking the
// semaphore and naming itself, or a damaged count of 0) is taken over once
// no take has been seen for a few seconds, instead of blocking for ever.
TEST_F(LuaLockTest, LockTakenByNobodyIsTakenOver)
{
    int status = InPrivateShm([] {
        if (!PlantFile(kOldSemaphore, geteuid(), 0600, 0, 0) || !PlantFile(kNewSemaphore, geteuid(), 0600, 0, 0))
            return 5;
        auto t0 = Clock::now();
        if (!LockWithin(std::chrono::seconds(10)))
            return 6;
        if (Clock::now() - t0 < std::chrono::seconds(2))
            return 7;  // taken over before the grace ran out
        lock_for_Lua_release();
        if (SemaphoreCount(kNewSemaphore) != 1)
            return 8;
        return LockWithin(std::chrono::seconds(2)) ? 0 : 9;
    });
    if (status == kNoNamespace)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0) << "6: never taken, 7: taken at once, 8: released wrongly, 9: not usable after";
}

// The progress step's own wait for a lock held elsewhere answers the cancel
// event: it stops, runs no Lua and releases nothing.
TEST_F(LuaLockTest, ProgressWaitForTheLockEndsOnCancel)
{
    int status = InPrivateShm([] {
        Pipe held;
        pid_t holder = fork();
        if (holder == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a case that fails
            held.CloseRead();
            lock_for_Lua();
            held.Send('h');
            for (;;)
                pause();
        }
        held.CloseWrite();
        if (held.Receive(10000) != 'h')
            return 5;
        bbProgress::ResetPacingForTests();
        auto* lua = new bbTest::LuaHost;  // left behind: the thread may still use it
        bbPlatform::HANDLE event = bbPlatform::CreateEventA(bbPlatform::CancelEventName(getpid()).c_str());
        if (!event)
            return 6;
        auto* record = new progress_callback{lua->State(), "Wait", 0, 0, 0, 100, true};
        auto* step = new std::future<bool>(
            std::async(std::launch::async, [record] { return bbProgress::ProgressStep(*record, 10); }));
        if (step->wait_for(std::chrono::milliseconds(300)) != std::future_status::timeout)
            return 7;  // it did not wait for the holder
        bbPlatform::SetEvent(event);
        if (step->wait_for(std::chrono::seconds(3)) != std::future_status::ready)
            _exit(8);  // still waiting: the cancel was not seen
        int result = 0;
        if (step->get() || record->keep_going)
            result = 9;
        else if (!lua->Seen().empty())
            result = 10;
        else if (SemaphoreCount(kNewSemaphore) != 0)
            result = 11;  // the holder's lock was released
        else if (bbPlatform::WaitForSingleObject(event, 0) == bbPlatform::WAIT_OBJECT_0)
            result = 12;  // the cancel was not consumed
        kill(holder, SIGKILL);
        WaitChild(holder);
        bbPlatform::CloseHandle(event);
        _exit(result);
    });
    if (status == kNoNamespace)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0) << "7: no wait, 8: the cancel did not end the wait, 9: went on, 10: ran Lua, "
                            "11: released the holder's lock, 12: the cancel was left set";
}

// The judgement the recovery rests on: a process is named by its pid and
// its start time, and a zombie, a reaped child or a reused pid is gone.
TEST(ProcessIdentity, RunningZombieReapedAndReused)
{
    using bbPlatform::CheckProcess;
    using bbPlatform::ProcessStatus;
    uint64_t selfStart = 0;
    ASSERT_TRUE(bbPlatform::ProcessStartTime(getpid(), selfStart));
    EXPECT_EQ(CheckProcess(getpid(), selfStart), ProcessStatus::Running);
    EXPECT_EQ(CheckProcess(getpid(), selfStart + 1), ProcessStatus::Gone);  // the pid of another process
    EXPECT_EQ(CheckProcess(0, 0), ProcessStatus::Gone);
    EXPECT_NE(bbPlatform::PidNamespaceId(), 0u);

    Pipe ready;
    pid_t pid = Child([&ready] {
        ready.CloseRead();
        ready.Send('r');
        for (;;)
            pause();
        return 0;
    });
    ready.CloseWrite();
    ASSERT_EQ(ready.Receive(20000), 'r');
    uint64_t childStart = 0;
    ASSERT_TRUE(bbPlatform::ProcessStartTime(pid, childStart));
    EXPECT_EQ(CheckProcess(pid, childStart), ProcessStatus::Running);
    kill(pid, SIGKILL);
    // Until it is reaped the child is a zombie: gone, though its pid exists.
    for (int i = 0; i < 2000 && CheckProcess(pid, childStart) == ProcessStatus::Running; ++i)
        usleep(1000);
    EXPECT_EQ(CheckProcess(pid, childStart), ProcessStatus::Gone);
    EXPECT_FALSE(bbPlatform::ProcessStartTime(pid, childStart));
    WaitChild(pid);
    EXPECT_EQ(CheckProcess(pid, childStart), ProcessStatus::Gone);
}

}  // namespace
