// Giving back the space of stores left behind by processes that died.
//
// A store-mode image keeps its band files in a directory "krot_<pid>_..."
// of the temporary folder and deletes it when the image is destroyed; a
// process that crashes or is killed leaves it behind. SweepStaleStores
// finds such directories and removes them. The library never calls it by
// itself (it does nothing when it is loaded); a host may call it at
// start-up, and `bbimg clean` does.
//
// What it removes, and what it never touches:
//  - only entries owned by the calling user, never through a symbolic link
//    (entries are examined with lstat and removed through directory
//    descriptors opened with O_NOFOLLOW, never crossing into another file
//    system);
//  - a store whose process still runs is kept. A process id that now
//    belongs to a process started after the store was last changed counts
//    as a reused id, so that store is stale. When processes of other pid
//    namespaces may share the folder (this process runs in a nested
//    namespace, or processes of other namespaces are visible), an owner
//    that cannot be found counts as alive;
//  - stores without a process id in their name ("krot_XXXXXX") are kept;
//  - hand-over directories ("kro_file_...") are removed only when asked
//    for, and only when untouched for the given age;
//  - cancel-event records in /dev/shm ("bbevent.*") are removed when the
//    process that created them is gone; the Lua lock's semaphore and its
//    holder record (the per-user "sem.;ujr;axc;bie_<uid>" and
//    ";ujr;axc;bie_<uid>.holder", and the old machine-wide names without
//    "_<uid>") are never removed (the lock recovers from a dead holder
//    by itself, and removing it under a waiting process would split it).
#pragma once

#include <string>
#include <vector>

#include "bitmapbuffer/export.h"

namespace bbPlatform {

struct SweepOptions {
    bool dryRun = false;                        // report only, remove nothing
    bool handovers = false;                     // also hand-over directories
    long long handoverMinAgeSeconds = 7 * 86400;  // ... untouched at least this long
    bool sharedMemory = true;                   // also stale cancel-event records
    std::string folder;                         // "" = the temporary folder (TMP, TMPDIR, /tmp)
    std::string sharedMemoryFolder;             // "" = /dev/shm
};

struct SweepEntry {
    enum Kind { Store, Handover, EventRecord, LockRecord };
    Kind kind;
    std::string path;
    bool removed;                 // removed (in a dry run: would be removed)
    std::string reason;           // why it was removed or kept
    unsigned long long bytes;     // bytes of the files under it
};

struct SweepReport {
    std::vector<SweepEntry> entries;   // every candidate examined, removed or kept
    unsigned long long bytesFreed = 0; // (in a dry run: would be freed)
    unsigned errors = 0;               // entries that could not be removed (see their reason)
};

// Sweeps the temporary folder (and /dev/shm) as described above. Never
// throws; failures are counted in `errors` and named in the entries.
BB_API SweepReport SweepStaleStores(const SweepOptions& options = SweepOptions());

}  // namespace bbPlatform
