// A command that reads one image, runs one operation and writes the result.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "imageio.h"
#include "ops.h"

namespace bbimg {

// Arguments every single-step command has: IN, OUT and the output options.
struct SingleArgs {
    std::string in, out;
    std::string inFormat = "auto", outFormat = "auto";
    int quality = 90;
    CodecOptions codec;  // TIFF and WebP choices
};

// Adds the IN OUT positionals, --in-format, --format, --quality, the TIFF
// and WebP options and the common options to `cmd`.
void AddSingleArgs(CLI::App* cmd, SingleArgs& args);

// Adds --compression, --tile, --tile-size, --bigtiff and --lossless.
void AddCodecOptions(CLI::App* cmd, CodecOptions& codec);

// Checks the operation's arguments and that args.out can be written, then
// reads args.in, runs the operation `makeOp()` makes, writes args.out and
// reports sizes and times.
void RunSingle(const SingleArgs& args, const std::function<Op()>& makeOp);

// Reads `in` and writes `out` in one pass, the writer following the reader
// band by band on a second thread: a copy when `op` is null, else the
// step's result when it is the grey view (Op::grayView: the read image's
// grey view is written) or works row by row (Op::rowwise: each row read
// goes through the step as it is written). The bytes are those of
// LoadPicture, RunPictureOp, SavePicture, with one image of bounded size in
// between. False, with nothing done, when that does not apply (an alpha
// channel, a conversion the output needs, a writer that takes neither, a
// header that does not read); then the caller takes the usual way, which
// reports what is wrong. `description` receives "WxH FORMAT" of what was
// written.
bool StreamPicture(const std::string& in, const std::string& inFormat, const std::string& out,
                   WriteOptions options, const Op* op, double& readSeconds, double& writeSeconds,
                   std::string& description);

// Checks, before any work, that `path` can be written in the format
// `formatOption` names (or its extension names); returns the write
// options. Throws UsageError for a format, Failure for the place.
WriteOptions CheckOutput(const std::string& path, const std::string& formatOption, int quality = 90);

// Reading and writing as steps with a spinner. `path` "-" reads standard
// input. SaveImage converts what a PBM or PGM file needs (CreateBW,
// CreateGray) and refuses an image with no pixels. `info` (optional) asks
// the reader for more and receives what it found (see ReadInfo).
Image LoadImage(const std::string& path, const std::string& inFormat, double* seconds = nullptr,
                ReadInfo* info = nullptr);
void SaveImage(const BitmapBuffer& image, const std::string& path, const WriteOptions& options,
               double* seconds = nullptr);

}  // namespace bbimg
