// Helpers of bbimg's end-to-end tests: running the program, and writing
// and decoding image files with libpng and libjpeg directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct Result {
    int status = -1;     // exit status, or 128 + signal
    std::string out;     // standard output
    std::string err;     // standard error
};

// Where the child's streams and working folder come from.
struct RunOptions {
    std::string cwd;         // working folder ("" = ours)
    std::string stdinFile;   // standard input ("" = /dev/null)
    int stdoutFd = -1;       // standard output (-1 = captured into Result::out)
};

// Runs bbimg with `args`; the child inherits the environment (TMP).
Result Run(const std::vector<std::string>& args);
Result Run(const std::vector<std::string>& args, const RunOptions& options);
// Runs another program (a name on PATH, or a path) the same way; status -1
// when it cannot be started.
Result RunTool(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Starts bbimg without waiting; its standard error goes to `errFile`,
// its standard output to `stdoutFd` (or /dev/null), its standard input
// comes from `stdinFd` (or /dev/null).
pid_t Start(const std::vector<std::string>& args, const std::string& errFile, int stdoutFd = -1, int stdinFd = -1);
// Waits at most `seconds` for `pid`; -2 (and the child killed) when it did not end.
int WaitAtMost(pid_t pid, double seconds);
int Wait(pid_t pid);

// A decoded picture: 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) channels.
struct Picture {
    unsigned width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;  // rows packed, width * channels bytes each
    std::vector<uint8_t> palette; // palette PNGs: 3 bytes per entry (pixels hold indices)
    int bitDepth = 8;             // as stored in the file
    bool paletted = false;
    std::vector<uint8_t> icc;     // the embedded ICC profile, or empty
};

// What a PNG may carry beside its pixels.
struct PngExtras {
    std::vector<uint8_t> transparency;  // palette PNGs: alpha of the first entries (tRNS)
    std::vector<uint8_t> icc;           // an ICC profile (iCCP)
};

// PNG with libpng. `colorType` is a PNG_COLOR_TYPE_*; for depth 1 the
// pixels are one byte per pixel (0 or 1) and are packed here; for depth 16
// each sample is two bytes, big-endian, in `pixels`.
void WritePng(const std::string& path, unsigned width, unsigned height, int colorType, int depth,
              const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& palette = {}, int dpi = 0,
              bool interlaced = false, const PngExtras& extras = {});
// Decodes to 8 bits (16-bit scaled with libpng's png_set_scale_16; 1-bit
// grey expanded to 0/255 unless `keepIndices` keeps palette indices).
Picture ReadPng(const std::string& path, bool keepIndices = false);

void WriteJpeg(const std::string& path, unsigned width, unsigned height, unsigned channels,
               const std::vector<uint8_t>& pixels, int quality = 90, const std::vector<uint8_t>& icc = {});

// A small valid ICC profile (header, tag table and a white point) for a
// grey or RGB device; `seed` varies its bytes so copies can be told apart.
std::vector<uint8_t> IccProfile(bool gray, uint8_t seed = 0);
Picture ReadJpeg(const std::string& path);

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
std::vector<std::string> Entries(const std::string& folder);
// Entries of a temporary folder that a store, a hand-over or a partial
// output would leave.
std::vector<std::string> Leftovers(const std::string& folder);

// Deterministic pixels with texture and edges.
std::vector<uint8_t> Pattern(unsigned width, unsigned height, unsigned channels, uint32_t seed);
// A picture of Pattern's pixels.
Picture MakePicture(unsigned width, unsigned height, unsigned channels, uint32_t seed);
// The number of line ends in `text`.
int LineCount(const std::string& text);

// "" when equal, else the first differing position as "(x, y, channel)".
std::string FirstDifference(const Picture& a, const Picture& b);

}  // namespace e2e
