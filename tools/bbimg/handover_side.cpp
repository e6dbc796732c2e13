// The hand-over side file. See handover_side.h.
#include "handover_side.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host.h"

namespace bbimg {

namespace {

// Compared as eight raw bytes with no closing zero, so sizeof kMagic is exactly 8 and the offsets
// in ReadSide can build on it.
constexpr char kMagic[8] = {'B', 'B', 'I', 'M', 'G', 'H', 'O', '1'};
// Size of a side file with an empty profile: 8 + 4 + 768 + 4 = 784 bytes. The last four hold the
// profile length, so ReadSide finds it at kFixedBytes - 4 and the profile itself at kFixedBytes.
constexpr size_t kFixedBytes = sizeof kMagic + 4 + 256 * 3 + 4;
constexpr size_t kMaxProfile = 16u << 20;  // far more than any real profile
constexpr const char* kPrefix = "kro_file_";
constexpr const char* kSuffix = ".bbimg";

// Shifts fix the byte order whatever the host's own is: 0x0102 is stored as 02 01 00 00.
void Put32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run into
// the sign bit. The caller guarantees four readable bytes.
uint32_t Get32(const unsigned char* in)
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

// Stops at one character, so the root folder "/" survives; "/tmp//" becomes "/tmp".
std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The size test must come first, or the unsigned subtraction would wrap for a text shorter than
// the tail.
bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Works on the text alone and touches no file. With /tmp as the temporary folder,
// "/tmp/kro_file_ab/" gives "/tmp/kro_file_ab.bbimg", while "/var/kro_file_ab" and the bare prefix
// "/tmp/kro_file_" give "".
std::string SidePath(const std::string& handover)
{
    const std::string name = WithoutTrailingSlashes(handover);
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    // The slash is kept in the cut so that a name directly under the root yields "/" and not an
    // empty folder.
    const std::string folder = WithoutTrailingSlashes(name.substr(0, slash + 1));
    const std::string base = name.substr(slash + 1);
    if (base.rfind(kPrefix, 0) != 0 || base.size() == strlen(kPrefix) || folder != TempFolder())
        return "";
    return name + kSuffix;
}

void WriteSide(const std::string& handover, const kro_palette& palette, const std::vector<unsigned char>& icc)
{
    const std::string path = SidePath(handover);
    if (path.empty())
        throw Failure(handover + ": not a hand-over of the temporary folder");
    // ReadSide applies the same limit, so an oversized profile is refused here and not only at the
    // receiving end.
    if (icc.size() > kMaxProfile)
        throw Failure(handover + ": the ICC profile is too large to hand over");
    std::vector<unsigned char> bytes(kMagic, kMagic + sizeof kMagic);
    Put32(bytes, static_cast<uint32_t>(palette.count));
    // All 256 entries are written whatever the count, which keeps the profile at a fixed offset.
    for (int i = 0; i < 256; ++i)
        bytes.insert(bytes.end(), palette.colors[i], palette.colors[i] + 3);
    Put32(bytes, static_cast<uint32_t>(icc.size()));
    bytes.insert(bytes.end(), icc.begin(), icc.end());
    // O_EXCL: a file already there (no one else's, no link) is never written through.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Failure(path + ": cannot create (" + strerror(errno) + ")");
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so the loop continues from `done`; an
        // interrupted call is simply repeated.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first, because close and unlink may overwrite errno.
            int error = n < 0 ? errno : EIO;
            close(fd);
            // A half-written file left behind would also make the next WriteSide for this name
            // fail on O_EXCL.
            unlink(path.c_str());
            throw Failure(path + ": write failed (" + strerror(error) + ")");
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a write error only at close, so the file counts as written only
    // after this succeeds.
    if (close(fd) != 0) {
        int error = errno;
        unlink(path.c_str());
        throw Failure(path + ": write failed (" + strerror(error) + ")");
    }
}

HandoverSide ReadSide(const std::string& path)
{
    HandoverSide side;
    if (path.empty())
        return side;
    // O_NONBLOCK: a FIFO put in its place must not hang the open.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file means "not present"; a link, refused by O_NOFOLLOW, or a permission
        // error throws.
        if (errno == ENOENT)
            return side;
        throw Failure(path + ": cannot open the hand-over's side file (" + strerror(errno) + ")");
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    // Examines the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        throw Failure(path + ": cannot read the hand-over's side file (" + strerror(errno) + ")");
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
        throw Failure(path + ": the hand-over's side file is not a regular file of yours with one link; not used");
    // The lower bound makes the fixed offsets below readable; the upper one caps the allocation.
    if (st.st_size < static_cast<off_t>(kFixedBytes) || st.st_size > static_cast<off_t>(kFixedBytes + kMaxProfile))
        throw Failure(path + ": damaged hand-over side file (" + std::to_string(st.st_size) + " bytes)");
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Failure(path + ": cannot read the hand-over's side file");
        done += static_cast<size_t>(n);
    }
    const unsigned char* p = bytes.data();
    const uint32_t count = Get32(p + sizeof kMagic);
    const uint32_t profile = Get32(p + kFixedBytes - 4);
    // The profile length must account for the size exactly: 100 profile bytes need a file of 884.
    // A negative stored count reads as a huge unsigned number and fails the 256 test.
    if (memcmp(p, kMagic, sizeof kMagic) != 0 || count > 256 || kFixedBytes + profile != bytes.size())
        throw Failure(path + ": damaged hand-over side file");
    side.present = true;
    side.palette.count = static_cast<int32_t>(count);
    memcpy(side.palette.colors, p + sizeof kMagic + 4, 256 * 3);
    side.icc.assign(p + kFixedBytes, p + bytes.size());
    return side;
}

std::vector<SideEntry> SweepSides(bool dryRun, const std::vector<std::string>& removing)
{
    std::vector<SideEntry> entries;
    const std::string folder = TempFolder();
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return entries;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The length test drops "kro_file_.bbimg", which has nothing between prefix and suffix.
        if (name.rfind(kPrefix, 0) != 0 || !EndsWith(name, kSuffix) || name.size() <= strlen(kPrefix) + strlen(kSuffix))
            continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        SideEntry side;
        side.path = folder + "/" + name;
        side.bytes = static_cast<unsigned long long>(st.st_size);
        const std::string handover = name.substr(0, name.size() - strlen(kSuffix));
        struct stat hs {};
        // Only ENOENT proves the hand-over gone; after any other error the side file is kept.
        const bool gone = fstatat(dirfd(dir), handover.c_str(), &hs, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        // Compared as text, so the names in `removing` must be spelled as TempFolder(), a slash
        // and the bare name.
        const bool going = std::find(removing.begin(), removing.end(), folder + "/" + handover) != removing.end();
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            side.reason = "not a regular file of yours";
        } else if (!gone && !going) {
            // A dry run stops before unlinkat is called. ENOENT means the file vanished in the
            // meantime, which counts as removed.
            side.reason = "its hand-over is there";
        } else if (dryRun || unlinkat(dirfd(dir), name.c_str(), 0) == 0 || errno == ENOENT) {
            side.removed = true;
            side.reason = going ? "its hand-over goes" : "its hand-over is gone";
        } else {
            side.reason = std::string("not removed: ") + strerror(errno);
        }
        entries.push_back(side);
    }
    closedir(dir);
    return entries;
}

}  // namespace bbimg
