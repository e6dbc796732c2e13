#include "diagnostics/OutputStuff.h"

#include <cstdio>
#include <exception>

#include <log4cplus/logger.h>

#include "hostlog/hostlog.h"
#include "platform/platform.h"

namespace bbDiag {

namespace {

#if defined(BB_TEST_HOOKS)
unsigned g_pauseMs = 500;
#else
constexpr unsigned g_pauseMs = 500;
#endif

// The default C locale's white space: blank, \t, \n, \v, \f, \r.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trimmed(const char* text)
{
    std::string s(text);
    size_t begin = 0, end = s.size();
    while (begin < end && IsSpace(s[begin]))
        ++begin;
    while (end > begin && IsSpace(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

}  // namespace

#if defined(BB_TEST_HOOKS)
void SetReportPauseForTests(unsigned milliseconds) { g_pauseMs = milliseconds; }
#endif

void LogAt(int level, const std::string& text, const char* file, int line)
{
    // A failing logger must never take the caller down with it.
    try {
        if (!CommonLogger().isEnabledFor(level))
            return;
        CommonLogger().forcedLog(level, LOG4CPLUS_STRING_TO_TSTRING(text), file, line);
    } catch (...) {
    }
}

}  // namespace bbDiag

void ReportError(const char* key, const char* detail)
{
    try {
        std::string text = "Error:";
        text += key ? key : "";
        int line = 62;
        if (detail) {
            text += " \"";
            text += bbDiag::Trimmed(detail);
            text += '"';
            line = 69;
        }
        // The line and its end in one write: reports made at once by
        // several threads or processes never merge on one line.
        bbPlatform::WriteStandardError(text + "\n");
        bbDiag::LogAt(bbDiag::kLevelError, text, bbDiag::kOutputStuffFile, line);
    } catch (...) {
        // The reporter has no failure of its own.
    }
    bbPlatform::Sleep(bbDiag::g_pauseMs);
}

void Trace(const char* message, const char* detail)
{
    try {
        if (!CommonLogger().isEnabledFor(bbDiag::kLevelInfo))
            return;
        std::string text = message ? message : "";
        int line = 99;
        if (detail) {
            text += " \"";
            text += detail;
            text += '"';
            line = 103;
        }
        CommonLogger().forcedLog(bbDiag::kLevelInfo, LOG4CPLUS_STRING_TO_TSTRING(text),
                                 bbDiag::kOutputStuffFile, line);
    } catch (...) {
    }
}
