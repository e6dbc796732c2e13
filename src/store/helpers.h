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
// helpers at once while `workers` threads fill it. A band beyond that is
// saved by the worker that finished it, which fills no other band
// meanwhile. Each save holds its band and its compressed bytes. A call on
// at most half the helpers' count of workers may have every helper save
// for it (its workers alone would wait for the saves); a call on more has
// the helpers its workers leave over, at least one, so that on as many
// workers as helpers it holds about two bands per worker, not two per
// helper on top: a call of K workers has at most K + SavesBehind(K) saves
// in flight.
size_t SavesBehind(size_t workers);

// Hands a copy of `job` to a helper. False when none can take it (no
// thread could be started, or no memory for the job): the caller runs it
// itself.
bool RunOnHelper(const std::function<void()>& job);

}  // namespace bbStore
