// Host-side platform calls: the heap blocks images and row copies live in,
// and the named cancel event a host sets to stop a transformation.
#pragma once

#include <cstddef>
#include <string>

#include "bitmapbuffer/export.h"

class BitmapBuffer;

namespace bbPlatform {

constexpr unsigned GMEM_FIXED = 0x0000;
constexpr unsigned GMEM_ZEROINIT = 0x0040;
constexpr unsigned GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// A zero-filled block of `bytes` bytes (always zero-filled, whatever the
// flags), or null when it cannot be had. Released with GlobalFree.
BB_API void* GlobalAlloc(unsigned flags, size_t bytes);
// Frees a block from GlobalAlloc (null is allowed). Returns null, as on Windows.
BB_API void* GlobalFree(void* block);

// Releases an image the library returned: runs its destructor, then frees
// its block. Null is allowed.
BB_API void ReleaseImage(BitmapBuffer* image);

// Frees a text the library handed over (the name Detach returns).
BB_API void FreeText(const char* text);

// ---- the named manual-reset cancel event ----
typedef void* HANDLE;
constexpr unsigned WAIT_OBJECT_0 = 0;
constexpr unsigned WAIT_TIMEOUT = 0x102;
constexpr unsigned WAIT_FAILED = 0xFFFFFFFF;  // a null or broken handle
constexpr unsigned INFINITE = 0xFFFFFFFF;     // wait without a time-out

// Only processes of the same user can open, set or reset an event: each
// user has names of its own, and an object of another user found under
// ours is refused. Its name lives until the creating process closes its last handle from CreateEventA;
// an event whose creating process has ended counts as gone.
//
// Creates the event (not set) or opens it when it exists, keeping its state.
// Null on failure, with errno saying why (EACCES also when the name is taken
// by another user's object).
BB_API HANDLE CreateEventA(const char* name);
// Opens an existing event; null when there is none or it is not ours.
BB_API HANDLE OpenEventA(const char* name);
// Sets the event; async-signal-safe, so a SIGINT handler may call it.
BB_API bool SetEvent(HANDLE event);
BB_API bool ResetEvent(HANDLE event);
// WAIT_OBJECT_0 when the event is set (it stays set), WAIT_TIMEOUT when it
// was not set within `milliseconds` (INFINITE waits for ever), WAIT_FAILED
// for a null handle.
BB_API unsigned WaitForSingleObject(HANDLE event, unsigned milliseconds);
BB_API void CloseHandle(HANDLE event);
// "Local\PIXLWORK_CANCELED_EVENT_" followed by the decimal process id.
BB_API std::string CancelEventName(int pid);

}  // namespace bbPlatform
