// The band helpers: a few threads of the process that compress and save
// finished bands behind the code that filled them. (Bands are decompressed
// by the worker that first needs them; their files are only read ahead by
// the system.)
//
// A job never waits for a lock that its submitter may hold while it waits
// for the job (the images' row mutexes): it works on bytes and files handed
// to it, under locks of its own. Before a fork the helpers finish every job
// they were given, so a child never inherits half a save.
//
// Internal to the library; not installed.
#pragma once

#include <cstddef>
#include <functional>

namespace bbStore {

// How many helper threads there are at most: min(8, the processors).
size_t HelperCount();

// How many bands of one transformation's result may be saved on the
// helpers at once while `workers` threads fill it: the helpers its workers
// leave to the rest of the machine, at least one and no more than the
// workers. A band beyond that is saved by the worker that finished it,
// which fills no other band meanwhile. Each save holds its band and its
// compressed bytes, so this bounds a call's saves in flight by its own
// threads, not by the helpers of the process: a call of K workers has at
// most K + SavesBehind(K) saves in flight.
size_t SavesBehind(size_t workers);

// Hands a copy of `job` to a helper. False when none can take it (no
// thread could be started, or no memory for the job): the caller runs it
// itself.
bool RunOnHelper(const std::function<void()>& job);

}  // namespace bbStore
