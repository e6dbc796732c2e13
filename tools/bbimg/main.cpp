// bbimg: the command-line host of BitmapBuffer.
//
// Exit status: 0 success, 1 failure (one line on standard error), 2 bad
// arguments (found before any work), 128 + the signal's number when SIGINT,
// SIGHUP, SIGQUIT, SIGPIPE or SIGTERM ended the run (partial outputs
// removed, no store left behind).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bitmapbuffer/bitmapbuffer.h"
#include "commands.h"
#include "host.h"
#include "signals.h"
#include "workdir.h"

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

// The first word that is no option of the top level: the command's name
// (only --threads among the top-level options takes a value).
std::string CommandWord(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--")
            return i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--threads") {
            ++i;
            continue;
        }
        if (arg.empty() || arg[0] != '-' || arg == "-")
            return arg;
    }
    return "";
}

// The command names, for the line that says a word is none of them.
std::vector<std::string> CommandNames(CLI::App& app)
{
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(sub->get_name());
    return names;
}

std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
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
                 "of any size with small memory, makes thumbnails and hands images\n"
                 "between processes. Reads and writes PNG, JPEG, PNM (PBM, PGM, PPM),\n"
                 "TIFF (strips, tiles, BigTIFF) and WebP; - is standard input or output.\n"
                 "Alpha goes through every step as a plane of its own (filters work on\n"
                 "premultiplied colour; turns, flips and crops copy it; the free rotation\n"
                 "leaves its corners transparent); bw, palette, JPEG and PNM composite it\n"
                 "on white. Palettes and ICC profiles (PNG, JPEG, TIFF) are kept.\n"
                 "Sizes are ImageMagick geometries: W, xH, WxH (fit inside), WxH! (exactly)\n"
                 "or N%. Ctrl-C stops the running step and removes partial outputs.\n"
                 "Exit status: 0 success, 1 failure, 2 bad arguments, 128 + N when signal N\n"
                 "ended the run (130 Ctrl-C, 129 SIGHUP, 131 SIGQUIT, 141 SIGPIPE, 143 SIGTERM).",
                 "bbimg"};
    app.set_version_flag("--version", std::string("bbimg ") + BB_VERSION_STRING + ", library " +
                                          BitmapBufferVersion());
    app.require_subcommand(1);
    bbimg::AddCommonOptions(&app);
    bbimg::RegisterAll(app);

    std::string command = CommandWord(argc, argv);
    std::vector<std::string> names = CommandNames(app);
    if (!command.empty() && std::find(names.begin(), names.end(), command) == names.end()) {
        fprintf(stderr, "bbimg: unknown command \"%s\" (the commands: %s; see bbimg --help)\n", command.c_str(),
                Joined(names).c_str());
        return 2;
    }

    bbimg::StartHost();
    int status = 0;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's own codes (105 for a bad value, 106 for a missing command,
        // ...) all mean bad arguments; help and version are successes.
        status = app.exit(e) == 0 ? 0 : 2;
    } catch (const bbimg::UsageError& error) {
        fprintf(stderr, "bbimg: %s\n", error.what());
        status = 2;
    } catch (const bbimg::Failure& failure) {
        bbimg::RemovePartialOutputs();
        if (!bbimg::EndingSignal())
            fprintf(stderr, "bbimg: %s\n", failure.what());
        status = 1;
    } catch (const bbimg::Cancelled&) {
        // Without a signal of ours the cancel event was set from outside
        // (another process): reported as Ctrl-C is.
        bbimg::RemovePartialOutputs();
        if (!bbimg::EndingSignal())
            fprintf(stderr, "bbimg: cancelled\n");
        status = 130;
    }
    // A signal ends the run with 128 + its number, whatever the step that
    // noticed it made of it (a write into a closed pipe fails with EPIPE).
    if (bbimg::EndingSignal()) {
        bbimg::RemovePartialOutputs();
        fprintf(stderr, "bbimg: %s\n", bbimg::EndingSignal() == SIGINT ? "cancelled" : strsignal(bbimg::EndingSignal()));
        status = bbimg::SignalExitStatus();
    }
    bbimg::RemovePrivateFolder();
    // Images are released by now (their owners unwound); a cancel the
    // library did not consume must not reach a later poll.
    bbimg::ResetCancel();
    bbimg::StopHost();
    return status;
}
