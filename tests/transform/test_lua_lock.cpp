// The machine-wide Lua lock: exclusion between processes, the ownerless
// release, recovery from a holder that died, and its failure path.
//
// The lock is machine-wide by design, so other test processes may hold it
// for a moment while these run; every bound below allows for that.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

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

// When the named mutex cannot be opened, the interprocess error's message
// goes to standard output and both calls return without the lock. A process
// of another user cannot open root's mutex (mode 0644).
TEST_F(LuaLockTest, MutexThatCannotBeOpenedIsReportedOnStandardOutput)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    lock_for_Lua();  // makes sure the named mutex exists, as root's
    lock_for_Lua_release();
    Pipe out;
    pid_t pid = Child([&out] {
        out.CloseRead();
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 3;
        fflush(stdout);
        dup2(out.fd[1], 1);
        lock_for_Lua();
        lock_for_Lua_release();
        std::cout.flush();
        return 0;
    });
    out.CloseWrite();
    EXPECT_EQ(WaitChild(pid), 0);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out.fd[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    // One line from each call.
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text.back(), '\n');
    size_t firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_GT(firstEnd, 0u);
    EXPECT_EQ(text.substr(0, firstEnd + 1), text.substr(firstEnd + 1)) << text;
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
