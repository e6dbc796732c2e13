// The error reporter and the trace of the host's log.
//
// Failures are named by fixed error keys ("##err_no_memory##", ...) that a
// host matches literally. ReportError writes "Error:" + key (+ ' "detail"')
// to standard error and to the host's log at ERROR, then pauses 500 ms on the
// calling thread. Trace writes an INFO line to the host's log only.
#pragma once

#include "bitmapbuffer/export.h"

BB_API void ReportError(const char* key, const char* detail);
BB_API void Trace(const char* message, const char* detail);
