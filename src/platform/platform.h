// The platform layer: the only code that calls the operating system.
//
// Everything the library needs from the system (heap blocks, files and
// directories, the temporary folder, error texts, sleeping, ...) goes through
// these calls, so the algorithms above read as they are written and a test
// build can inject failures in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmapbuffer/platform.h"

struct iovec;  // <sys/uio.h>

namespace bbPlatform {

// ---- memory ----
//
// Every pixel-sized buffer (images, row copies, band bytes, LZ4 scratch, view
// and kernel scratch) is allocated here, so the test hook below reaches all
// of them. HeapAlloc is the C-heap counterpart of GlobalAlloc (not
// zero-filled unless asked); both never throw.
void* HeapAlloc(size_t bytes, bool zero = false);
void HeapFree(void* block);

struct HeapDeleter {
    void operator()(void* p) const { HeapFree(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], HeapDeleter>;
inline HeapBytes AllocBytes(size_t bytes, bool zero = false)
{
    return HeapBytes(static_cast<uint8_t*>(HeapAlloc(bytes, zero)));
}
// Shared band bytes (reference counted, freed through HeapFree); null on failure.
std::shared_ptr<uint8_t[]> AllocShared(size_t bytes, bool zero);
// A GlobalAlloc-compatible block (freed with GlobalFree) that is zero-filled
// only when asked: for the library's own copies that overwrite every byte.
void* AllocBlock(size_t bytes, bool zero);

// memcpy with streaming stores, for writing into a block larger than the
// caches that will not be read again soon (no read of the destination).
void StreamCopy(void* dst, const void* src, size_t bytes);
// Asks the cache for [p, p + bytes) ahead of a read. Only a hint.
void PrefetchForReading(const void* p, size_t bytes);

#if defined(BB_TEST_HOOKS)
// Test builds only: after `skip` more successful allocations, the next
// `count` allocations (GlobalAlloc and HeapAlloc alike) fail.
void FailAllocations(unsigned skip, unsigned count);
// Allocations made so far (to find the n-th allocation of an operation).
unsigned long AllocationCount();
// The freed large blocks kept for reuse now (their mappings' bytes) and
// the most the cache may keep.
struct CachedBlocksForTests {
    size_t blocks = 0, bytes = 0;
    size_t mostBlocks = 0, mostBytes = 0;
};
CachedBlocksForTests CachedBlocks();
#endif

// ---- last error, per thread ----
void SetLastError(int error);   // an errno value
int GetLastError();
// The system's message text for this thread's last error, in UTF-8.
std::string SystemErrorText();

// ---- files and directories (UTF-8 paths) ----
// Each call sets the thread's last error when it fails.
bool CreateDirectory(const std::string& path);     // mode 0700
bool RemoveDirectory(const std::string& path);     // an empty directory
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);  // EXDEV across file systems
bool IsDirectory(const std::string& path);
bool FileExists(const std::string& path);
// True when `path` itself (not a symbolic link to it) is a directory owned
// by the calling process's effective user.
bool IsOwnDirectory(const std::string& path);
// True when `path`, or what a link there leads to, exists.
bool PathExists(const std::string& path);

// ---- directory trees (tree.cpp) ----
// Links inside a tree are never walked into.
//
// Removes `path` and everything under it, as far as it can; quiet.
void RemoveTree(const std::string& path);
// Removes everything inside `directory`, keeping the directory; quiet.
void RemoveDirectoryContents(const std::string& directory);
// A malloc'd copy of `text` for a caller that frees it with FreeText; null
// when there is no memory.
char* CopyText(const std::string& text);

// A file descriptor wrapper; closing happens in the destructor too.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Create or truncate; mode 0600 unless given (the umask applies).
    bool CreateForWrite(const std::string& path, unsigned mode = 0600);
    bool OpenForRead(const std::string& path);     // must exist
    // Create a new file, never through a link (O_CREAT | O_EXCL |
    // O_NOFOLLOW); a stale file or link of that name is unlinked, not
    // followed, and the creation tried once more.
    bool CreateNew(const std::string& path, unsigned mode = 0600);
    // Open a file of a store for reading: the last component is never
    // followed, a named pipe never blocks the open, and anything but a
    // regular file of this user with one link is refused with `why` set
    // (last error EAGAIN when the file was replaced by another one under
    // the same name while it was opened: opening again may succeed).
    bool OpenStoreFile(const std::string& path, std::string& why);
    // Write all of `bytes`, retrying short writes; false (last error set) otherwise.
    bool WriteAll(const void* data, size_t bytes);
    // Read up to `bytes`; returns the count read, or -1 on error. Retries
    // short reads until end of file.
    long long ReadUpTo(void* data, size_t bytes);
    // Write all of `bytes` at byte `offset` (pwrite: the file position is
    // left alone, so threads may write different parts at once); false
    // (last error set) otherwise.
    bool WriteAllAt(const void* data, size_t bytes, unsigned long long offset);
    // Read exactly `bytes` at byte `offset` (pread; threads may read at
    // once); false (last error set, EIO for a file that ends first) otherwise.
    bool ReadAllAt(void* data, size_t bytes, unsigned long long offset) const;
    // Reads the file's bytes from `offset` on into the `count` pieces of
    // memory `parts` names, in order, filling each exactly (preadv, at most
    // IOV_MAX pieces a call; `parts` is used up on the way); false as
    // ReadAllAt.
    bool ReadScatteredAt(struct iovec* parts, size_t count, unsigned long long offset) const;
    // Gives the file room for `bytes` from its start (its size grows to
    // that), so that writing them later cannot fail for want of space;
    // false (last error set: EOPNOTSUPP where the file system cannot)
    // otherwise.
    bool Reserve(unsigned long long bytes);
    // Gives back the room of `bytes` bytes from `offset` on (a hole punched:
    // they read as zero after); false (last error set: EOPNOTSUPP where the
    // file system cannot) otherwise.
    bool Discard(unsigned long long offset, unsigned long long bytes);
    // Cuts (or extends with zeros) the file to `bytes`; false (last error set) otherwise.
    bool Truncate(unsigned long long bytes);
    // Size of the open file, -1 on error.
    long long Size() const;
    // Asks the system to bring the whole file into memory in the
    // background, for a read to come, unless it is there already (a hint:
    // nothing fails).
    void ReadAhead() const;
    bool Sync();
    bool Close();  // false when the close itself reported an error
    bool IsOpen() const { return m_fd >= 0; }

private:
    friend class StoreDirectory;
    int m_fd = -1;
};

// A store or hand-over directory held open by descriptors (storedir.cpp).
// Its entries are examined and opened relative to it, never through a
// link; moving and copying it never follow anything inside.
class StoreDirectory {
public:
    StoreDirectory() = default;
    ~StoreDirectory();
    StoreDirectory(const StoreDirectory&) = delete;
    StoreDirectory& operator=(const StoreDirectory&) = delete;

    enum class Opened { Ready, Missing, NotDirectory, Refused };
    // Opens the directory `name` (trailing slashes stripped; the folder
    // holding it may be reached through links, the directory itself must
    // not be a link): Ready when it is a directory of this user that no
    // other user may write; otherwise `why` names the fault.
    Opened Open(const std::string& name, std::string& why);
    void Close();
    // The name as resolved (without trailing slashes).
    const std::string& Path() const { return m_path; }
    // The names inside, "." and ".." left out.
    bool Entries(std::vector<std::string>& names) const;
    // True when `name` is a regular file of this user with one link;
    // `why` names the fault otherwise.
    bool CheckEntry(const char* name, std::string& why) const;
    bool HasEntry(const char* name) const;
    // Opens `name` for reading as File::OpenStoreFile does.
    bool OpenEntry(const char* name, File& file, std::string& why) const;
    // Renames the directory to `to` and makes sure it was the one opened.
    bool RenameTo(const std::string& to);
    // Copies every entry (store files only) into the existing directory
    // `to`, never overwriting. All or nothing: on a failure what the copy
    // made is removed again and `why` names the entry and the fault.
    bool CopyInto(const std::string& to, std::string& why);
    // After a complete CopyInto: removes the entries copied, then the
    // directory when nothing else came into it.
    bool RemoveCopied();

private:
    int m_fd = -1;
    int m_parentFd = -1;
    std::string m_path, m_base;
    uint64_t m_device = 0, m_inode = 0;
    std::vector<std::string> m_copied;
};
#if defined(BB_TEST_HOOKS)
// Test builds only: the next StoreDirectory::CopyInto fails on the entry
// after `skip` copied ones, as a full disk would.
void FailStoreCopyForTests(unsigned skip);
#endif

// The temporary folder: TMP, then TMPDIR, then /tmp. Read at every call.
std::string TempFolder();
// TempFolder() with a trailing '/', the GetTempPathW form.
std::string TempPath();
// Makes a new, unique directory `<temp folder>/<prefix>XXXXXX` atomically
// (mkdtemp, mode 0700) and returns its path, or "" (last error set).
std::string MakeTempDirectory(const std::string& prefix);

// ---- walking a shared directory (dirwalk.cpp) ----
// For folders shared with other users and processes (the temporary folder,
// /dev/shm): every entry is examined without following a link, relative to
// a descriptor of the folder, and checked again through its own descriptor
// before anything is read or removed.

// What lstat says of an entry.
struct EntryStatus {
    enum Type { Directory, Regular, Link, Other } type = Other;
    unsigned owner = 0;             // user id
    unsigned long long bytes = 0;   // size
    // When it last changed: the later of its content (mtime) and itself
    // (ctime, which a rename sets), in seconds since the epoch.
    long long lastChange = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
};

class DirectoryWalker {
public:
    DirectoryWalker() = default;
    ~DirectoryWalker();
    DirectoryWalker(const DirectoryWalker&) = delete;
    DirectoryWalker& operator=(const DirectoryWalker&) = delete;

    // Opens `folder` (itself the caller's setting, so a link to it is
    // followed); false with the last error set.
    bool Open(const std::string& folder);
    // The next entry's name (".." and "." included), null at the end.
    const char* Next();
    // The entry `name` itself, never what a link leads to; false when it is gone.
    bool Status(const char* name, EntryStatus& status) const;
    // Removes the directory `name` and everything under it, when it still
    // is the directory examined as `examined` and it is ours. Links inside
    // are removed, never followed; nothing on another file system is
    // touched. Counts the bytes of the regular files; in a dry run only
    // counts. False with `failure` naming why.
    bool RemoveTree(const char* name, const EntryStatus& examined, bool dryRun, unsigned long long& bytes,
                    std::string& failure) const;
    // Reads the first `bytes` bytes of the file `name` (not through a link)
    // when it still is the file examined as `examined`.
    bool ReadHead(const char* name, const EntryStatus& examined, void* data, size_t bytes) const;
    // Removes the file or link `name`; false with `failure` naming why.
    bool RemoveEntry(const char* name, std::string& failure) const;

private:
    int Descriptor() const;
    void* m_dir = nullptr;
};

// The system's message text for an errno value.
std::string ErrorText(int error);

// ---- text ----
std::wstring Utf8ToWide(const char* text);
std::string WideToUtf8(const wchar_t* text);

// ---- memory status ----
// Physical memory available without swapping, in bytes (GlobalMemoryStatus's
// dwAvailPhys); 0 when it cannot be found out.
unsigned long long AvailablePhysicalMemory();

// ---- debugging support (the debug logging framework's needs) ----
// The debugger console (OutputDebugStringA). Without a debugger it is
// silent; with BB_DEBUG_CONSOLE=stderr in the environment each text goes to
// standard error as it is. A test may replace the sink with its own function
// (null restores the default); the previous sink is returned.
using DebugConsoleSink = void (*)(const char* text);
void OutputDebugStringA(const char* text);
DebugConsoleSink SetDebugConsoleSink(DebugConsoleSink sink);

// GetPrivateProfileIntA: the integer value of `key` in `[section]` of the
// INI file `path`. Sections and keys compare without regard to case; the
// value's leading decimal digits (after blanks and an optional sign) are
// parsed, so "12abc" gives 12 and "abc" gives 0; a missing file, section,
// key or an empty value gives `defaultValue`. Sets the last error (ENOENT
// for a missing file, 0 otherwise).
unsigned GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                               const char* path);

// GetLocalTime: the local wall-clock time with milliseconds.
struct LocalTime {
    unsigned year, month, day, hour, minute, second, milliseconds;
};
LocalTime GetLocalTime();
// GetCurrentThreadId: the kernel's id of the calling thread (gettid).
unsigned long CurrentThreadId();

// The debug trace file: opened for reading and writing and created (mode
// 0600) when missing, never truncated; a symbolic link in its place is not
// followed. -1 (last error set) on failure.
int OpenTraceFile(const char* path);
// Moves the file position to the end; false (last error set) on failure.
bool SeekTraceFileEnd(int handle);
// One write of `bytes`; the count written, or -1 (last error set).
long long WriteTraceFile(int handle, const void* data, size_t bytes);
void CloseTraceFile(int handle);

// ---- time and threads ----
void Sleep(unsigned milliseconds);
int CurrentProcessId();

// ---- processes ----
// The start time of process `pid` in clock ticks after boot (field 22 of
// /proc/<pid>/stat). False when there is no such process, it has ended (a
// zombie counts as ended), or it cannot be read. Together with the pid it
// names one process for the life of the machine, where a pid alone may be
// reused.
bool ProcessStartTime(int pid, uint64_t& start);
enum class ProcessStatus { Running, Gone, Unknown };
// Whether the process `pid` that started at `start` still runs: Gone when
// there is no such process, it is a zombie, or the pid now belongs to a
// process that started at another time; Unknown when the system will not
// say (no /proc, say), which callers must not take for Gone.
ProcessStatus CheckProcess(int pid, uint64_t start);
// The calling process's pid namespace (the inode of /proc/self/ns/pid), 0
// when unknown. Pids of two processes compare only within one namespace.
uint64_t PidNamespaceId();

// The wall-clock start of process `pid` in seconds since the epoch;
// kProcessGone when it does not run (or is a zombie), kProcessUnknown when
// the system will not say.
constexpr long long kProcessGone = -1;
constexpr long long kProcessUnknown = -2;
long long ProcessStartSeconds(int pid);
// Could a process id found in a shared folder mean another process here?
// Yes when this process runs in a nested pid namespace (its parent
// namespaces' processes may share the folder), or when processes of other
// pid namespaces are visible from here; also yes when that cannot be told.
bool OtherPidNamespaces();
// Seconds since the epoch.
long long WallClockSeconds();
// The effective user id of this process.
unsigned EffectiveUserId();

// ---- the machine-wide lock with its holder record ----
//
// One lock per user, shared by every process of that user on the machine:
// the named semaphore "sem." + MachineLockName() in the shared-memory
// folder, and beside it a record of its holder so that a lock whose holder
// died is taken over instead of staying taken for ever. The lock has no
// owner: any thread of any process of the user may release it.
std::string MachineLockName();  // ";ujr;axc;bie_" + the effective user id
enum class MachineLockResult { Taken, Failed, Stopped };
// Waits for the lock. `stop`, when given, is asked between slices of the
// wait (every 100 ms), and a true answer ends the wait with Stopped and the
// lock not taken; without it the wait ends only when the lock is free or
// its holder is found gone. Failed, with `why` set to one line naming the
// object and what is wrong with it, when the objects cannot be had or are
// not this user's own sound objects: nothing is then waited for.
MachineLockResult TakeMachineLock(bool (*stop)(), std::string& why);
// Releases the lock (a free lock stays free). False with `why` set as above.
bool ReleaseMachineLock(std::string& why);
#if defined(BB_TEST_HOOKS)
// Test builds only: a pause of a waiter between finding the holder gone
// and claiming the lock, so that waiters meet at the claim.
void SetTakeOverPauseForTests(unsigned milliseconds);
#endif

// ---- standard error ----
// Writes `text` to standard error in one write, so that lines written by
// several threads or processes at once never mix.
void WriteStandardError(const char* text, size_t bytes);
inline void WriteStandardError(const std::string& text) { WriteStandardError(text.data(), text.size()); }

// ---- the cancel event, library side ----
// Resets the event and says whether it was set, in one atomic step, so that
// one setting is consumed by exactly one caller even when several poll it.
bool TestAndResetEvent(HANDLE event);

}  // namespace bbPlatform
