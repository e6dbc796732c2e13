// bbimg's command table and the helpers every command shares.
//
// Each command file registers its subcommands with a static AddCommand, so
// a command exists exactly when its file is built; main() then adds them
// to the CLI11 app in their order.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "host.h"

namespace bbimg {

using Registrar = void (*)(CLI::App& app);
// Registers a command set; `order` places it in the help listing.
bool AddCommand(int order, Registrar registrar);
void RegisterAll(CLI::App& app);

// The options every command takes: --threads, --quiet, --progress,
// --memory / --store (the storage mode of loaded images).
void AddCommonOptions(CLI::App* cmd);
// --seed N: the palette reduction's start noise from N instead of the clock.
void AddSeedOption(CLI::App* cmd);
// Runs a command body: applies the thread count, then `body`. Failures and
// Ctrl-C propagate to main(), which cleans up and picks the exit status.
void RunCommand(const std::function<void()>& body);

// An existing file, or "-" for standard input.
CLI::Validator ExistingFileOrStdin();

// "50" or "50%" -> percent (> 0); throws UsageError.
double ParsePercent(const std::string& text);
// "L,T,R,B" -> RECT; throws UsageError.
RECT ParseRect(const std::string& text);
// `text` as a JSON string, quoted and escaped.
std::string JsonString(const std::string& text);
// Human-readable byte count ("12.3 MiB").
std::string Bytes(unsigned long long bytes);
// "3000x2000 RGB" of an image.
std::string Describe(const BitmapBuffer& image);

}  // namespace bbimg
