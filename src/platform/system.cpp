/*
 * The Linux side of the platform layer: errors, files, the temporary folder, text conversion and
 * small process services, each a thin layer over system calls. Failures that are recorded go
 * through SetLastError into a per-thread slot, which GetLastError and SystemErrorText read back. A
 * File owns one descriptor, with -1 meaning closed; opening closes the previous one first, and the
 * destructor closes the last. Sequential calls move the descriptor's file position, while the
 * positional ones take an offset and leave it alone. Transfers loop over short counts and
 * interrupted calls, so a true result means that everything was moved.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace bbPlatform {

namespace {
// One slot per thread, so a failure on one thread can't overwrite the cause another is about to
// read. Successful calls here don't clear it: it has meaning only right after a reported failure.
thread_local int t_lastError = 0;
}

// errno follows as well, so a host that calls a public function of this
// layer (CreateEventA, say) may read the cause there.
void SetLastError(int error)
{
    t_lastError = error;
    errno = error;
}
int GetLastError() { return t_lastError; }

std::string SystemErrorText()
{
    char buffer[500];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(t_lastError, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

// ---- files and directories ----

bool CreateDirectory(const std::string& path)
{
    // Mode 0700 keeps other users out from the moment the directory exists. A name already taken
    // is a failure (EEXIST), even when it is a directory.
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    SetLastError(errno);
    return false;
}

bool RemoveDirectory(const std::string& path)
{
    // Only an empty directory goes; one with entries fails and stays as it was.
    if (::rmdir(path.c_str()) == 0)
        return true;
    SetLastError(errno);
    return false;
}

bool RemoveFile(const std::string& path)
{
    // Removes the name, and a symbolic link itself rather than its target. Descriptors already
    // open on the file keep working.
    if (::unlink(path.c_str()) == 0)
        return true;
    SetLastError(errno);
    return false;
}

bool RenameFile(const std::string& from, const std::string& to)
{
    // An existing file at `to` is replaced in one step, so readers find either the old or the new
    // one. The two paths must lie on the same file system, otherwise this fails with EXDEV.
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    SetLastError(errno);
    return false;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    // stat follows links, so a link to a directory counts as one. A failure answers false without
    // touching the last error.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path)
{
    struct stat st;
    // lstat examines the name itself: a link whose target is gone still exists here.
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsOwnDirectory(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        SetLastError(errno);
        return false;
    }
    // Because of lstat, a link to a directory of ours is refused too. This false leaves the last
    // error unchanged, unlike the one above.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

File::~File() { Close(); }

// The source gives up its descriptor, so that its destructor doesn't close what this object now
// owns.
File::File(File&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

File& File::operator=(File&& other) noexcept
{
    // Without this test, assigning an object to itself would close its descriptor and lose it.
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

bool File::CreateForWrite(const std::string& path, unsigned mode)
{
    Close();
    // An existing file is emptied and keeps its mode; `mode`, less the umask, applies only to a
    // new one.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(mode));
    if (m_fd < 0) {
        SetLastError(errno);
        return false;
    }
    return true;
}

bool File::OpenForRead(const std::string& path)
{
    Close();
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        SetLastError(errno);
        return false;
    }
    return true;
}

bool File::WriteAll(const void* data, size_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        ssize_t n = ::write(m_fd, p, bytes);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(errno);
            return false;
        }
        if (n == 0) {
            // write gave no errno for taking nothing, so one is supplied; looping on could spin
            // forever.
            SetLastError(ENOSPC);
            return false;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

// Returns fewer bytes than asked only at the end of the file, and 0 when already there. After a
// -1, `data` may hold part of the bytes and the file position may have moved.
long long File::ReadUpTo(void* data, size_t bytes)
{
    auto* p = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::read(m_fd, p + got, bytes - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(errno);
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<long long>(got);
}

namespace {

// Repeats a positional read or write until all `bytes` are moved. A call
// that moves nothing sets `none` (a short file reads as EIO, a write that
// takes nothing as ENOSPC), so a caller never loops on a file that cannot
// give or take more.
template <typename Byte, typename Call>
bool MoveAllAt(Byte* p, size_t bytes, unsigned long long offset, int none, Call call)
{
    while (bytes > 0) {
        ssize_t n = call(p, bytes, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(errno);
            return false;
        }
        if (n == 0) {
            SetLastError(none);
            return false;
        }
        p += n;
        offset += static_cast<unsigned long long>(n);
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

// A call that returns 0 or -1 with errno, repeated while a signal
// interrupts it.
template <typename Call>
bool RetryInterrupted(Call call)
{
    int rc;
    do
        rc = call();
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastError(errno);
        return false;
    }
    return true;
}

}  // namespace

bool File::WriteAllAt(const void* data, size_t bytes, unsigned long long offset)
{
    return MoveAllAt(static_cast<const uint8_t*>(data), bytes, offset, ENOSPC,
                     [this](const uint8_t* p, size_t n, off_t at) { return ::pwrite(m_fd, p, n, at); });
}

bool File::ReadAllAt(void* data, size_t bytes, unsigned long long offset) const
{
    return MoveAllAt(static_cast<uint8_t*>(data), bytes, offset, EIO,
                     [this](uint8_t* p, size_t n, off_t at) { return ::pread(m_fd, p, n, at); });
}

// Uses up the caller's array: entries are advanced and shortened as they fill, so it must be built
// anew for another read.
bool File::ReadScatteredAt(struct iovec* parts, size_t count, unsigned long long offset) const
{
    while (count > 0) {
        // Empty pieces are dropped first: a call with nothing but empty pieces would return 0 and
        // be taken for the end of the file.
        if (parts->iov_len == 0) {
            ++parts, --count;
            continue;
        }
        // preadv refuses more than IOV_MAX pieces; the rest wait for the next round.
        const int pieces = int(std::min<size_t>(count, IOV_MAX));
        ssize_t n = ::preadv(m_fd, parts, pieces, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(errno);
            return false;
        }
        if (n == 0) {
            SetLastError(EIO);
            return false;
        }
        offset += static_cast<unsigned long long>(n);
        // Past the pieces filled, into the one filled in part.
        size_t left = size_t(n);
        // With pieces of 4 and 8 bytes and n = 6, the first is passed, left becomes 2, and the
        // second then starts 2 bytes further on with 6 to go.
        while (left > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts, --count;
        }
        if (left > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

bool File::Reserve(unsigned long long bytes)
{
    // Mode 0 allocates the blocks and grows the file to `bytes` if it is shorter; a longer file
    // isn't cut.
    return RetryInterrupted([&] { return ::fallocate(m_fd, 0, 0, off_t(bytes)); });
}

bool File::Discard(unsigned long long offset, unsigned long long bytes)
{
    // The range reads as zeros afterwards, while KEEP_SIZE leaves the file's length as it was.
    return RetryInterrupted(
        [&] { return ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(bytes)); });
}

bool File::Truncate(unsigned long long bytes)
{
    return RetryInterrupted([&] { return ::ftruncate(m_fd, off_t(bytes)); });
}

long long File::Size() const
{
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        SetLastError(errno);
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

void File::ReadAhead() const
{
    if (m_fd < 0)
        return;
    // A file already in memory is left alone: asking for it again walks
    // every one of its pages. Its last byte, read without waiting, tells.
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || st.st_size <= 0)
        return;
    char last;
    struct iovec one = {&last, 1};
    // RWF_NOWAIT fails rather than waits for the disk. Any result but one byte leads to the
    // read-ahead request, so where the flag isn't supported only the shortcut is lost.
    if (::preadv2(m_fd, &one, 1, st.st_size - 1, RWF_NOWAIT) == 1)
        return;
    (void)::posix_fadvise(m_fd, 0, 0, POSIX_FADV_WILLNEED);
}

bool File::Sync()
{
    if (::fdatasync(m_fd) == 0)
        return true;
    SetLastError(errno);
    return false;
}

bool File::Close()
{
    if (m_fd < 0)
        return true;
    int rc = ::close(m_fd);
    // Cleared before the result is examined: the descriptor must not be closed a second time,
    // since its number may already belong to another file.
    m_fd = -1;
    if (rc != 0) {
        SetLastError(errno);
        return false;
    }
    return true;
}

// ---- the temporary folder ----

std::string TempFolder()
{
    for (const char* var : {"TMP", "TMPDIR"}) {
        const char* value = std::getenv(var);
        // A variable set to an empty text counts as unset, and TMP wins over TMPDIR.
        if (value && *value) {
            std::string folder(value);
            // "/var/tmp//" becomes "/var/tmp", while "/" alone stays.
            while (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            return folder;
        }
    }
    return "/tmp";
}

std::string TempPath()
{
    std::string folder = TempFolder();
    // The test matters for the root folder, which TempFolder returns with its slash.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

std::string MakeTempDirectory(const std::string& prefix)
{
    std::string pattern = TempPath() + prefix + "XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        SetLastError(errno);
        return std::string();
    }
    return std::string(buffer.data());
}

// ---- text: UTF-8 <-> code points (wchar_t is 32 bits here) ----

std::wstring Utf8ToWide(const char* text)
{
    std::wstring out;
    if (!text)
        return out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        unsigned c = *s++;
        int extra = 0;
        if (c >= 0xF0 && c < 0xF8) { c &= 0x07; extra = 3; }
        else if (c >= 0xE0) { c &= 0x0F; extra = 2; }
        else if (c >= 0xC0) { c &= 0x1F; extra = 1; }
        else if (c >= 0x80) { out.push_back(0xFFFD); continue; }
        bool bad = false;
        for (int i = 0; i < extra; ++i) {
            // The terminating zero fails this test as well, so a sequence cut off by the end never
            // reads past it. The byte that fails isn't consumed: C3 41 gives U+FFFD and then 'A'.
            if ((*s & 0xC0) != 0x80) { bad = true; break; }
            // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) |
            // 0x29 = 0xE9.
            c = (c << 6) | (*s++ & 0x3F);
        }
        out.push_back(bad ? 0xFFFD : static_cast<wchar_t>(c));
    }
    return out;
}

std::string WideToUtf8(const wchar_t* text)
{
    std::string out;
    if (!text)
        return out;
    for (; *text; ++text) {
        auto c = static_cast<uint32_t>(*text);
        // Surrogates and values past the Unicode range have no valid UTF-8 form, so the
        // replacement character is written.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC, for example, is split into 2, 2 and 0x2C, giving E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

void Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

void WriteStandardError(const char* text, size_t bytes)
{
    // One call for the whole text; only a write the kernel cut short (a
    // signal, a full pipe) continues with the rest.
    while (bytes > 0) {
        ssize_t n = ::write(2, text, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        // Any other failure drops the rest silently, and the last error stays as it was.
        if (n <= 0)
            return;
        text += n;
        bytes -= static_cast<size_t>(n);
    }
}

}  // namespace bbPlatform
