// Directory trees: copying, removing, emptying. Links are never walked
// into: a link met inside a tree is copied as a file (its target's bytes)
// or removed as a link.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace bbPlatform {

namespace {

// One line on standard error for a filesystem failure; the copy goes on or
// stops as its caller decides.
void PrintFsError(const char* what, const fs::path& a, const fs::path& b, const std::error_code& ec)
{
    const fs::filesystem_error error(what, a, b, ec);
    std::fprintf(stderr, "%s\n", error.what());
    std::fflush(stderr);
}

}  // namespace

bool PathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool CopyTree(const std::string& from, const std::string& to, bool& complete)
{
    std::error_code ec;
    if (!fs::is_directory(from, ec)) {
        if (ec)
            PrintFsError("is_directory", from, to, ec);
        return false;
    }
    if (!fs::exists(to, ec)) {
        if (ec || !fs::create_directory(to, ec)) {
            PrintFsError("create_directory", from, to, ec);
            return false;
        }
    } else if (ec) {
        PrintFsError("exists", from, to, ec);
        return false;
    }
    fs::directory_iterator it(from, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path target = fs::path(to) / source.filename();
        std::error_code entry;
        // A link is copied as a file (its target's bytes), never walked into.
        const bool directory = fs::is_directory(it->symlink_status(entry));
        if (entry) {
            PrintFsError("status", source, target, entry);
            complete = false;
            continue;
        }
        if (directory) {
            if (!CopyTree(source.string(), target.string(), complete))
                return false;
        } else if (!fs::copy_file(source, target, fs::copy_options::none, entry)) {
            PrintFsError("copy_file", source, target, entry);
            complete = false;
        }
    }
    if (ec) {
        PrintFsError("directory_iterator", from, to, ec);
        return false;
    }
    return true;
}

void RemoveTree(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

void RemoveDirectoryContents(const std::string& directory)
{
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

char* CopyText(const std::string& text) { return ::strdup(text.c_str()); }

}  // namespace bbPlatform
