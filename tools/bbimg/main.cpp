// bbimg: the command-line host of BitmapBuffer.
//
// Exit status: 0 success, 1 failure (one line on standard error), 2 bad
// arguments, 130 Ctrl-C (partial outputs removed, no store left behind).
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "bitmapbuffer/bitmapbuffer.h"
#include "commands.h"
#include "host.h"

namespace {

// Image blocks are tens of megabytes, and a fresh process faults every 4 KiB
// page of them in one at a time, which costs as much as decoding the file.
// glibc backs its large blocks with transparent huge pages when its
// "glibc.malloc.hugetlb" tunable is 1, but reads tunables only when a
// program starts; so bbimg restarts itself once (the same process, by exec)
// with the tunable added. Nothing else changes: the environment keeps
// everything else, and an exec that fails just goes on without it.
void RestartWithHugePages(char** argv)
{
    const char* tunables = getenv("GLIBC_TUNABLES");
    if (getenv("BBIMG_RESTARTED") || (tunables && strstr(tunables, "glibc.malloc.hugetlb")))
        return;
    std::string value = tunables && *tunables ? std::string(tunables) + ":" : std::string();
    value += "glibc.malloc.hugetlb=1";
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    setenv("BBIMG_RESTARTED", "1", 1);
    execv("/proc/self/exe", argv);
    // Still here: run as we are.
    unsetenv("BBIMG_RESTARTED");
    if (tunables)
        setenv("GLIBC_TUNABLES", tunables, 1);
    else
        unsetenv("GLIBC_TUNABLES");
}

}  // namespace

int main(int argc, char** argv)
{
    RestartWithHugePages(argv);
    // Band copies, row copies and results are blocks of megabytes, freed and
    // taken again for every band. Served from the heap and kept there, they
    // are reused instead of being mapped afresh and faulted in page by page
    // each time (glibc's default maps every block above 128 KiB on its own).
    // Blocks above 32 MiB, the largest threshold glibc takes, are still mapped.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Start the OpenMP workers now, while nothing waits for them, rather
    // than inside the first transformation.
#pragma omp parallel
    {
    }

    CLI::App app{"bbimg: image buffers in memory or in compressed band stores.\n"
                 "Converts, resizes, up-scales, rotates, flips, crops and resamples images\n"
                 "of any size with small memory, makes JPEG previews and hands images\n"
                 "between processes. Reads and writes PNG, JPEG, PNM (PBM, PGM, PPM),\n"
                 "TIFF (strips, tiles, BigTIFF) and WebP.\n"
                 "Alpha goes through every step as a plane of its own (filters work on\n"
                 "premultiplied colour; turns, flips and crops copy it; the free rotation\n"
                 "leaves its corners transparent); bw, palette, JPEG and PNM composite it\n"
                 "on white. Palettes and ICC profiles (PNG, JPEG, TIFF) are kept.\n"
                 "Ctrl-C stops the running step and removes partial outputs.",
                 "bbimg"};
    app.set_version_flag("--version", std::string("bbimg ") + BB_VERSION_STRING + ", library " +
                                          BitmapBufferVersion());
    app.require_subcommand(1);
    bbimg::AddCommonOptions(&app);
    bbimg::RegisterAll(app);

    bbimg::StartHost();
    int status = 0;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        status = app.exit(e);
    } catch (const bbimg::Failure& failure) {
        bbimg::RemovePartialOutputs();
        fprintf(stderr, "bbimg: %s\n", failure.what());
        status = 1;
    } catch (const bbimg::Cancelled&) {
        bbimg::RemovePartialOutputs();
        fprintf(stderr, "bbimg: cancelled\n");
        status = 130;
    }
    // Images are released by now (their owners unwound); a cancel the
    // library did not consume must not reach a later poll.
    bbimg::ResetCancel();
    bbimg::StopHost();
    return status;
}
