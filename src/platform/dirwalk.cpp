// Walking a shared directory by descriptors.
//
// A folder shared with every user and process of the machine is trusted in
// nothing: each entry is examined with fstatat(AT_SYMLINK_NOFOLLOW)
// relative to a descriptor of its parent, opened with O_NOFOLLOW, checked
// again through the descriptor (same device and inode as examined, owned by
// us), and its contents are removed with unlinkat relative to that
// descriptor. A symbolic link is never followed (unlinkat on it removes the
// link), and a removal never descends into another file system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace bbPlatform {

namespace {

EntryStatus FromStat(const struct stat& st)
{
    EntryStatus e;
    e.type = S_ISDIR(st.st_mode)   ? EntryStatus::Directory
             : S_ISREG(st.st_mode) ? EntryStatus::Regular
             : S_ISLNK(st.st_mode) ? EntryStatus::Link
                                   : EntryStatus::Other;
    e.owner = static_cast<unsigned>(st.st_uid);
    e.bytes = static_cast<unsigned long long>(st.st_size);
    e.lastChange = static_cast<long long>(st.st_mtime > st.st_ctime ? st.st_mtime : st.st_ctime);
    e.device = static_cast<uint64_t>(st.st_dev);
    e.inode = static_cast<uint64_t>(st.st_ino);
    return e;
}

bool Same(const struct stat& opened, const EntryStatus& examined)
{
    return static_cast<uint64_t>(opened.st_dev) == examined.device &&
           static_cast<uint64_t>(opened.st_ino) == examined.inode;
}

struct Removal {
    bool dryRun;
    uint64_t device;
    unsigned long long bytes = 0;
    int error = 0;  // first errno met while removing
};

// Removes everything inside the directory open as `fd` (which it takes
// over); counts bytes of regular files. In a dry run only counts.
void EmptyDirectory(int fd, Removal& walk)
{
    DIR* dir = fdopendir(fd);
    if (!dir) {
        walk.error = walk.error ? walk.error : errno;
        close(fd);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            walk.error = walk.error ? walk.error : errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (static_cast<uint64_t>(st.st_dev) != walk.device) {
                walk.error = walk.error ? walk.error : EXDEV;  // a mount inside: left alone
                continue;
            }
            int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened {};
            if (sub < 0 || fstat(sub, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
                walk.error = walk.error ? walk.error : (sub < 0 ? errno : ESTALE);
                if (sub >= 0)
                    close(sub);
                continue;
            }
            EmptyDirectory(sub, walk);
            if (!walk.dryRun && unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0)
                walk.error = walk.error ? walk.error : errno;
        } else {
            if (S_ISREG(st.st_mode))
                walk.bytes += static_cast<unsigned long long>(st.st_size);
            if (!walk.dryRun && unlinkat(dirfd(dir), name, 0) != 0)
                walk.error = walk.error ? walk.error : errno;
        }
    }
    closedir(dir);
}

}  // namespace

std::string ErrorText(int error)
{
    char buffer[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(error, buffer, sizeof buffer);
#else
    strerror_r(error, buffer, sizeof buffer);
    return buffer;
#endif
}

unsigned EffectiveUserId() { return static_cast<unsigned>(geteuid()); }

DirectoryWalker::~DirectoryWalker()
{
    if (m_dir)
        closedir(static_cast<DIR*>(m_dir));
}

bool DirectoryWalker::Open(const std::string& folder)
{
    // The folder itself is the caller's setting and may be a link; what is
    // inside it is never followed.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno);
        return false;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        SetLastError(errno);
        close(fd);
        return false;
    }
    m_dir = dir;
    return true;
}

const char* DirectoryWalker::Next()
{
    if (!m_dir)
        return nullptr;
    dirent* entry = readdir(static_cast<DIR*>(m_dir));
    return entry ? entry->d_name : nullptr;
}

int DirectoryWalker::Descriptor() const { return dirfd(static_cast<DIR*>(m_dir)); }

bool DirectoryWalker::Status(const char* name, EntryStatus& status) const
{
    struct stat st {};
    if (!m_dir || fstatat(Descriptor(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    status = FromStat(st);
    return true;
}

bool DirectoryWalker::RemoveTree(const char* name, const EntryStatus& examined, bool dryRun,
                                 unsigned long long& bytes, std::string& failure) const
{
    const int parent = Descriptor();
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failure = ErrorText(errno);
        return false;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !Same(opened, examined) || opened.st_uid != geteuid()) {
        close(fd);
        failure = "changed while it was examined";
        return false;
    }
    Removal walk{dryRun, examined.device};
    EmptyDirectory(fd, walk);
    bytes = walk.bytes;
    if (!dryRun && unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        failure = ErrorText(walk.error ? walk.error : errno);
        return false;
    }
    if (walk.error && !dryRun) {
        failure = ErrorText(walk.error);
        return false;
    }
    return true;
}

bool DirectoryWalker::ReadHead(const char* name, const EntryStatus& examined, void* data, size_t bytes) const
{
    int record = openat(Descriptor(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    bool read = record >= 0 && fstat(record, &opened) == 0 &&
                static_cast<uint64_t>(opened.st_ino) == examined.inode &&
                pread(record, data, bytes, 0) == static_cast<ssize_t>(bytes);
    if (record >= 0)
        close(record);
    return read;
}

bool DirectoryWalker::RemoveEntry(const char* name, std::string& failure) const
{
    if (unlinkat(Descriptor(), name, 0) == 0)
        return true;
    failure = ErrorText(errno);
    return false;
}

}  // namespace bbPlatform
