// Every name the library gives to what it leaves on disk or in shared
// memory, in one place: the band stores and hand-overs of the temporary
// folder and what is inside them, the Lua lock's objects and the cancel
// events. Other processes (older builds, hosts, `bbimg clean`) find these
// objects by name, so a name here never changes.
//
// It sits in the platform folder, below every area, so that the band store,
// the hand-over, the sweep, the cancel event and the Lua lock all read the
// same spelling; the sweep matches what the others create.
#pragma once

// Spelled once each; the names below are made from them at compile time.
#define BB_NAME_LUA_LOCK ";ujr;axc;bie"
#define BB_NAME_EVENT "bbevent."

namespace bbNames {

// ---- the temporary folder ----
// A store directory: "krot_<pid>_XXXXXX" when the host set a process id
// above 0, otherwise "krot_XXXXXX".
constexpr const char* kStorePrefix = "krot_";
// A hand-over directory: "kro_file_<uuid>".
constexpr const char* kHandoverPrefix = "kro_file_";

// ---- inside a store or hand-over directory ----
// The band files are named by their first row in decimal; a band save goes
// to "<band file>.part" first and is renamed over the band file.
constexpr const char* kBandPartSuffix = ".part";
// The hand-over's description record (the spelling is the format's own).
constexpr const char* kDescriptionName = "definiotion";
// The hand-over's preview JPEG.
constexpr const char* kPreviewName = "preview.jpg";
// The scratch file of a call (the free rotation's re-tiled source; the
// quarter turns' transposed blocks, one file per worker: this name, then
// with 1, 2, ... appended), alone in a store directory of its own while the
// call runs.
constexpr const char* kRotationTilesName = "tiles";

// ---- shared memory (/dev/shm) ----
// The Lua lock, one per user: the name "<base>_<effective uid>", its POSIX
// semaphore "sem.<name>" (the object a Boost named mutex of that name is)
// and its holder record "<name>.holder". Older builds used the base alone,
// machine-wide; the sweep knows both forms.
constexpr const char* kLuaLockName = BB_NAME_LUA_LOCK;
constexpr const char* kLuaLockSemaphorePrefix = "sem.";
constexpr const char* kLuaLockHolderSuffix = ".holder";
// The semaphore's file of the machine-wide form, "sem.<base>".
constexpr const char* kLuaLockSemaphoreFile = "sem." BB_NAME_LUA_LOCK;
// A cancel event's record: "bbevent.<cleaned name>" (shm_open takes it with
// a leading '/').
constexpr const char* kEventObjectPrefix = "/" BB_NAME_EVENT;
constexpr const char* kEventFilePrefix = BB_NAME_EVENT;
// The name a host gives the cancel event of process <pid>.
constexpr const char* kCancelEventPrefix = "Local\\PIXLWORK_CANCELED_EVENT_";

}  // namespace bbNames

#undef BB_NAME_LUA_LOCK
#undef BB_NAME_EVENT
