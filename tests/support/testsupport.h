// Shared helpers of the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bbTest {

// Gives the test its own temporary folder (TMP and TMPDIR point into it)
// and removes it afterwards. Also shortens the error reporter's pause.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Entries left in the temporary folder (names only).
    std::vector<std::string> TempEntries() const;
    std::string m_tmp;
};

// A TempFolderTest that also makes its temporary folder the current
// directory for the case (for code that writes files there, such as the
// trace logger and the debug settings), and goes back afterwards.
class TempCwdTest : public TempFolderTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string m_savedCwd;
};

// Captures what the library writes to the host's log (CommonLogger()).
struct LogEvent {
    int level;
    std::string message;
    std::string file;
    int line;
};
class LogCapture {
public:
    LogCapture();   // attaches an appender to CommonLogger() at level ALL
    ~LogCapture();  // detaches it
    std::vector<LogEvent> Events() const;
    void Clear();

private:
    struct Impl;
    Impl* m_impl;
};

// Captures standard error (file descriptor 2) between construction and Text().
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string Text();  // stops capturing and returns what was written

private:
    int m_saved = -1;
    std::string m_path;
    bool m_done = false;
};

// Deterministic random bytes (xorshift), for pixel kernels' tests.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);

// First differing index of two byte ranges, or -1.
long long FirstDifference(const uint8_t* a, const uint8_t* b, size_t n);

// Waits (up to 2 s) until every other thread of the process is asleep, so
// that a fork cannot catch one of them inside the allocator.
void WaitForSleepingThreads();

// What a child run by RunInChild did: whether it exited, its exit code and
// everything it wrote to standard error.
struct ChildResult {
    bool exited = false;
    int code = -1;
    std::string err;
};

// Forks once the other threads sleep and runs `child` in the child, with its
// standard error going to a pipe and `alarmSeconds` to live; the child exits
// with what `child` returns. The parent collects the child's standard error
// and waits for it. For cases that change the process (mounts, limits, user
// ids, environment) or that must start with no image of the test's own.
ChildResult RunInChild(const std::function<int()>& child, unsigned alarmSeconds = 60);

// For a child (RunInChild): a mount namespace of the process's own with a
// tmpfs mounted at `dir` (`flags` and `options` as mount(2) takes them), so
// a full, tiny or read-only folder can be had without touching the host's.
// False when the namespace or the mount cannot be had (not root, say).
bool MountPrivateTmpfs(const std::string& dir, const std::string& options, unsigned long flags = 0);

// Sets the reporter pause for this process (tests run one case per process).
void ShortPause(unsigned milliseconds = 1);

}  // namespace bbTest
