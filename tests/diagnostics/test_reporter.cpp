/*
 * Checks the text, log events, timing and write pattern of error reports and trace lines.
 * ReportError is read from two ends, captured standard error and captured log events, which must
 * carry the same line; Trace must reach the log and leave standard error empty. The last test puts
 * a socket in place of descriptor 2 to count writes. The ReportError tests shorten the pause,
 * except the one that measures it.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include "diagnostics/OutputStuff.h"
#include "hostlog/hostlog.h"
#include "testsupport.h"

namespace {

struct ReportCase {
    const char* detail;
    const char* stderrLine;
    int line;
};

}  // namespace

TEST(Reporter, StandardErrorLinesAndLogEvents)
{
    bbTest::ShortPause();
    const ReportCase cases[] = {
        {nullptr, "Error:##err_no_memory##\n", 62},
        {"", "Error:##err_no_memory## \"\"\n", 69},
        {"  disk full\r\n", "Error:##err_no_memory## \"disk full\"\n", 69},
        {"\t\vin \"x\" y \f", "Error:##err_no_memory## \"in \"x\" y\"\n", 69},
    };
    for (const ReportCase& c : cases) {
        bbTest::LogCapture log;
        bbTest::StderrCapture err;
        ReportError("##err_no_memory##", c.detail);
        std::string text = err.Text();
        EXPECT_EQ(text, c.stderrLine);
        auto events = log.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, 40000);
        EXPECT_EQ(events[0].message + "\n", c.stderrLine);
        EXPECT_EQ(events[0].file, "include/OutputStuff");
        EXPECT_EQ(events[0].line, c.line);
    }
}

TEST(Reporter, StandardErrorLineAndPauseStayWhenTheLogIsAboveError)
{
    // The real pause: this test does not shorten it.
    CommonLogger().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    bbTest::StderrCapture err;
    auto start = std::chrono::steady_clock::now();
    ReportError("##err_unknown##", nullptr);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.Text(), "Error:##err_unknown##\n");
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 500);
}

TEST(Trace, InfoLinesWithAndWithoutDetailNeverOnStandardError)
{
    bbTest::LogCapture log;
    bbTest::StderrCapture err;
    Trace("@ BitmapBuffer::Attach start", nullptr);
    Trace("Temp file renamed to:", "  /tmp/x ");
    EXPECT_EQ(err.Text(), "");
    auto events = log.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, 20000);
    EXPECT_EQ(events[0].message, "@ BitmapBuffer::Attach start");
    EXPECT_EQ(events[0].line, 99);
    EXPECT_EQ(events[1].message, "Temp file renamed to: \"  /tmp/x \"");  // not trimmed
    EXPECT_EQ(events[1].line, 103);
    EXPECT_EQ(events[1].file, "include/OutputStuff");

    log.Clear();
    CommonLogger().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    Trace("hidden", nullptr);
    EXPECT_TRUE(log.Events().empty());
}

// Each report leaves in one write of its whole line, so reports of several
// threads or processes never merge on one line. Standard error is a
// packet socket here: every write arrives as a message of its own.
TEST(Reporter, EachReportIsOneWriteOfItsWholeLine)
{
    bbTest::ShortPause();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    dup2(pair[1], 2);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // t % 2 splits the threads evenly: 0 and 2 report without a detail, 1 and 3 with one, hence
    // kThreads / 2 of each below. kThreads must stay even.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] { ReportError("##err_no_memory##", t % 2 ? "  full disk " : nullptr); });
    for (std::thread& t : threads)
        t.join();
    // Putting the old descriptor back closes one copy of pair[1], and close(pair[1]) the other.
    // Only with no writer left does recv return 0 after the last queued message; otherwise the
    // loop would block.
    dup2(saved, 2);
    close(saved);
    close(pair[1]);
    std::vector<std::string> messages;
    // recv hands over one message a call and cuts off what exceeds the buffer, so this must be
    // larger than the longest report.
    char buffer[4096];
    ssize_t n;
    while ((n = recv(pair[0], buffer, sizeof buffer, 0)) > 0)
        messages.emplace_back(buffer, static_cast<size_t>(n));
    close(pair[0]);
    ASSERT_EQ(messages.size(), size_t(kThreads)) << ::testing::PrintToString(messages);
    int plain = 0, detailed = 0;
    for (const std::string& m : messages) {
        plain += m == "Error:##err_no_memory##\n";
        detailed += m == "Error:##err_no_memory## \"full disk\"\n";
    }
    EXPECT_EQ(plain, kThreads / 2) << ::testing::PrintToString(messages);
    EXPECT_EQ(detailed, kThreads / 2) << ::testing::PrintToString(messages);
}
