/*
 * Gives test programs their working surroundings: a fresh temporary folder for each case, capture
 * of the log and of standard error, child processes to run risky code in, and small byte helpers.
 * A static object prepares log4cplus and waits for its threads before main runs. RunInChild
 * repeats that wait before it forks. The folder fixtures point TMP and TMPDIR at the new folder
 * and put them back to the base folder, which is read from the environment only once.
 */
#include "testsupport.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <log4cplus/appender.h>
#include <log4cplus/config.hxx>
#include <log4cplus/nullappender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include "diagnostics/OutputStuff.h"
#include "hostlog/hostlog.h"

namespace bbTest {

void WaitForSleepingThreads()
{
    const pid_t self = getpid();
    // 400 rounds of 5 ms make the 2 s limit. When it runs out the function returns all the same,
    // so callers get no sign that a thread is still running.
    for (int attempt = 0; attempt < 400; ++attempt) {
        bool quiet = true;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* e = readdir(tasks)) {
                if (e->d_name[0] == '.' || atoi(e->d_name) == self)
                    continue;
                std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
                std::string line;
                std::getline(stat, line);
                // The thread name stands in parentheses and may hold some itself, so the last one
                // counts. In "71 (a) b) R 1" it is at index 8 and the state letter at 10.
                const size_t close = line.rfind(')');
                // Blocked on a futex (or stopped): holds no allocator lock mid-way.
                if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R')
                    quiet = false;
            }
            closedir(tasks);
        }
        if (quiet)
            return;
        usleep(5000);
    }
}

namespace {
// The host's log needs an appender, or log4cplus complains on standard
// error, which the tests read. A host configures it the same way.
//
// log4cplus also starts a pool of worker threads when it is loaded. Tests
// that fork while one of those threads is still starting up (allocating)
// leave the child with an allocator lock nobody will release: the pool is
// shrunk (no appender here is asynchronous) and the process waits until the
// threads left are asleep before any test runs.
struct LogSetup {
    LogSetup()
    {
        log4cplus::setThreadPoolSize(0);
        log4cplus::Logger::getRoot().addAppender(
            log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
        WaitForSleepingThreads();
    }
} g_logSetup;
}  // namespace

void ShortPause(unsigned milliseconds) { bbDiag::SetReportPauseForTests(milliseconds); }

// If the pipe or the fork fails, the result keeps its defaults: exited false, code -1, no text. A
// child ended by a signal, such as the alarm's, also gives exited false and -1, but with the text
// it wrote.
ChildResult RunInChild(const std::function<int()>& child, unsigned alarmSeconds)
{
    ChildResult result;
    int err[2];
    if (pipe(err) != 0)
        return result;
    WaitForSleepingThreads();
    const pid_t pid = fork();
    if (pid == 0) {
        close(err[0]);
        alarm(alarmSeconds);
        dup2(err[1], 2);
        // _exit skips the exit handlers and static destructors copied from the parent, which must
        // run only there.
        _exit(child());
    }
    // The parent has to give up its own write end, or the read loop below would never see the end
    // of the pipe.
    close(err[1]);
    if (pid < 0) {
        close(err[0]);
        return result;
    }
    char buffer[512];
    ssize_t n;
    // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
    // waitpid would then never return.
    while ((n = read(err[0], buffer, sizeof buffer)) > 0)
        result.err.append(buffer, size_t(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {
// The temporary folder the test process started with, taken once, so that
// several cases in one process each get a fresh folder beside it.
const std::string& BaseFolder()
{
    static const std::string base = [] {
        const char* t = std::getenv("TMPDIR");
        return std::string(t && *t ? t : "/tmp");
    }();
    return base;
}
}  // namespace

void TempFolderTest::SetUp()
{
    // Must come before the setenv calls below: the first call fixes the base, which would
    // otherwise be this case's own folder.
    const std::string& base = BaseFolder();
    std::string pattern = base + "/bbtest_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    m_tmp = buf.data();
    setenv("TMP", m_tmp.c_str(), 1);
    setenv("TMPDIR", m_tmp.c_str(), 1);
    ShortPause();
}

void TempFolderTest::TearDown()
{
    std::error_code ec;
    std::filesystem::remove_all(m_tmp, ec);
    setenv("TMP", BaseFolder().c_str(), 1);
    setenv("TMPDIR", BaseFolder().c_str(), 1);
}

std::vector<std::string> TempFolderTest::TempEntries() const
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(m_tmp, ec))
        names.push_back(e.path().filename().string());
    return names;
}

void TempCwdTest::SetUp()
{
    TempFolderTest::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    m_savedCwd = cwd;
    ASSERT_EQ(chdir(m_tmp.c_str()), 0);
}

void TempCwdTest::TearDown()
{
    // Leave the folder before the base class removes it, so that the process does not stand in a
    // deleted directory.
    ASSERT_EQ(chdir(m_savedCwd.c_str()), 0);
    TempFolderTest::TearDown();
}

// ---- log capture ----

namespace {
class CaptureAppender : public log4cplus::Appender {
public:
    void close() override {}
    std::vector<LogEvent> events;
    std::mutex mutex;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& ev) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({ev.getLogLevel(), LOG4CPLUS_TSTRING_TO_STRING(ev.getMessage()),
                          LOG4CPLUS_TSTRING_TO_STRING(ev.getFile()), ev.getLine()});
    }
};
}  // namespace

// Both members refer to one object: the shared pointer owns it, and the raw pointer reaches its
// events and mutex.
struct LogCapture::Impl {
    log4cplus::SharedAppenderPtr appender;
    CaptureAppender* raw;
};

LogCapture::LogCapture() : m_impl(new Impl)
{
    m_impl->raw = new CaptureAppender;
    m_impl->appender = log4cplus::SharedAppenderPtr(m_impl->raw);
    log4cplus::Logger logger = CommonLogger();
    logger.setLogLevel(log4cplus::ALL_LOG_LEVEL);
    logger.addAppender(m_impl->appender);
}

LogCapture::~LogCapture()
{
    CommonLogger().removeAppender(m_impl->appender);
    delete m_impl;
}

std::vector<LogEvent> LogCapture::Events() const
{
    std::lock_guard<std::mutex> lock(m_impl->raw->mutex);
    return m_impl->raw->events;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_impl->raw->mutex);
    m_impl->raw->events.clear();
}

// ---- stderr capture ----

StderrCapture::StderrCapture()
{
    char name[] = "/tmp/bbstderr_XXXXXX";
    int fd = mkstemp(name);
    m_path = name;
    // Text buffered before the capture must reach the old target, so both streams are flushed
    // before descriptor 2 is switched.
    fflush(stderr);
    std::cerr.flush();
    m_saved = dup(2);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture() { Text(); }

std::string StderrCapture::Text()
{
    // Descriptor 2 is restored just once; a later call, the destructor's included, returns an
    // empty string.
    if (m_done)
        return {};
    m_done = true;
    fflush(stderr);
    std::cerr.flush();
    dup2(m_saved, 2);
    close(m_saved);
    std::ifstream in(m_path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(m_path.c_str());
    return ss.str();
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    // A zero state would stay zero through every shift and xor, so seed 0 is replaced. Seed 1
    // steps to 0x42021, whose top byte makes v[0] 0.
    uint32_t x = seed ? seed : 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x >> 24);
    }
    return v;
}

long long FirstDifference(const uint8_t* a, const uint8_t* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return (long long)i;
    return -1;
}

bool MountPrivateTmpfs(const std::string& dir, const std::string& options, unsigned long flags)
{
    // The order matters: mounts are made private after entering the new namespace and before the
    // tmpfs is mounted, so that it cannot spread to the host's. The first failing step ends the
    // chain.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("bbtest", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

}  // namespace bbTest
