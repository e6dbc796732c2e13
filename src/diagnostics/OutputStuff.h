// Internal side of the error reporter and the host's log.
#pragma once

#include <string>

#include "bitmapbuffer/errors.h"

namespace bbDiag {

// log4cplus levels the library uses.
constexpr int kLevelDebug = 10000;
constexpr int kLevelInfo = 20000;
constexpr int kLevelError = 40000;

// The position every report and trace carries in the host's log.
constexpr const char* kOutputStuffFile = "include/OutputStuff";

// Logs `text` at `level` with the given source position through
// CommonLogger(), if the host's logger is enabled for that level.
void LogAt(int level, const std::string& text, const char* file, int line);

#if defined(BB_TEST_HOOKS)
// Test builds only: the reporter's pause after each report (500 ms unless set).
void SetReportPauseForTests(unsigned milliseconds);
#endif

}  // namespace bbDiag
