// The private temporary folder. See workdir.h.
#include "workdir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host.h"

namespace bbimg {

namespace {

// Keeps one private folder per process, with its path and that of the standard input copy held
// under one mutex. PrivateFolder makes the folder when first asked, InputPath puts the copy in it,
// and InPrivateFolder makes it the working folder for a scope. RemovePrivateFolder clears up at
// the end.
std::mutex g_mutex;
std::string g_folder;
std::string g_stdinCopy;

constexpr const char* kTraceLog = "QMTest.log";

// Only puts the working folder in front; dots and links are not resolved.
std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        throw Failure(std::string("cannot find the working folder (") + strerror(errno) + ")");
    return std::string(cwd) + "/" + path;
}

// The library reads TMP, then TMPDIR; relative values would move with the
// working folder.
void AbsoluteTempVariables()
{
    // Unset, empty and already absolute values are left as they are.
    for (const char* name : {"TMP", "TMPDIR"}) {
        const char* value = getenv(name);
        if (value && *value && value[0] != '/')
            setenv(name, Absolute(value).c_str(), 1);
    }
}

}  // namespace

std::string PrivateFolder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_folder.empty())
        return g_folder;
    std::string pattern = Absolute(TempFolder()) + "/bbimg_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw Failure(TempFolder() + ": cannot make a private folder (" + strerror(errno) + ")");
    g_folder = name.data();
    return g_folder;
}

std::string InputPath(const std::string& path)
{
    if (path != "-")
        return path;
    // Called before the lock is taken: PrivateFolder locks the same mutex, which is not recursive.
    std::string folder = PrivateFolder();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_stdinCopy.empty())
        return g_stdinCopy;
    // The readers seek and read headers twice; a pipe allows neither, so
    // standard input is copied whole first.
    std::string copy = folder + "/stdin";
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Failure(std::string("standard input: cannot copy (") + strerror(errno) + ")");
    // Noted before the first byte is copied, so RemovePrivateFolder also deletes a partial copy.
    g_stdinCopy = copy;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // A terminal or a pipe may keep us waiting: the wait ends on Ctrl-C.
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        // The 100 ms limit lets a cancel be noticed even when no input arrives.
        if (poll(&ready, 1, 100) <= 0) {  // nothing yet, or a signal
            if (CancelRequested())
                break;
            continue;
        }
        ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR) {
            if (CancelRequested())
                break;
            continue;
        }
        // A failed read leaves this false and shares the error exit below with a failed write.
        bool written = n > 0;
        // write may take less than asked: if 600 of 1000 bytes go out, the next turn sends the
        // remaining 400.
        for (ssize_t done = 0; written && done < n;) {
            ssize_t w = write(fd, buffer.data() + done, static_cast<size_t>(n - done));
            written = w > 0;
            done += written ? w : 0;
        }
        if (!written) {
            // Saved first because close may change errno.
            int error = errno;
            close(fd);
            throw Failure(std::string("standard input: cannot copy (") + strerror(error) + ")");
        }
        if (CancelRequested())
            break;
    }
    if (close(fd) != 0)
        throw Failure(std::string("standard input: cannot copy (") + strerror(errno) + ")");
    // A cancelled copy leaves the loop like a finished one; this keeps its path from being
    // returned.
    ThrowIfCancelled();
    return copy;
}

InPrivateFolder::InPrivateFolder()
{
    struct stat st {};
    // Leaves m_saved at -1, which tells the destructor there is nothing to undo.
    if (stat("Debug.plist", &st) == 0)
        return;
    // Must come before chdir, since relative values are resolved against the current folder.
    AbsoluteTempVariables();
    std::string folder = PrivateFolder();
    // An open descriptor leads back even if the folder is renamed meanwhile.
    m_saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_saved < 0)
        throw Failure(std::string("cannot open the working folder (") + strerror(errno) + ")");
    if (chdir(folder.c_str()) != 0) {
        int error = errno;
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        close(m_saved);
        m_saved = -1;
        throw Failure(folder + ": cannot enter (" + strerror(error) + ")");
    }
}

InPrivateFolder::~InPrivateFolder()
{
    if (m_saved < 0)
        return;
    if (fchdir(m_saved) != 0)
        perror("bbimg: cannot return to the working folder");
    close(m_saved);
}

void RemovePrivateFolder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_folder.empty())
        return;
    if (!g_stdinCopy.empty())
        unlink(g_stdinCopy.c_str());
    std::string log = g_folder + "/" + kTraceLog;
    struct stat st {};
    if (stat(log.c_str(), &st) == 0) {
        if (st.st_size == 0) {
            unlink(log.c_str());
        } else {
            fprintf(stderr, "bbimg: the resampler's trace log is kept in %s\n", log.c_str());
            return;
        }
    }
    // rmdir removes only an empty folder, hence the copy and the log go first.
    rmdir(g_folder.c_str());
    g_folder.clear();
}

}  // namespace bbimg
