// The trace file policy: "./QMTest.log", opened once and appended to.
#include <cstdio>
#include <cstring>
#include <string>

#include "diagnostics/debuglog/DebugLog.h"
#include "platform/platform.h"

namespace bbDebugLog {

namespace {

// These signatures and the line numbers passed with them are literals, so they do not follow
// changes in the code.
constexpr const char* kConstructor = "__thiscall PrintingPolicyFile::PrintingPolicyFile(void)";
constexpr const char* kDestructor = "__thiscall PrintingPolicyFile::~PrintingPolicyFile(void)";
constexpr const char* kPrint = "bool __thiscall PrintingPolicyFile::Print(const char *)";

// The system's message for the last error, or "UNKNOWN ERROR 0x..!" when
// it has none.
void ErrorContext(char (&context)[256])
{
    // Read first, because the calls below may change the last error.
    int error = bbPlatform::GetLastError();
    context[0] = 0;
    try {
        std::string text = bbPlatform::SystemErrorText();
        std::snprintf(context, sizeof context, "%s", text.c_str());
    } catch (...) {
        context[0] = 0;
    }
    // Covers both an empty system message and a throw above; error 5 then gives "UNKNOWN ERROR
    // 0x5!".
    if (!context[0])
        std::snprintf(context, sizeof context, "UNKNOWN ERROR 0x%X!", static_cast<unsigned>(error));
}

}  // namespace

PrintingPolicyFile::PrintingPolicyFile()
{
    try {
        std::string name(kLogFile);
        m_handle = bbPlatform::OpenTraceFile(name.c_str());
    } catch (...) {
        // m_handle stays -1, so later Print calls and the destructor report the broken invariant
        // instead of touching a file.
        FallbackLog()->Log("%s", "PrintingPolicyFile: the name of the trace file could not be prepared");
        return;
    }
    if (!IsValid()) {
        char context[256];
        ErrorContext(context);
        ReportFailedCheck(kConstructor, "IsValid()", FallbackLog(), 94, context);
    }
}

PrintingPolicyFile::~PrintingPolicyFile()
{
    if (!IsValid()) {
        ReportFailedCheck(kDestructor, "IsValid()", FallbackLog(), 99, "Invariant");
        return;
    }
    bbPlatform::CloseTraceFile(m_handle);
    m_handle = -1;
}

// True only when the whole text was written. A disabled policy or a null text returns false
// without a report; the other failures go to the fallback logger.
bool PrintingPolicyFile::Print(const char* text)
{
    if (!IsValid()) {
        ReportFailedCheck(kPrint, "IsValid()", FallbackLog(), 111, "Invariant");
        return false;
    }
    if (!m_enabled || !text)
        return false;
    char context[256];
    if (!bbPlatform::SeekTraceFileEnd(m_handle)) {
        ErrorContext(context);
        ReportFailedCheck(kPrint, "(((DWORD)-1) != moved_file_pointer)", FallbackLog(), 133, context);
        return false;
    }
    const size_t available = std::strlen(text);
    long long written = bbPlatform::WriteTraceFile(m_handle, text, available);
    // Tested before the cast below, which would turn -1 into a huge size and report a short write
    // instead.
    if (written < 0) {
        ErrorContext(context);
        ReportFailedCheck(kPrint, "file_written_ok", FallbackLog(), 143, context);
        return false;
    }
    if (static_cast<size_t>(written) != available) {
        // A short write is not retried: if 10 of 12 bytes were written, the call returns false.
        ReportFailedCheck(kPrint, "(bytes_written == bytes_available)", FallbackLog(), 148, nullptr);
        return false;
    }
    return true;
}

}  // namespace bbDebugLog
