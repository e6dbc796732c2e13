// Output targets: links followed, special files written directly, regular
// files replaced by rename. See output.h.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "host.h"

namespace bbimg {

namespace {

// Gives "x/y" for "x/y/a", "." for a bare "a" and "/" for "/a", so the result can be passed to
// stat or joined with "/" and a name.
std::string Folder(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symbolic links ends at (the path itself when it is
// no link); the final name need not exist.
std::string FollowLinks(const std::string& path)
{
    std::string current = path;
    // The limit ends a loop such as a -> b -> a, which would otherwise be followed forever.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A failed lstat also ends the walk: a dangling link yields the missing name it points to,
        // and the stat in ResolveOutput then tells a free name from a real error.
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::vector<char> target(PATH_MAX + 1);
        ssize_t n = readlink(current.c_str(), target.data(), PATH_MAX);
        if (n < 0)
            throw Failure(path + ": cannot read the link (" + strerror(errno) + ")");
        // readlink writes no terminating null, so the length must come from n.
        std::string next(target.data(), static_cast<size_t>(n));
        // A relative link counts from the folder that holds it, not from the working directory:
        // "out/a.png" pointing to "b.png" becomes "out/b.png".
        current = next[0] == '/' ? next : Folder(current) + "/" + next;
    }
    throw Failure(path + ": too many levels of symbolic links");
}

}  // namespace

OutputTarget ResolveOutput(const std::string& path)
{
    OutputTarget target;
    target.path = path;
    if (path == "-") {
        target.kind = OutputTarget::Kind::StandardOutput;
        return target;
    }
    if (path.empty() || path.back() == '/')
        throw Failure(path + ": not a file name");
    target.file = FollowLinks(path);
    struct stat st {};
    if (stat(target.file.c_str(), &st) == 0) {
        target.exists = true;
        if (S_ISDIR(st.st_mode))
            throw Failure(path + ": is a folder");
        if (!S_ISREG(st.st_mode)) {
            // A FIFO, a device or a socket: written in place, never replaced.
            target.kind = OutputTarget::Kind::Direct;
            if (access(target.file.c_str(), W_OK) != 0)
                throw Failure(path + ": cannot write (" + strerror(errno) + ")");
            // Nothing is created beside such a node, so the folder checks below do not apply.
            return target;
        }
        target.mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        throw Failure(path + ": cannot write (" + strerror(errno) + ")");
    }
    // For a link this is the folder of its final target. Creating the temporary file and renaming
    // it both need write and search permission there.
    std::string folder = Folder(target.file);
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
        throw Failure(path + ": the folder " + folder + " does not exist");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw Failure(path + ": cannot write into the folder " + folder + " (" + strerror(errno) + ")");
    return target;
}

OutputFile::OutputFile(const std::string& path) : m_target(ResolveOutput(path))
{
    switch (m_target.kind) {
    case OutputTarget::Kind::StandardOutput:
        m_file = stdout;
        return;
    case OutputTarget::Kind::Direct: {
        // No O_CREAT: the node exists. A FIFO is opened without blocking
        // until its reader comes, so that Ctrl-C still ends the wait.
        int fd = -1;
        for (;;) {
            // A write-only, non-blocking open of a FIFO without a reader fails with ENXIO; only
            // that error is retried, every 50 ms.
            fd = open(m_target.file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0 || errno != ENXIO)
                break;
            ThrowIfCancelled();
            usleep(50 * 1000);
        }
        // The writes must block again: on a full pipe they would otherwise fail with EAGAIN
        // instead of waiting for the reader.
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (fd >= 0)
            m_file = fdopen(fd, "wb");
        if (!m_file) {
            int error = errno;
            if (fd >= 0)
                close(fd);
            throw Failure(path + ": cannot open for writing (" + strerror(error) + ")");
        }
        return;
    }
    case OutputTarget::Kind::Replace:
        break;
    }
    // "out/a.png" gives "out/.a.png.part-XXXXXX". The shared folder keeps the rename within one
    // file system, which rename cannot cross.
    std::string pattern = Folder(m_target.file) + "/." + BaseName(m_target.file) + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw Failure(path + ": cannot create (" + strerror(errno) + ")");
    m_temp = name.data();
    TrackOutput(m_temp);
    // mkstemp makes 0600: a replaced file keeps its mode, a new one gets the usual.
    mode_t mode = m_target.mode;
    if (!m_target.exists) {
        // The mask can only be read by setting it, so it is put straight back; with 022 a new file
        // gets 0644.
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    // Readable too: libtiff reads back what it wrote when it links directories.
    m_file = fdopen(fd, "w+b");
    if (!m_file) {
        int error = errno;
        close(fd);
        // The destructor does not run when the constructor throws, so the temporary file has to go
        // here.
        Discard();
        throw Failure(path + ": cannot create (" + strerror(error) + ")");
    }
}

OutputFile::~OutputFile()
{
    Discard();
}

void OutputFile::Commit()
{
    // Needs the stream still open, so Commit runs once and not after Discard. ferror catches an
    // earlier failed write that the last flush alone would not show.
    bool ok = fflush(m_file) == 0 && !ferror(m_file);
    int error = errno;
    if (m_target.kind == OutputTarget::Kind::StandardOutput) {
        m_file = nullptr;  // standard output stays open for the process
    } else {
        // The file is closed even after a failed flush, but the first error is the one reported.
        if (fclose(m_file) != 0 && ok) {
            ok = false;
            error = errno;
        }
        m_file = nullptr;
    }
    if (!ok) {
        Discard();
        throw Failure(m_target.path + ": write failed (" + strerror(error) + ")");
    }
    if (m_temp.empty())
        return;
    if (rename(m_temp.c_str(), m_target.file.c_str()) != 0) {
        error = errno;
        Discard();
        throw Failure(m_target.path + ": cannot rename the written file into place (" + strerror(error) + ")");
    }
    // With the name cleared, the Discard in the destructor finds nothing to remove and the renamed
    // file stays.
    UntrackOutput(m_temp);
    m_temp.clear();
}

void OutputFile::Discard()
{
    // Both members are reset once dealt with, so a second call, as from the destructor, does
    // nothing.
    if (m_file) {
        if (m_target.kind == OutputTarget::Kind::StandardOutput)
            fflush(m_file);
        else
            fclose(m_file);
        m_file = nullptr;
    }
    if (!m_temp.empty()) {
        unlink(m_temp.c_str());
        UntrackOutput(m_temp);
        m_temp.clear();
    }
}

}  // namespace bbimg
