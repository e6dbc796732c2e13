// Directory trees: removing, emptying. Links are never walked into: a
// link met inside a tree is removed as a link.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace bbPlatform {

bool PathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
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
