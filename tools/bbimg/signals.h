// The signals that end a bbimg run: SIGINT (Ctrl-C), SIGHUP (the terminal
// closed), SIGQUIT, SIGPIPE (the reader of standard output went away) and
// SIGTERM. Each sets the cancel event, so the running step stops at its
// next poll and bbimg cleans up as for Ctrl-C (partial outputs removed, no
// store left behind); the exit status is then 128 + the signal's number.
#pragma once

#include "bitmapbuffer/bitmapbuffer.h"

namespace bbimg {

// Installs the handlers; `cancelEvent` (may be null) is set by them.
void InstallSignalHandlers(bbPlatform::HANDLE cancelEvent);
// Forgets the event before it is closed; a later signal only sets the flag.
void DetachCancelEvent();
// The first ending signal that arrived, or 0.
int EndingSignal();
// 128 + EndingSignal(), the exit status of a run a signal ended.
int SignalExitStatus();

}  // namespace bbimg
