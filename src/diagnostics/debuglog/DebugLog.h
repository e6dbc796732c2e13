// The developers' debug logging framework: per-module loggers that format
// printf-style messages, decorate them (time, module, thread id) and send
// them to the debugger console, the trace file "./QMTest.log", or both, as
// the settings file "./Debug.plist" in the current directory says.
//
// This is separate from the host's log (OutputStuff.h). Nothing here is
// allocated per message: every stage formats into a fixed 1024-byte array on
// the caller's stack, and a logger whose outputs are all off returns before
// it formats anything, so a trace call of a silent module costs a static
// guard test and one virtual call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace bbDebugLog {

// Fixed names; both are relative to the process's current directory.
inline constexpr const char* kSettingsFile = "./Debug.plist";
inline constexpr const char* kLogFile = "./QMTest.log";
// The source name shown in failed-check reports.
inline constexpr const char* kCheckSource = "PlatformCore/PrintingPolicyFile";

// Size of every formatting stage, terminator included.
inline constexpr size_t kLineBytes = 1024;

// Output bits of a module's "Modules" setting.
enum : int32_t { kToConsole = 1, kToFile = 2, kBeeps = 4 };

// The logging interface. The four operations keep this slot order (wide,
// narrow, raw wide, raw narrow), then the destructor.
class AbstractLogger {
public:
    virtual void LogW(const wchar_t* format, ...) = 0;
    virtual void Log(const char* format, ...) = 0;
    virtual void LogRawW(const wchar_t* format, ...) = 0;
    virtual void LogRaw(const char* format, ...) = 0;
    virtual ~AbstractLogger() = default;
};

// ---- formatting stages (Logger.cpp) ----

// Expands a narrow format into `text` (zero-filled first), at most 1023
// characters.
void FormatNarrow(char (&text)[kLineBytes], const char* format, va_list args);
// Expands a wide format into a 1024-character wide buffer and converts it
// to narrow text, at most 1023 bytes; characters the locale cannot express
// become '?'.
void FormatWide(char (&text)[kLineBytes], const wchar_t* format, va_list args);
// Builds a decorated line: "[time]", " module", " {thread id}: " (or ": "
// after anything), the message cut to the room left less 3 bytes, "\r\n".
// Returns the line's length.
size_t Decorate(char (&line)[kLineBytes], const char* module, bool showTime, bool showModule,
                bool showThread, const char* message);
// Replaces every line feed by a carriage return and a line feed, in place.
// A text that would outgrow the buffer is cut after the last character (or
// whole line end) that fits, so the result is at most 1023 bytes.
void ExpandNewlines(char (&text)[kLineBytes]);

// Reports a failed check to `logger`: "Expression  %s  failed!" (with
// "\nContext: %s " when a context is given), then the location
// "%s,\n%s(%ld)" of caller (or "UNKNOWN CALLER"), source name and line.
void ReportFailedCheck(const char* caller, const char* expression, AbstractLogger* logger, long line,
                       const char* context);

// ---- settings ----

template <class Char>
struct PreferencesStorageTraits;

template <>
struct PreferencesStorageTraits<char> {
    static unsigned ReadInt(const char* section, const char* key, int defaultValue, const char* path);
    static size_t Length(const char* text);
};

// Integer settings of one INI file.
template <class Char, class Traits = PreferencesStorageTraits<Char>>
class TPreferencesStorage {
public:
    explicit TPreferencesStorage(const Char* path);
    virtual ~TPreferencesStorage();
    TPreferencesStorage(const TPreferencesStorage&) = delete;
    TPreferencesStorage& operator=(const TPreferencesStorage&) = delete;

    // Reads `key` of `section` into *result. False when the key is missing
    // (result unchanged) or the call is unusable: no path (last error 13),
    // no section, key or result (last error 87).
    bool GetInt(const Char* section, const Char* key, int* result);
    int32_t LastError() const { return m_lastError; }

private:
    int32_t m_lastError = 0;
    Char* m_path = nullptr;
};

extern template class TPreferencesStorage<char, PreferencesStorageTraits<char>>;

// ---- printing policies ----

// The trace file, opened on construction and appended to; never truncated.
class PrintingPolicyFile {
public:
    PrintingPolicyFile();
    ~PrintingPolicyFile();
    PrintingPolicyFile(const PrintingPolicyFile&) = delete;
    PrintingPolicyFile& operator=(const PrintingPolicyFile&) = delete;

    bool IsValid() const { return m_handle >= 0; }
    // Appends `text` (without its terminator) at the end of the file.
    bool Print(const char* text);

    int m_handle = -1;
    bool m_enabled = true;
};

// Lines go to the debugger console while enabled.
class PrintingPolicyDebugConsole {
public:
    bool Active() const { return m_enabled; }
    void ApplyModes(int32_t modes) { m_enabled = (modes & kToConsole) != 0; }
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    void Decorated(const char* line);
    void Raw(const char* text);

    bool m_enabled = true;
};

// The debugger console and the trace file together.
class PrintingPolicyCombo {
public:
    bool Active() const { return m_console || (m_file.IsValid() && m_file.m_enabled); }
    void ApplyModes(int32_t modes)
    {
        m_console = (modes & kToConsole) != 0;
        m_file.m_enabled = (modes & kToFile) != 0;
    }
    void SetEnabled(bool enabled) { m_console = m_file.m_enabled = enabled; }
    void Decorated(const char* line);
    void Raw(const char* text);

    bool m_console = true;
    PrintingPolicyFile m_file;
};

// ---- the logger ----

template <class Policy>
class Logger : public AbstractLogger {
public:
    // A module logger configured from the settings file: "Modules"/<module>
    // gives the outputs, "Format" the decorations. Announces itself on the
    // debugger console.
    explicit Logger(const char* module);
    // A logger with fixed settings, reading no file and announcing nothing.
    Logger(const char* module, int32_t modes, bool showTime, bool showModule, bool showThread,
           bool enabled);
    ~Logger() override = default;

    void LogW(const wchar_t* format, ...) override;
    void Log(const char* format, ...) override;
    void LogRawW(const wchar_t* format, ...) override;
    void LogRaw(const char* format, ...) override;

    const char* Module() const { return m_module; }
    int32_t Modes() const { return m_modes; }
    bool ShowTime() const { return m_showTime; }
    bool ShowModule() const { return m_showModule; }
    bool ShowThread() const { return m_showThread; }
    Policy& PolicyForTests() { return m_policy; }

private:
    void SetModule(const char* module);
    void ReadModuleSettings();
    void EmitDecorated(const char* message);

    char m_module[128] = {};
    int32_t m_modes = 0;
    bool m_showTime = false;
    bool m_showModule = false;
    bool m_showThread = false;
    Policy m_policy;
};

extern template class Logger<PrintingPolicyDebugConsole>;
extern template class Logger<PrintingPolicyCombo>;

// The module logger of the image processing code ("ImageProcessing"),
// built on first use from the settings file.
AbstractLogger* ImageProcessingLog();
// The framework's own failure reports ("ODS"); its output is off, so what it
// receives is formatted and dropped.
AbstractLogger* FallbackLog();

}  // namespace bbDebugLog
