#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "diagnostics/OutputStuff.h"
#include "platform/platform.h"

namespace bbFuzz {

void InitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        bbDiag::SetReportPauseForTests(0);
        // A temporary folder of this process's own, inside the one it was
        // given: parallel workers must not see each other's stores, since
        // the targets check that nothing of theirs is left behind.
        const std::string dir = bbPlatform::TempFolder() + "/bbfuzz_" + std::to_string(::getpid());
        std::filesystem::create_directories(dir);
        ::setenv("TMP", dir.c_str(), 1);
        ::unsetenv("TMPDIR");
    });
}

const std::string& ScratchDirectory()
{
    static const std::string dir = bbPlatform::TempFolder() + "/scratch";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // again after a clean-up removed it
    return dir;
}

void RemoveTree(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return bool(out);
}

namespace {
volatile unsigned g_sink;
}

void Touch(const unsigned char* data, size_t size)
{
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += data[i];
    g_sink = g_sink + sum;
}

void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace bbFuzz
