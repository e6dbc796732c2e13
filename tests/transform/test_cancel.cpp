// The named cancel event (host side and library side) and the cancel poll.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bitmapbuffer/platform.h"
#include "platform/platform.h"
#include "progress_test_support.h"
#include "testsupport.h"
#include "transform/progress.h"

namespace {

using namespace bbPlatform;
using bbTest::Pipe;
using bbTest::WaitChild;

// Where the event of a Windows-style name lives: each user has its own.
std::string ObjectPath(const std::string& sanitized, uid_t user = geteuid())
{
    return "/dev/shm/bbevent." + sanitized + "_" + std::to_string(user);
}

// A name of this test process, so concurrent test processes never meet.
std::string TestName(const char* what) { return std::string("bbtest.") + what + "." + std::to_string(getpid()); }

template <typename F>
pid_t Child(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);  // a hung child ends instead of hanging the test
        _exit(body());
    }
    return pid;
}

class CancelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bbTest::ShortPause();
        alarm(60);
    }
    void TearDown() override { alarm(0); }
};

TEST_F(CancelTest, CancelEventNameCarriesThePid)
{
    EXPECT_EQ(CancelEventName(1234), "Local\\PIXLWORK_CANCELED_EVENT_1234");
    EXPECT_EQ(CancelEventName(7), "Local\\PIXLWORK_CANCELED_EVENT_7");
}

TEST_F(CancelTest, ManualResetEventStaysSetUntilReset)
{
    const std::string name = TestName("manual");
    HANDLE host = CreateEventA(name.c_str());
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(WaitForSingleObject(host, 0), WAIT_TIMEOUT);  // created not set
    HANDLE library = OpenEventA(name.c_str());
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(WaitForSingleObject(library, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(SetEvent(host));
    EXPECT_EQ(WaitForSingleObject(library, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(library, 0), WAIT_OBJECT_0);  // still set
    EXPECT_EQ(WaitForSingleObject(host, 10), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(library));
    EXPECT_EQ(WaitForSingleObject(host, 0), WAIT_TIMEOUT);

    // A second create of an existing event opens it, keeping its state.
    SetEvent(host);
    HANDLE again = CreateEventA(name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(TestAndResetEvent(again));
    EXPECT_FALSE(TestAndResetEvent(again));
    CloseHandle(again);
    CloseHandle(library);
    CloseHandle(host);
}

TEST_F(CancelTest, NullHandlesAreRefused)
{
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_FALSE(ResetEvent(nullptr));
    EXPECT_FALSE(TestAndResetEvent(nullptr));
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    CloseHandle(nullptr);
    EXPECT_EQ(CreateEventA(nullptr), nullptr);
    EXPECT_EQ(CreateEventA(""), nullptr);
    EXPECT_EQ(OpenEventA(nullptr), nullptr);
    EXPECT_EQ(CreateEventA(std::string(201, 'n').c_str()), nullptr);
}

TEST_F(CancelTest, WaitTimesOutAndWakesOnSet)
{
    const std::string name = TestName("wait");
    HANDLE event = CreateEventA(name.c_str());
    ASSERT_NE(event, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 120), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(120));

    std::thread setter([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(event);
}

TEST_F(CancelTest, OpenFindsNoEventThatWasNeverCreated)
{
    EXPECT_EQ(OpenEventA(TestName("missing").c_str()), nullptr);
}

TEST_F(CancelTest, ObjectNameIsConfinedAndPrivate)
{
    const std::string pid = std::to_string(getpid());
    struct Case {
        std::string name, sanitized;
    };
    const Case cases[] = {
        {"Local\\PIXLWORK_CANCELED_EVENT_" + pid, "Local_PIXLWORK_CANCELED_EVENT_" + pid},
        {"../../etc/passwd" + pid, ".._.._etc_passwd" + pid},
        {"a b/c\td\xc3\xa9" + pid, "a_b_c_d__" + pid},
    };
    for (const Case& c : cases) {
        HANDLE event = CreateEventA(c.name.c_str());
        ASSERT_NE(event, nullptr) << c.name;
        struct stat st;
        ASSERT_EQ(lstat(ObjectPath(c.sanitized).c_str(), &st), 0) << c.sanitized;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        CloseHandle(event);
        // The creator's last handle takes the name away.
        EXPECT_NE(lstat(ObjectPath(c.sanitized).c_str(), &st), 0) << c.sanitized;
        EXPECT_EQ(OpenEventA(c.name.c_str()), nullptr);
    }
}

TEST_F(CancelTest, OnlyTheCreatorsLastHandleRemovesTheName)
{
    const std::string name = TestName("handles");
    HANDLE first = CreateEventA(name.c_str());
    HANDLE second = CreateEventA(name.c_str());
    HANDLE opened = OpenEventA(name.c_str());
    ASSERT_TRUE(first && second && opened);
    CloseHandle(opened);
    CloseHandle(first);
    HANDLE probe = OpenEventA(name.c_str());
    EXPECT_NE(probe, nullptr);
    CloseHandle(probe);
    CloseHandle(second);
    EXPECT_EQ(OpenEventA(name.c_str()), nullptr);
}

// An event left by a process that died (its pid may come back as another
// process) is not an event of the living: it never cancels anything.
TEST_F(CancelTest, EventOfADeadCreatorIsStale)
{
    const std::string name = TestName("stale");
    pid_t pid = Child([&name] {
        HANDLE event = CreateEventA(name.c_str());
        if (!event)
            return 1;
        SetEvent(event);
        return 0;  // ends without closing: the object stays behind, set
    });
    ASSERT_EQ(WaitChild(pid), 0);
    struct stat st;
    ASSERT_EQ(lstat(ObjectPath(name).c_str(), &st), 0) << "the dead creator's object";
    EXPECT_EQ(OpenEventA(name.c_str()), nullptr);
    HANDLE fresh = CreateEventA(name.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    CloseHandle(fresh);
    EXPECT_NE(lstat(ObjectPath(name).c_str(), &st), 0);
}

TEST_F(CancelTest, CanceledIsFalseWithoutAnEvent)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(bbProgress::Canceled());
}

TEST_F(CancelTest, UnsetEventIsLeftUntouched)
{
    HANDLE event = CreateEventA(CancelEventName(getpid()).c_str());
    ASSERT_NE(event, nullptr);
    bbTest::LogCapture log;
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(bbProgress::Canceled());
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(log.Events().empty());
    // Still there, still ours to set.
    SetEvent(event);
    EXPECT_TRUE(bbProgress::Canceled());
    CloseHandle(event);
}

TEST_F(CancelTest, CanceledLogsTheEventNameAtDebug)
{
    const std::string name = CancelEventName(getpid());
    HANDLE event = CreateEventA(name.c_str());
    ASSERT_NE(event, nullptr);
    bbTest::LogCapture log;
    SetEvent(event);
    EXPECT_TRUE(bbProgress::Canceled());
    std::vector<bbTest::LogEvent> events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, 10000);
    EXPECT_EQ(events[0].message, "Canceled() :Local\\PIXLWORK_CANCELED_EVENT_" + std::to_string(getpid()));
    EXPECT_EQ(events[0].file, "include/OutputStuff");
    EXPECT_EQ(events[0].line, 118);
    CloseHandle(event);
}

// One setting of the event stops exactly one transformation; the next one
// runs to its end.
TEST_F(CancelTest, OneSetCancelsExactlyOnePoll)
{
    HANDLE event = CreateEventA(CancelEventName(getpid()).c_str());
    ASSERT_NE(event, nullptr);
    SetEvent(event);

    progress_callback first{nullptr, "First", 0, 0, 0, 100, true};
    int stoppedAt = -1;
    for (int a = 1; a <= 100; ++a) {
        if (!bbProgress::ProgressStep(first, a)) {
            stoppedAt = a;
            break;
        }
    }
    EXPECT_EQ(stoppedAt, 1);
    EXPECT_FALSE(first.keep_going);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    progress_callback second{nullptr, "Second", 0, 0, 0, 100, true};
    for (int a = 1; a <= 100; ++a)
        ASSERT_TRUE(bbProgress::ProgressStep(second, a)) << "local " << a;
    EXPECT_TRUE(second.keep_going);
    CloseHandle(event);
}

// Several threads polling at once still consume one setting once.
TEST_F(CancelTest, ConcurrentPollsConsumeOneSettingOnce)
{
    HANDLE event = CreateEventA(CancelEventName(getpid()).c_str());
    ASSERT_NE(event, nullptr);
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        SetEvent(event);
        std::atomic<int> ready{0}, yes{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                if (bbProgress::Canceled())
                    yes.fetch_add(1);
            });
        }
        for (auto& th : threads)
            th.join();
        ASSERT_EQ(yes.load(), 1) << "round " << round;
    }
    CloseHandle(event);
}

// The host of another process cancels this one through the event of this
// process's id; a waiter here wakes when it is set there.
TEST_F(CancelTest, SecondProcessSetsTheEvent)
{
    HANDLE event = CreateEventA(CancelEventName(getpid()).c_str());
    ASSERT_NE(event, nullptr);
    const int parent = getpid();
    Pipe go;
    pid_t pid = Child([&go, parent] {
        go.CloseWrite();
        if (go.Receive(10000) != 'g')
            return 2;
        HANDLE other = OpenEventA(CancelEventName(parent).c_str());
        if (!other)
            return 1;
        SetEvent(other);
        CloseHandle(other);
        return 0;
    });
    go.CloseRead();
    EXPECT_FALSE(bbProgress::Canceled());
    go.Send('g');
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitChild(pid), 0);
    EXPECT_TRUE(bbProgress::Canceled());
    EXPECT_FALSE(bbProgress::Canceled());
    CloseHandle(event);
}

// Only the same user may open or set the event. Tests run as root, so the
// other user is a child that drops to uid 65534: its open finds nothing, and
// its create makes an event of its own that never reaches ours.
TEST_F(CancelTest, AnotherUserCannotOpenTheEvent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const std::string name = CancelEventName(getpid());
    HANDLE event = CreateEventA(name.c_str());
    ASSERT_NE(event, nullptr);
    pid_t pid = Child([&name] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 3;
        if (OpenEventA(name.c_str()) != nullptr)
            return 1;
        HANDLE own = CreateEventA(name.c_str());
        if (!own)
            return 2;
        SetEvent(own);
        CloseHandle(own);
        return 0;
    });
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// A child of uid 65534 that makes and sets its own event of our name, runs
// `placed` on it (0 to go on), says 'm' on `made`, waits for 'd' on `done`
// and then runs `after` (its exit status). The parent's pipe ends are
// closed on return.
template <typename Placed, typename After>
pid_t OtherUserWithItsEvent(const std::string& name, Pipe& made, Pipe& done, Placed placed, After after)
{
    pid_t pid = Child([&] {
        made.CloseRead();
        done.CloseWrite();
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 3;
        HANDLE theirs = CreateEventA(name.c_str());
        if (!theirs)
            return 1;
        SetEvent(theirs);
        if (int failed = placed())
            return failed;
        made.Send('m');
        done.Receive(15000);
        int result = after(theirs);
        CloseHandle(theirs);
        return result;
    });
    made.CloseWrite();
    done.CloseRead();
    return pid;
}

// Another user who makes an event of our name first does not take it from
// us: our create still gives our own event, their setting does not cancel
// us, and ours is not seen by them.
TEST_F(CancelTest, AnotherUserMakingOurNameFirstDoesNotTakeOurEvent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const std::string name = CancelEventName(getpid());
    Pipe made, done;
    pid_t pid = OtherUserWithItsEvent(
        name, made, done, [] { return 0; },
        // Still set by themselves alone; our setting is not theirs.
        [](HANDLE theirs) { return WaitForSingleObject(theirs, 0) == WAIT_OBJECT_0 && ResetEvent(theirs) ? 0 : 2; });
    ASSERT_EQ(made.Receive(10000), 'm');
    HANDLE ours = CreateEventA(name.c_str());
    ASSERT_NE(ours, nullptr) << "the other user's event took our name";
    EXPECT_EQ(WaitForSingleObject(ours, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(bbProgress::Canceled());
    SetEvent(ours);
    done.Send('d');
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_TRUE(bbProgress::Canceled());
    CloseHandle(ours);
}

// An object that another user put under our event's own name (even one
// that everybody may write) is refused: it can neither cancel us nor be set
// by us.
TEST_F(CancelTest, EventOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const std::string name = CancelEventName(getpid());
    const std::string sanitized = "Local_PIXLWORK_CANCELED_EVENT_" + std::to_string(getpid());
    const std::string theirs = ObjectPath(sanitized, 65534), ours = ObjectPath(sanitized, 0);
    Pipe made, done;
    pid_t pid = OtherUserWithItsEvent(
        name, made, done,
        // Their own event, moved under our name and opened to everybody.
        [&] { return rename(theirs.c_str(), ours.c_str()) == 0 && chmod(ours.c_str(), 0666) == 0 ? 0 : 4; },
        [&](HANDLE) { return unlink(ours.c_str()) == 0 ? 0 : 5; });
    ASSERT_EQ(made.Receive(10000), 'm');
    EXPECT_EQ(OpenEventA(name.c_str()), nullptr);
    EXPECT_EQ(CreateEventA(name.c_str()), nullptr);
    EXPECT_FALSE(bbProgress::Canceled());
    done.Send('d');
    EXPECT_EQ(WaitChild(pid), 0);
}

}  // namespace
