// The formatting stages, the failed-check report, the two console-facing
// policies, the logger template and the library's two loggers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "diagnostics/debuglog/DebugLog.h"
#include "platform/platform.h"

namespace bbDebugLog {

// A null format leaves the zero fill in place, so the result is then an empty string.
void FormatNarrow(char (&text)[kLineBytes], const char* format, va_list args)
{
    std::memset(text, 0, sizeof text);
    if (format)
        std::vsnprintf(text, sizeof text, format, args);
}

// Expands the whole message as wide text first, then converts it character by character in the
// current C locale.
void FormatWide(char (&text)[kLineBytes], const wchar_t* format, va_list args)
{
    std::memset(text, 0, sizeof text);
    if (!format)
        return;
    wchar_t wide[kLineBytes];
    std::wmemset(wide, 0, kLineBytes);
    std::vswprintf(wide, kLineBytes, format, args);
    // When the expansion does not fit, vswprintf returns an error instead of a length; this
    // terminator bounds the loop below in that case too.
    wide[kLineBytes - 1] = 0;

    std::mbstate_t state{};
    char bytes[16];  // MB_LEN_MAX of any locale fits
    size_t out = 0;
    for (const wchar_t* p = wide; *p; ++p) {
        size_t n = std::wcrtomb(bytes, *p, &state);
        if (n == static_cast<size_t>(-1)) {
            // After a failed conversion the shift state is unspecified, so it is reset before the
            // next character.
            state = std::mbstate_t{};
            bytes[0] = '?';
            n = 1;
        }
        // Stops before a character that would not fit whole: with 1022 bytes out, a three-byte
        // character is dropped rather than split, and the terminator keeps its place.
        if (out + n > kLineBytes - 1)
            break;
        std::memcpy(text + out, bytes, n);
        out += n;
    }
    text[out] = 0;
}

// Module "ODS" and thread 0x1A without the time give "ODS {1A}: message" and the line end; with
// all three decorations off, the message has no separator before it.
size_t Decorate(char (&line)[kLineBytes], const char* module, bool showTime, bool showModule,
                bool showThread, const char* message)
{
    char scratch[256];
    size_t len = 0;
    line[0] = 0;
    auto append = [&](const char* piece) {
        size_t n = std::min(std::strlen(piece), kLineBytes - 1 - len);
        std::memcpy(line + len, piece, n);
        len += n;
        line[len] = 0;
    };

    if (showTime) {
        bbPlatform::LocalTime t = bbPlatform::GetLocalTime();
        std::snprintf(scratch, sizeof scratch, "[%4u/%02u/%02u %02u:%02u:%02u.%03u]", t.year, t.month,
                      t.day, t.hour, t.minute, t.second, t.milliseconds);
        append(scratch);
    }
    if (showModule) {
        if (len)
            append(" ");
        append(module);
    }
    if (showThread) {
        if (len)
            append(" ");
        std::snprintf(scratch, sizeof scratch, "{%lX}: ", bbPlatform::CurrentThreadId());
        append(scratch);
    } else if (len) {
        append(": ");
    }
    // The decorations take at most ~180 bytes, so there is always room for
    // the line end and the terminator: the message gets what is left.
    size_t room = kLineBytes - len;
    // Three bytes are kept for the carriage return, the line feed and the terminator: after 30
    // bytes of decoration room is 994, the message gets at most 991, and the line is at most 1023
    // long.
    size_t n = std::min(std::strlen(message), room - 3);
    std::memcpy(line + len, message, n);
    len += n;
    line[len++] = '\r';
    line[len++] = '\n';
    line[len] = 0;
    return len;
}

// The first pass counts what fits, the second moves it into place from the end, so no second
// buffer is needed. For a, line feed, b, fit is 3 and expanded 4: b goes to index 3, the line feed
// to 2, its carriage return to 1, and a stays at 0.
void ExpandNewlines(char (&text)[kLineBytes])
{
    const size_t len = strnlen(text, kLineBytes - 1);
    // How much of the text fits once expanded; a line feed only goes in
    // whole, with its carriage return.
    size_t fit = 0, expanded = 0;
    for (; fit < len; ++fit) {
        size_t need = text[fit] == '\n' ? 2 : 1;
        if (expanded + need > kLineBytes - 1)
            break;
        expanded += need;
    }
    // Backwards, so that every byte is read before it is overwritten.
    text[expanded] = 0;
    size_t w = expanded;
    for (size_t r = fit; r-- > 0;) {
        if (text[r] == '\n') {
            text[--w] = '\n';
            text[--w] = '\r';
        } else {
            text[--w] = text[r];
        }
    }
}

void ReportFailedCheck(const char* caller, const char* expression, AbstractLogger* logger, long line,
                       const char* context)
{
    if (!logger)
        return;
    char what[kLineBytes];
    char where[kLineBytes];
    int n = std::snprintf(what, sizeof what, "Expression  %s  failed!", expression ? expression : "");
    // The context is added only if the first part fitted whole: a cut snprintf returns the length
    // it wanted, which would put what + n past the array.
    if (context && n >= 0 && static_cast<size_t>(n) < sizeof what)
        std::snprintf(what + n, sizeof what - static_cast<size_t>(n), "\nContext: %s ", context);
    std::snprintf(where, sizeof where, "%s,\n%s(%ld)", caller ? caller : "UNKNOWN CALLER", kCheckSource,
                  line);
    // The texts go in as arguments, not as the format, so a percent sign in an expression or
    // system message is printed as it is.
    logger->Log("%s\n%s", what, where);
}

// ---- policies ----

void PrintingPolicyDebugConsole::Decorated(const char* line) { bbPlatform::OutputDebugStringA(line); }
void PrintingPolicyDebugConsole::Raw(const char* text) { bbPlatform::OutputDebugStringA(text); }

void PrintingPolicyCombo::Decorated(const char* line)
{
    // With the console on, an unopened file still reaches Print, which reports it to the fallback
    // logger; with the console off the line is dropped without a report.
    if (m_console)
        bbPlatform::OutputDebugStringA(line);
    else if (!m_file.IsValid())
        return;
    m_file.Print(line);
}

void PrintingPolicyCombo::Raw(const char* text)
{
    if (m_console)
        bbPlatform::OutputDebugStringA(text);
    m_file.Print(text);
}

// ---- the logger ----

template <class Policy>
Logger<Policy>::Logger(const char* module)
{
    // The order matters: the module name is the key ReadModuleSettings looks up, and ApplyModes
    // needs the modes it finds. The policy member already exists by then, so PrintingPolicyCombo
    // has tried to open the trace file whatever the settings say.
    SetModule(module);
    ReadModuleSettings();
    m_policy.ApplyModes(m_modes);
}

template <class Policy>
Logger<Policy>::Logger(const char* module, int32_t modes, bool showTime, bool showModule, bool showThread,
                       bool enabled)
    : m_modes(modes), m_showTime(showTime), m_showModule(showModule), m_showThread(showThread)
{
    SetModule(module);
    // The policy follows enabled alone; modes is only kept for Modes().
    m_policy.SetEnabled(enabled);
}

template <class Policy>
void Logger<Policy>::SetModule(const char* module)
{
    std::memset(m_module, 0, sizeof m_module);
    if (module)
        std::strncpy(m_module, module, sizeof m_module - 1);
}

template <class Policy>
void Logger<Policy>::ReadModuleSettings()
{
    TPreferencesStorage<char> settings(kSettingsFile);
    int value = 0;
    m_modes = settings.GetInt("Modules", m_module, &value) ? value : 0;

    // Written straight to the debugger console, not through the policy, so a module is announced
    // even when it logs nothing.
    bbPlatform::OutputDebugStringA("Module ");
    bbPlatform::OutputDebugStringA(m_module);
    if (m_modes & kToConsole)
        bbPlatform::OutputDebugStringA(" logs to debug console");
    if (m_modes & kToFile)
        bbPlatform::OutputDebugStringA(" logs to file");
    if (m_modes & kBeeps)
        bbPlatform::OutputDebugStringA(" beeps");
    if (m_modes == 0)
        bbPlatform::OutputDebugStringA(" does not log");
    bbPlatform::OutputDebugStringA(". For settings see: ");
    bbPlatform::OutputDebugStringA(kSettingsFile);
    bbPlatform::OutputDebugStringA("\r\n");

    auto flag = [&](const char* key) {
        int v = 0;
        return settings.GetInt("Format", key, &v) && v != 0;
    };
    m_showTime = flag("ShowTime");
    m_showModule = flag("ShowModule");
    m_showThread = flag("ShowThread");
}

template <class Policy>
void Logger<Policy>::EmitDecorated(const char* message)
{
    char line[kLineBytes];
    Decorate(line, m_module, m_showTime, m_showModule, m_showThread, message);
    m_policy.Decorated(line);
}

template <class Policy>
void Logger<Policy>::LogW(const wchar_t* format, ...)
{
    if (!m_policy.Active())
        return;
    char text[kLineBytes];
    va_list args;
    va_start(args, format);
    FormatWide(text, format, args);
    va_end(args);
    EmitDecorated(text);
}

template <class Policy>
void Logger<Policy>::Log(const char* format, ...)
{
    if (!m_policy.Active())
        return;
    char text[kLineBytes];
    va_list args;
    va_start(args, format);
    FormatNarrow(text, format, args);
    va_end(args);
    EmitDecorated(text);
}

template <class Policy>
void Logger<Policy>::LogRawW(const wchar_t* format, ...)
{
    if (!m_policy.Active())
        return;
    char text[kLineBytes];
    va_list args;
    va_start(args, format);
    FormatWide(text, format, args);
    va_end(args);
    // Raw output skips Decorate, so nothing adds a line end; the text's own line feeds are all it
    // has.
    ExpandNewlines(text);
    m_policy.Raw(text);
}

template <class Policy>
void Logger<Policy>::LogRaw(const char* format, ...)
{
    if (!m_policy.Active())
        return;
    char text[kLineBytes];
    va_list args;
    va_start(args, format);
    FormatNarrow(text, format, args);
    va_end(args);
    ExpandNewlines(text);
    m_policy.Raw(text);
}

template class Logger<PrintingPolicyDebugConsole>;
template class Logger<PrintingPolicyCombo>;

AbstractLogger* FallbackLog()
{
    // The last argument switches the policy off, so Log returns before formatting and kToFile has
    // no effect. With the console policy, a file failure reported here cannot lead back into
    // PrintingPolicyFile.
    static Logger<PrintingPolicyDebugConsole> log("ODS", kToFile, false, true, true, false);
    return &log;
}

AbstractLogger* ImageProcessingLog()
{
    // The fallback logger is made first, so it outlives this one at exit,
    // when the file policy's destructor may still report to it.
    static AbstractLogger* const log = [] {
        FallbackLog();
        // The settings are read once, in this constructor, so later edits to the file do not reach
        // the running process.
        static Logger<PrintingPolicyCombo> module("ImageProcessing");
        return static_cast<AbstractLogger*>(&module);
    }();
    return log;
}

}  // namespace bbDebugLog
