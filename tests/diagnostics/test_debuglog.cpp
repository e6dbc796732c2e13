// The debug logging framework: INI integers, the settings file, the
// announcement, decorated and raw lines, the trace file and failed checks.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/debuglog/DebugLog.h"
#include "platform/platform.h"
#include "testsupport.h"

using namespace bbDebugLog;

namespace {

// Taken by the sink because loggers may write from several threads at once. The tests read and
// clear g_console without it, so they must first join every thread that logs.
std::mutex g_consoleMutex;
std::vector<std::string> g_console;

// Each call of the sink adds one element, so g_console.size() counts writes and not lines: an
// announcement arrives as six pieces, a line from Log as one.
void CaptureConsole(const char* text)
{
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    g_console.push_back(text);
}

// A file that cannot be opened also reads as "", so an empty result does not prove that the file
// exists.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs each case in a private current directory (the settings and the
// trace file live there) with the debugger console captured.
class DebugLogTest : public bbTest::TempCwdTest {
protected:
    void SetUp() override
    {
        TempCwdTest::SetUp();
        g_console.clear();
        bbPlatform::SetDebugConsoleSink(CaptureConsole);
    }
    void TearDown() override
    {
        bbPlatform::SetDebugConsoleSink(nullptr);
        TempCwdTest::TearDown();
    }
    void Settings(const std::string& text) { WriteFile("Debug.plist", text); }
    std::string Console() const
    {
        std::string all;
        for (auto& s : g_console)
            all += s;
        return all;
    }
};

// A logger that keeps what Log formats, to read failed-check reports.
class RecordingLogger : public AbstractLogger {
public:
    void LogW(const wchar_t*, ...) override {}
    void Log(const char* format, ...) override
    {
        char text[kLineBytes];
        va_list args;
        va_start(args, format);
        FormatNarrow(text, format, args);
        va_end(args);
        lines.push_back(text);
    }
    void LogRawW(const wchar_t*, ...) override {}
    void LogRaw(const char*, ...) override {}
    std::vector<std::string> lines;
};

// Upper case without leading zeros, the form the log lines use for a thread id: 48879 gives
// "BEEF".
std::string Hex(unsigned long v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%lX", v);
    return b;
}

}  // namespace

// ---- the INI reader ----

TEST_F(DebugLogTest, IniIntegersFollowTheProfileRules)
{
    Settings("; comment\n"
             "[Other]\nKey=5\n"
             "  [ modules ]  \n"
             "  imageprocessing =  12abc \n"
             "Empty=\n"
             "Letters=abc\n"
             "Negative=-3\n"
             "Quoted=\"42\"\n"
             "[Format]\nShowTime=1\n");
    // The defaults differ from what the stored text parses to, 99 against 12, 0 or 42, so falling
    // back cannot pass for reading. The result is unsigned: -3 comes back as 4294967293 where
    // unsigned has 32 bits.
    struct Case {
        const char* section;
        const char* key;
        int def;
        unsigned expected;
    } cases[] = {
        {"Modules", "ImageProcessing", 99, 12},  // case-insensitive, leading digits
        {"MODULES", "IMAGEPROCESSING", 99, 12},
        {"Modules", "Empty", 99, 99},            // an empty value gives the default
        {"Modules", "Letters", 99, 0},           // present but not a number
        {"Modules", "Negative", 99, static_cast<unsigned>(-3)},
        {"Modules", "Quoted", 99, 42},
        {"Modules", "Missing", 7, 7},
        {"Modules", "Key", 7, 7},                // only in another section
        {"Missing", "Key", 8, 8},
        {"format", "showtime", 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bbPlatform::GetPrivateProfileIntA(c.section, c.key, c.def, "./Debug.plist"), c.expected)
            << c.section << "/" << c.key;
    EXPECT_EQ(bbPlatform::GetPrivateProfileIntA("Modules", "ImageProcessing", 6, "./NoSuchFile.ini"), 6u);
}

TEST_F(DebugLogTest, GetIntTellsAMissingKeyFromStoredValues)
{
    // GetInt must report a stored value whatever it is. A single lookup compared with one default
    // would take Probe=6844 for a missing key when 6844 is that default.
    Settings("[S]\nZero=0\nProbe=6844\nSeven=7\n");
    TPreferencesStorage<char> storage("./Debug.plist");
    int value = -1;
    EXPECT_TRUE(storage.GetInt("S", "Zero", &value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(storage.GetInt("S", "Probe", &value));  // the probe default itself, stored
    EXPECT_EQ(value, 6844);
    EXPECT_TRUE(storage.GetInt("S", "Seven", &value));
    EXPECT_EQ(value, 7);
    value = 123;
    EXPECT_FALSE(storage.GetInt("S", "Missing", &value));
    EXPECT_EQ(value, 123);  // unchanged

    EXPECT_FALSE(storage.GetInt(nullptr, "Seven", &value));
    EXPECT_EQ(storage.LastError(), 87);
    EXPECT_FALSE(storage.GetInt("S", nullptr, &value));
    EXPECT_EQ(storage.LastError(), 87);
    EXPECT_FALSE(storage.GetInt("S", "Seven", nullptr));
    EXPECT_EQ(storage.LastError(), 87);

    // An empty or null path is accepted by the constructor; the failure shows in GetInt, with a
    // code other than the one for null arguments.
    TPreferencesStorage<char> empty("");
    EXPECT_FALSE(empty.GetInt("S", "Seven", &value));
    EXPECT_EQ(empty.LastError(), 13);
    TPreferencesStorage<char> none(nullptr);
    EXPECT_FALSE(none.GetInt("S", "Seven", &value));
    EXPECT_EQ(none.LastError(), 13);
}

// ---- construction, announcement and outputs ----

TEST_F(DebugLogTest, UnconfiguredModuleAnnouncesItselfAndWritesNothing)
{
    {
        // No settings file has been written in this test's directory, so the mask falls to 0 and
        // the announcement is the only output.
        Logger<PrintingPolicyCombo> log("ImageProcessing");
        // The vector comparison fixes the split into pieces as well as the text.
        // ModuleLoggerIsBuiltOnceAcrossThreads relies on that split when it counts elements equal
        // to "Module ".
        const std::vector<std::string> expected = {"Module ", "ImageProcessing", " does not log",
                                                   ". For settings see: ", "./Debug.plist", "\r\n"};
        EXPECT_EQ(g_console, expected);
        g_console.clear();
        log.Log("nobody reads %d", 1);
        log.LogRaw("nor this\n");
        EXPECT_TRUE(g_console.empty());
        EXPECT_EQ(log.Modes(), 0);
        EXPECT_FALSE(log.ShowTime() || log.ShowModule() || log.ShowThread());
    }
    // The trace file is created whatever the settings say, and stays empty.
    struct stat st {};
    // stat tells an empty file from a missing one, which ReadFile cannot. The logger is destroyed
    // by now, so text it still held would show in the size.
    ASSERT_EQ(stat("QMTest.log", &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(DebugLogTest, AnnouncementNamesEveryOutputBit)
{
    // The mask is a sum of bits, and the phrases follow in rising order: 7 = 1 + 2 + 4 names
    // console, file and beeps.
    struct Case {
        int mask;
        std::string pieces;
    } cases[] = {
        {1, " logs to debug console"},
        {2, " logs to file"},
        {4, " beeps"},
        {7, " logs to debug console logs to file beeps"},
    };
    for (const Case& c : cases) {
        Settings("[Modules]\nImageProcessing=" + std::to_string(c.mask) + "\n");
        // Cleared before the logger is built, since the announcement itself is under test; tests
        // of later output clear after construction to drop it.
        g_console.clear();
        Logger<PrintingPolicyCombo> log("ImageProcessing");
        EXPECT_EQ(Console(), "Module ImageProcessing" + c.pieces + ". For settings see: ./Debug.plist\r\n")
            << c.mask;
    }
}

TEST_F(DebugLogTest, BeepsAloneProduceNoOutput)
{
    Settings("[Modules]\nImageProcessing=4\n[Format]\nShowModule=1\n");
    Logger<PrintingPolicyCombo> log("ImageProcessing");
    g_console.clear();
    log.Log("silent");
    log.LogRaw("silent\n");
    EXPECT_TRUE(g_console.empty());
    EXPECT_EQ(ReadFile("QMTest.log"), "");
}

TEST_F(DebugLogTest, FullDecorationGoesToConsoleAndFile)
{
    Settings("[Modules]\nImageProcessing=3\n[Format]\nShowTime=1\nShowModule=1\nShowThread=1\n");
    Logger<PrintingPolicyCombo> log("ImageProcessing");
    g_console.clear();
    log.Log("value %d of %s", 5, "six");
    ASSERT_EQ(g_console.size(), 1u);
    const std::string line = g_console[0];
    // Must be read on the thread that logs, since the line carries the caller's kernel thread id.
    // Hex digits have no special meaning in a regex, so the text goes into the pattern unescaped.
    const std::string tid = Hex(static_cast<unsigned long>(syscall(SYS_gettid)));
    std::regex shape(R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] ImageProcessing \{)" + tid +
                     R"(\}: value 5 of six\r\n$)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    // The file must repeat the console line byte for byte, time stamp included; a stamp taken anew
    // for each sink could differ in its milliseconds.
    EXPECT_EQ(ReadFile("QMTest.log"), line);
}

TEST_F(DebugLogTest, DecorationsCombine)
{
    // The parts shown are joined by single blanks, and ": " comes once after the last one. With no
    // part shown the colon goes too, and the line is just "msg" and its end.
    const std::string tid = Hex(static_cast<unsigned long>(syscall(SYS_gettid)));
    struct Case {
        const char* format;
        std::string pattern;
    } cases[] = {
        {"", "^msg\\r\\n$"},
        {"ShowModule=1\n", "^ImageProcessing: msg\\r\\n$"},
        {"ShowThread=1\n", "^\\{" + tid + "\\}: msg\\r\\n$"},
        {"ShowTime=1\n", R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\]: msg\r\n$)"},
        {"ShowModule=1\nShowThread=1\n", "^ImageProcessing \\{" + tid + "\\}: msg\\r\\n$"},
        {"ShowTime=1\nShowModule=1\n", R"(^\[[^\]]+\] ImageProcessing: msg\r\n$)"},
    };
    for (const Case& c : cases) {
        Settings(std::string("[Modules]\nImageProcessing=1\n[Format]\n") + c.format);
        Logger<PrintingPolicyCombo> log("ImageProcessing");
        g_console.clear();
        log.Log("msg");
        ASSERT_EQ(g_console.size(), 1u) << c.format;
        EXPECT_TRUE(std::regex_match(g_console[0], std::regex(c.pattern))) << c.format << g_console[0];
    }
}

TEST_F(DebugLogTest, OutputBitsChooseTheSinks)
{
    Settings("[Modules]\nImageProcessing=2\n");
    {
        Logger<PrintingPolicyCombo> log("ImageProcessing");
        g_console.clear();
        log.Log("to file");
        log.LogRaw("raw\n");
        EXPECT_TRUE(g_console.empty());
    }
    // Log adds the line end itself, while LogRaw only expands the one in its text, so both lines
    // end in "\r\n". The announcement does not go to the file, although mask 2 selects it.
    EXPECT_EQ(ReadFile("QMTest.log"), "to file\r\nraw\r\n");

    Settings("[Modules]\nImageProcessing=1\n");
    {
        Logger<PrintingPolicyCombo> log("ImageProcessing");
        g_console.clear();
        log.Log("to console");
        EXPECT_EQ(Console(), "to console\r\n");
    }
    EXPECT_EQ(ReadFile("QMTest.log"), "to file\r\nraw\r\n");  // appended to, never truncated
}

TEST_F(DebugLogTest, TraceFileIsAppendedAcrossLoggers)
{
    WriteFile("QMTest.log", "earlier run\r\n");
    Settings("[Modules]\nImageProcessing=2\n");
    {
        Logger<PrintingPolicyCombo> log("ImageProcessing");
        log.Log("first");
    }
    {
        Logger<PrintingPolicyCombo> log("ImageProcessing");
        log.Log("second");
    }
    EXPECT_EQ(ReadFile("QMTest.log"), "earlier run\r\nfirst\r\nsecond\r\n");
}

TEST_F(DebugLogTest, LongMessagesAreCutToTheLine)
{
    Settings("[Modules]\nImageProcessing=1\n");
    Logger<PrintingPolicyCombo> log("ImageProcessing");
    // With its terminator this text fills 1024 bytes by itself. The line end takes precedence, so
    // the last two characters go.
    const std::string message(1023, 'x');
    g_console.clear();
    log.Log("%s", message.c_str());
    ASSERT_EQ(g_console.size(), 1u);
    // 1021 characters, the line end, and the terminator make 1024 bytes.
    EXPECT_EQ(g_console[0], std::string(1021, 'x') + "\r\n");

    Settings("[Modules]\nImageProcessing=1\n[Format]\nShowModule=1\nShowThread=1\n");
    Logger<PrintingPolicyCombo> decorated("ImageProcessing");
    g_console.clear();
    decorated.Log("%s", std::string(5000, 'y').c_str());
    ASSERT_EQ(g_console.size(), 1u);
    // The prefix comes out of the same 1023 characters, so fewer than 1021 y's remain. Their
    // number depends on the length of the thread id, hence the check of size and ending alone.
    EXPECT_EQ(g_console[0].size(), 1023u);
    EXPECT_EQ(g_console[0].substr(1021), "\r\n");
}

TEST_F(DebugLogTest, RawLinesExpandLineFeedsWithinTheBuffer)
{
    Settings("[Modules]\nImageProcessing=1\n[Format]\nShowModule=1\n");
    Logger<PrintingPolicyCombo> log("ImageProcessing");
    g_console.clear();
    log.LogRaw("a\nb");
    EXPECT_EQ(Console(), "a\r\nb");  // no decoration, no line end added

    // A text of line feeds near the limit: whole pairs only, inside 1023 bytes.
    g_console.clear();
    // 1000 line feeds would grow to 2000 bytes. 1023 / 2 gives 511 pairs, 1022 bytes, and the byte
    // left over must not get a lone "\r".
    log.LogRaw("%s", std::string(1000, '\n').c_str());
    std::string crlf;
    for (int i = 0; i < 511; ++i)
        crlf += "\r\n";
    EXPECT_EQ(Console(), crlf);

    char buffer[kLineBytes] = {};
    std::string text = std::string(1020, 'z') + "\n\n";
    // Copies 1022 characters and the terminator. ExpandNewlines then works in place: the first
    // pair brings the text to 1022, a second would need 1024 characters where 1023 fit.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    ExpandNewlines(buffer);
    EXPECT_EQ(std::string(buffer), std::string(1020, 'z') + "\r\n");  // the second pair does not fit
}

TEST_F(DebugLogTest, WideFormatsBecomeNarrowLines)
{
    Settings("[Modules]\nImageProcessing=1\n");
    Logger<PrintingPolicyCombo> log("ImageProcessing");
    g_console.clear();
    log.LogW(L"wide %ls %d", L"text", 7);
    log.LogRawW(L"r\n");
    ASSERT_EQ(g_console.size(), 2u);
    EXPECT_EQ(g_console[0], "wide text 7\r\n");
    EXPECT_EQ(g_console[1], "r\r\n");
}

TEST_F(DebugLogTest, FailedCheckReportTexts)
{
    RecordingLogger rec;
    // The caller and the context go into the report as given. In the second call both are null:
    // the caller becomes "UNKNOWN CALLER" and the Context line drops out.
    ReportFailedCheck("bool __thiscall PrintingPolicyFile::Print(const char *)", "IsValid()", &rec, 111, "Invariant");
    ReportFailedCheck(nullptr, "(bytes_written == bytes_available)", &rec, 148, nullptr);
    ASSERT_EQ(rec.lines.size(), 2u);
    EXPECT_EQ(rec.lines[0],
              "Expression  IsValid()  failed!\nContext: Invariant \n"
              "bool __thiscall PrintingPolicyFile::Print(const char *),\nPlatformCore/PrintingPolicyFile(111)");
    EXPECT_EQ(rec.lines[1],
              "Expression  (bytes_written == bytes_available)  failed!\n"
              "UNKNOWN CALLER,\nPlatformCore/PrintingPolicyFile(148)");
}

TEST_F(DebugLogTest, UnopenableTraceFileStillReachesTheConsole)
{
    ASSERT_EQ(mkdir("QMTest.log", 0700), 0);  // a directory cannot be opened for writing
    Settings("[Modules]\nImageProcessing=3\n");
    Logger<PrintingPolicyCombo> log("ImageProcessing");
    // The logger is usable though its file is not: Print returns false and, with mask 3, the
    // console still gets the line.
    EXPECT_FALSE(log.PolicyForTests().m_file.IsValid());
    EXPECT_FALSE(log.PolicyForTests().m_file.Print("x"));
    g_console.clear();
    log.Log("still here");
    EXPECT_EQ(Console(), "still here\r\n");  // the failed checks go to the silent fallback
}

TEST_F(DebugLogTest, TraceFileDoesNotFollowASymbolicLink)
{
    const std::string victim = m_tmp + "/victim.txt";
    // The target exists already, so an open that followed the link would succeed and could append
    // after "keep".
    WriteFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), "QMTest.log"), 0);
    Settings("[Modules]\nImageProcessing=2\n");
    Logger<PrintingPolicyCombo> log("ImageProcessing");
    log.Log("must not land in the victim");
    EXPECT_FALSE(log.PolicyForTests().m_file.IsValid());
    EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(DebugLogTest, FallbackLoggerIsSilent)
{
    AbstractLogger* fallback = FallbackLog();
    ASSERT_EQ(fallback, FallbackLog());
    fallback->Log("dropped %d", 1);
    fallback->LogRaw("dropped\n");
    EXPECT_TRUE(g_console.empty());
    // The cast is unchecked, so FallbackLog must keep returning exactly this Logger type; with
    // another type the calls below are undefined.
    auto* fixed = static_cast<Logger<PrintingPolicyDebugConsole>*>(fallback);
    EXPECT_STREQ(fixed->Module(), "ODS");
    EXPECT_EQ(fixed->Modes(), 2);
    EXPECT_FALSE(fixed->ShowTime());
    EXPECT_TRUE(fixed->ShowModule());
    EXPECT_TRUE(fixed->ShowThread());
}

TEST_F(DebugLogTest, ModuleLoggerIsBuiltOnceAcrossThreads)
{
    // Sized before the threads start, so each writes its own element without a lock and the vector
    // does not move. The joins come before the first read.
    std::vector<AbstractLogger*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = ImageProcessingLog(); });
    for (auto& t : threads)
        t.join();
    for (AbstractLogger* p : seen)
        EXPECT_EQ(p, seen[0]);
    // SetUp emptied g_console, so the count is 1 only if ImageProcessingLog was not called earlier
    // in this process.
    int announcements = 0;
    for (auto& s : g_console)
        announcements += s == "Module ";
    EXPECT_EQ(announcements, 1);
    EXPECT_STREQ(static_cast<Logger<PrintingPolicyCombo>*>(seen[0])->Module(), "ImageProcessing");
}

TEST_F(DebugLogTest, ConsoleGoesToStandardErrorOnlyWhenAsked)
{
    // The fixture's sink is removed, and so is a value inherited from the environment, so that the
    // first call meets neither.
    bbPlatform::SetDebugConsoleSink(nullptr);
    unsetenv("BB_DEBUG_CONSOLE");
    {
        bbTest::StderrCapture err;
        bbPlatform::OutputDebugStringA("hidden");
        EXPECT_EQ(err.Text(), "");
    }
    // Set after a call has already been made in this process, so the variable must be looked up
    // again and not kept from the first use.
    setenv("BB_DEBUG_CONSOLE", "stderr", 1);
    {
        bbTest::StderrCapture err;
        bbPlatform::OutputDebugStringA("shown\r\n");
        EXPECT_EQ(err.Text(), "shown\r\n");
    }
    unsetenv("BB_DEBUG_CONSOLE");
}
