// A store or hand-over directory held by descriptors.
//
// A hand-over is input from outside: its name is resolved once, the
// directory itself is opened without following a link, and every entry is
// examined with fstatat(AT_SYMLINK_NOFOLLOW) relative to the directory's
// descriptor and opened with O_NOFOLLOW | O_NONBLOCK (a named pipe must not
// block the open), then checked again through its own descriptor: a regular
// file of ours with one link. Moving, copying and removing work relative to
// the descriptors too, and remove only what was copied.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace bbPlatform {

namespace {

#if defined(BB_TEST_HOOKS)
unsigned g_copiesBeforeFailure = 0;
bool g_failCopy = false;
#endif

// Why an entry examined as `st` cannot be a store file; null when it can.
const char* StoreFileFault(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != ::geteuid())
        return "owned by another user";
    if (st.st_nlink != 1)
        return "a file with more than one link";
    return nullptr;
}

// Opens `name` in the directory `dirFd` for reading when it is a store
// file, examined before and after the open; -1 with `why` (and errno for
// a missing entry) otherwise.
int OpenStoreEntry(int dirFd, const char* name, std::string& why)
{
    struct stat before {};
    if (::fstatat(dirFd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        why = ErrorText(error);
        errno = error;
        return -1;
    }
    if (const char* fault = StoreFileFault(before)) {
        why = fault;
        // No link left: renamed over while it was looked up (see below).
        errno = before.st_nlink == 0 && S_ISREG(before.st_mode) ? ESTALE : EPERM;
        return -1;
    }
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        why = error == ELOOP ? "a symbolic link" : ErrorText(error);
        errno = error;
        return -1;
    }
    struct stat opened {};
    const bool examined = ::fstat(fd, &opened) == 0;
    const char* fault = examined ? StoreFileFault(opened) : "cannot be examined";
    // An entry renamed over between the examination and the open, or the
    // file opened losing its last link to such a rename right after it, is
    // no fault of the file: ESTALE tells the caller that opening the name
    // again finds what replaced it (a store's band saves replace their
    // files so while other threads read them).
    const bool replaced = examined && (opened.st_nlink == 0 || opened.st_dev != before.st_dev ||
                                       opened.st_ino != before.st_ino);
    if (!fault && replaced)
        fault = "replaced while it was examined";
    const int flags = fault ? 0 : ::fcntl(fd, F_GETFL);
    if (!fault && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0))
        fault = "cannot be made blocking";
    if (fault) {
        ::close(fd);
        why = fault;
        errno = replaced ? ESTALE : EPERM;
        return -1;
    }
    return fd;
}

// Creates `name` in `dirFd` as a new file of ours, never through a link;
// a stale file of that name is unlinked (not followed) and the creation
// tried once more.
int CreateNewEntry(int dirFd, const char* name, unsigned mode)
{
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirFd, name, flags, mode_t(mode));
    if (fd < 0 && errno == EEXIST && ::unlinkat(dirFd, name, 0) == 0)
        fd = ::openat(dirFd, name, flags, mode_t(mode));
    return fd;
}

bool CopyBytes(int from, int to)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer + done, size_t(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += put;
        }
    }
}

}  // namespace

bool File::OpenStoreFile(const std::string& path, std::string& why)
{
    Close();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        SetLastError(errno);
        why = ErrorText(errno);
        return false;
    }
    m_fd = OpenStoreEntry(dirFd, name.c_str(), why);
    const int error = errno;
    ::close(dirFd);
    if (m_fd < 0) {
        SetLastError(error);
        return false;
    }
    return true;
}

bool File::CreateNew(const std::string& path, unsigned mode)
{
    Close();
    m_fd = CreateNewEntry(AT_FDCWD, path.c_str(), mode);
    if (m_fd < 0) {
        SetLastError(errno);
        return false;
    }
    return true;
}

StoreDirectory::~StoreDirectory() { Close(); }

void StoreDirectory::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_parentFd >= 0)
        ::close(m_parentFd);
    m_fd = m_parentFd = -1;
}

StoreDirectory::Opened StoreDirectory::Open(const std::string& name, std::string& why)
{
    Close();
    // The name is resolved once: trailing slashes would make the last
    // component followed when it is a link.
    std::string path = name;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    m_path = path;
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    m_base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (m_base.empty() || m_base == "." || m_base == "..") {
        why = "not a directory name";
        return Opened::NotDirectory;
    }
    // The folder that holds it is the caller's to choose and may be
    // reached through links; the directory itself is never a link.
    m_parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_parentFd < 0) {
        SetLastError(errno);
        why = ErrorText(errno);
        return errno == ENOENT || errno == ENOTDIR ? Opened::Missing : Opened::Refused;
    }
    struct stat st {};
    if (::fstatat(m_parentFd, m_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastError(errno);
        why = ErrorText(errno);
        return errno == ENOENT ? Opened::Missing : Opened::Refused;
    }
    if (S_ISLNK(st.st_mode)) {
        why = "a symbolic link";
        return Opened::Refused;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "not a directory";
        return Opened::NotDirectory;
    }
    m_fd = ::openat(m_parentFd, m_base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    if (m_fd < 0 || ::fstat(m_fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        why = "replaced while it was examined";
        return Opened::Refused;
    }
    if (opened.st_uid != ::geteuid()) {
        why = "owned by another user";
        return Opened::Refused;
    }
    // Whoever may write it may plant entries in a live store.
    if (opened.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by other users";
        return Opened::Refused;
    }
    m_device = uint64_t(opened.st_dev);
    m_inode = uint64_t(opened.st_ino);
    return Opened::Ready;
}

bool StoreDirectory::Entries(std::vector<std::string>& names) const
{
    const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        SetLastError(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    names.clear();
    while (dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return true;
}

bool StoreDirectory::CheckEntry(const char* name, std::string& why) const
{
    struct stat st {};
    if (::fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastError(errno);
        why = ErrorText(errno);
        return false;
    }
    const char* fault = StoreFileFault(st);
    if (fault)
        why = fault;
    return !fault;
}

bool StoreDirectory::HasEntry(const char* name) const
{
    struct stat st {};
    if (::fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    SetLastError(errno);
    return false;
}

bool StoreDirectory::OpenEntry(const char* name, File& file, std::string& why) const
{
    file.Close();
    file.m_fd = OpenStoreEntry(m_fd, name, why);
    if (file.m_fd < 0) {
        SetLastError(errno);
        return false;
    }
    return true;
}

bool StoreDirectory::RenameTo(const std::string& to)
{
    if (::renameat(m_parentFd, m_base.c_str(), AT_FDCWD, to.c_str()) != 0) {
        SetLastError(errno);
        return false;
    }
    // What was renamed must be the directory examined: otherwise the name
    // was swapped in between, and nothing of it is adopted.
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0 || uint64_t(st.st_dev) != m_device || uint64_t(st.st_ino) != m_inode) {
        SetLastError(ESTALE);
        return false;
    }
    return true;
}

bool StoreDirectory::CopyInto(const std::string& to, std::string& why)
{
    std::vector<std::string> names;
    if (!Entries(names)) {
        why = ErrorText(GetLastError());
        return false;
    }
    const int target = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) {
        why = ErrorText(errno);
        return false;
    }
    std::vector<std::string> made;
    bool complete = true;
    for (const std::string& name : names) {
        const int from = OpenStoreEntry(m_fd, name.c_str(), why);
        if (from < 0) {
            why = name + ": " + why;
            complete = false;
            break;
        }
        // A clash with an entry already there is a failed copy, never an
        // overwrite: only what this copy made is removed again.
        const int copy = ::openat(target, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool copied = copy >= 0;
        if (copied)
            made.push_back(name);
#if defined(BB_TEST_HOOKS)
        if (copied && g_failCopy && g_copiesBeforeFailure-- == 0) {
            g_failCopy = false;
            errno = ENOSPC;
            copied = false;
        } else
#endif
            copied = copied && CopyBytes(from, copy);
        const int error = errno;
        if (copy >= 0 && ::close(copy) != 0 && copied)
            copied = false;
        ::close(from);
        if (!copied) {
            why = name + ": " + ErrorText(error);
            complete = false;
            break;
        }
    }
    if (!complete)
        for (const std::string& name : made)
            ::unlinkat(target, name.c_str(), 0);
    else
        m_copied = names;
    ::close(target);
    return complete;
}

bool StoreDirectory::RemoveCopied()
{
    bool removed = true;
    for (const std::string& name : m_copied)
        removed = ::unlinkat(m_fd, name.c_str(), 0) == 0 && removed;
    m_copied.clear();
    // Anything that came in meanwhile keeps the directory where it is, and
    // a directory put in its place is not touched.
    struct stat st {};
    if (::fstatat(m_parentFd, m_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        uint64_t(st.st_dev) != m_device || uint64_t(st.st_ino) != m_inode)
        return false;
    return ::unlinkat(m_parentFd, m_base.c_str(), AT_REMOVEDIR) == 0 && removed;
}

#if defined(BB_TEST_HOOKS)
void FailStoreCopyForTests(unsigned skip)
{
    g_copiesBeforeFailure = skip;
    g_failCopy = true;
}
#endif

}  // namespace bbPlatform
