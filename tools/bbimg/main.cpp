// bbimg: the command-line host of BitmapBuffer.
#include <unistd.h>

#include <cstdio>

#include <CLI/CLI.hpp>

#include "bitmapbuffer/bitmapbuffer.h"
#include "commands.h"

int main(int argc, char** argv)
{
    BitmapBuffer::SetPID(getpid());

    CLI::App app{"bbimg: image buffers in memory or in compressed band stores.\n"
                 "Converts, resizes, up-scales, rotates, flips, crops and resamples images\n"
                 "of any size with small memory, makes JPEG previews and hands images\n"
                 "between processes."};
    app.set_version_flag("--version", std::string("bbimg ") + BB_VERSION_STRING);
    app.require_subcommand(1);
    bbimg::RegisterDemo(app);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
