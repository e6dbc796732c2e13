// bbimg: the command-line host of BitmapBuffer.
//
// Exit status: 0 success, 1 failure (one line on standard error), 2 bad
// arguments, 130 Ctrl-C (partial outputs removed, no store left behind).
#include <unistd.h>

#include <cstdio>

#include <CLI/CLI.hpp>

#include "bitmapbuffer/bitmapbuffer.h"
#include "commands.h"
#include "host.h"

int main(int argc, char** argv)
{
    CLI::App app{"bbimg: image buffers in memory or in compressed band stores.\n"
                 "Converts, resizes, up-scales, rotates, flips, crops and resamples images\n"
                 "of any size with small memory, makes JPEG previews and hands images\n"
                 "between processes. Reads and writes PNG, JPEG and PNM (PBM, PGM, PPM).\n"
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
