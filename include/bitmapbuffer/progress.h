// Progress and cancellation of the transformations, and the Lua lock.
//
// The host fills a progress_callback and passes it to a bbTransformations
// function; null switches progress and cancellation off for that call.
// Progress reaches the host as a call of the global Lua function CallBack in
// the host's Lua state; a cancel reaches the library through the named
// event bbPlatform::CancelEventName(getpid()) that the host sets.
#pragma once

#include <cstdint>

#include "bitmapbuffer/export.h"

struct lua_State;

struct progress_callback {
    lua_State* lua_state;    // state in which the progress chunk runs (host's)
    const char* caption;     // label put in front of the percentage
    int32_t last_reported;   // local percentage at the last report (library writes)
    int32_t last_polled;     // local percentage at the last cancel poll (library writes)
    int32_t range_begin;     // global percentage that local 0 maps to
    int32_t range_end;       // global percentage that local 100 maps to
    bool keep_going;         // result of the last step; false once a cancel was seen
};

// The machine-wide lock around every use of the host's Lua state. The host
// takes it around its own use of that state; it must not hold it while it
// calls a transformation with a non-null record, and must not take it twice
// (it is not recursive). It has no owner: any thread of any process of the
// same user may release it. A holder that dies while it holds the lock does
// not block the machine: a waiter finds it gone and takes the lock over.
// When the lock cannot be opened or used, the system's message is written
// to standard output and the call returns without it.
BB_API void lock_for_Lua();
BB_API void lock_for_Lua_release();
