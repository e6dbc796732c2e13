// The host logging library's one entry point.
//
// CommonLogger() returns the host's log4cplus logger by value. The host
// configures it (appenders, level) as it likes; BitmapBuffer asks for it
// afresh for every query and every log call.
#pragma once

#include <log4cplus/logger.h>

#if defined(HOSTLOG_BUILDING)
#define HOSTLOG_API __attribute__((visibility("default")))
#else
#define HOSTLOG_API
#endif

HOSTLOG_API log4cplus::Logger CommonLogger();
