// The band helpers: a few threads of the process that compress and save
// finished bands behind the code that filled them, and, when one of them
// has nothing to do, read ahead the bands of a transformation's source its
// workers come to next.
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

// Hands a copy of `job` to a helper only when one is idle, behind every
// job RunOnHelper gave: work that may as well not be done (reading ahead)
// so never holds a save up for longer than one such job takes. True and
// `ticket` set when it was taken; false (nothing queued) otherwise.
bool RunWhenIdle(const std::function<void()>& job, unsigned long long& ticket);

// Takes back a job RunWhenIdle gave that no helper has started: true when
// it was still queued (it will never run), false when it has started or
// ended.
bool TakeBack(unsigned long long ticket);

}  // namespace bbStore
