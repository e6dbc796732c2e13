// bbimg's command table: each command file registers its subcommands.
#pragma once

#include <CLI/CLI.hpp>

namespace bbimg {

void RegisterDemo(CLI::App& app);

}  // namespace bbimg
