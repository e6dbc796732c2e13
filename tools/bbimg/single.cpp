// Single-step commands: read, one operation, write.
#include "single.h"

#include <cstdio>

#include "commands.h"
#include "output.h"
#include "workdir.h"

namespace bbimg {

void AddSingleArgs(CLI::App* cmd, SingleArgs& args)
{
    cmd->add_option("IN", args.in, "Input image (PNG, JPEG or PNM); - reads standard input")
        ->required()
        ->check(ExistingFileOrStdin());
    cmd->add_option("OUT", args.out, "Output image; the format follows the extension; - writes standard output")
        ->required();
    cmd->add_option("--in-format", args.inFormat, "Input file format: png, jpeg, pnm or auto (from its first bytes)");
    cmd->add_option("--format", args.outFormat,
                    "Output file format: png, jpeg, pnm, pbm, pgm, ppm or auto (from OUT's extension)");
    cmd->add_option("--quality", args.quality, "JPEG quality, 1 to 100")->check(CLI::Range(1, 100));
    AddCommonOptions(cmd);
}

Image LoadImage(const std::string& path, const std::string& inFormat, double* seconds)
{
    FileFormat format = ParseFormat(inFormat);
    std::string file = InputPath(path);
    Step step("read " + path, false);
    Image image = ReadImage(file, format);
    step.Done();
    if (seconds)
        *seconds = step.Seconds();
    ThrowIfCancelled();
    return image;
}

WriteOptions CheckOutput(const std::string& path, const std::string& formatOption, int quality)
{
    WriteOptions options;
    options.format = OutputFormat(path, ParseFormat(formatOption));
    options.pnmKind = options.format != FileFormat::PNM ? 0
                      : formatOption == "auto" || formatOption.empty() ? PnmKindFromName(path)
                                                                       : PnmKindFromName(formatOption);
    options.jpegQuality = quality;
    if (path == "-")
        ReportToStandardError();  // standard output carries the image
    ResolveOutput(path);
    return options;
}

void SaveImage(const BitmapBuffer& image, const std::string& path, const WriteOptions& options, double* seconds)
{
    if (image.Width() == 0 || image.Height() == 0)
        throw Failure(path + ": the result is empty (" + std::to_string(image.Width()) + " x " +
                      std::to_string(image.Height()) + "); nothing was written");
    // A PGM holds grey and a PBM black and white: the library makes them.
    const BitmapBuffer* written = &image;
    Image converted;
    FileFormat format = OutputFormat(path, options.format);
    int pnmKind = options.pnmKind ? options.pnmKind : PnmKindFromName(path);
    if (format == FileFormat::PNM && pnmKind == 5 && image.Format() != Gray && image.Format() != BW) {
        converted = RunOp(image, MakeOp("gray", ""));
    } else if (format == FileFormat::PNM && pnmKind == 4 && image.Format() != BW) {
        // The dither takes no alpha formats: those go through grey first.
        if (image.Format() == RGBA || image.Format() == GrayAlpha)
            converted = RunOp(*RunOp(image, MakeOp("gray", "")), MakeOp("bw", ""));
        else
            converted = RunOp(image, MakeOp("bw", ""));
    }
    if (converted)
        written = converted.get();
    WriteOptions resolved = options;
    resolved.format = format;
    resolved.pnmKind = pnmKind;
    Step step("write " + path, false);
    WriteImage(*written, path, resolved);
    step.Done();
    if (seconds)
        *seconds = step.Seconds();
}

void RunSingle(const SingleArgs& args, const std::function<Op()>& makeOp)
{
    Op op = makeOp();  // argument errors before any work
    WriteOptions options = CheckOutput(args.out, args.outFormat, args.quality);
    double readTime = 0, opTime = 0, writeTime = 0;
    Image source = LoadImage(args.in, args.inFormat, &readTime);
    Image result = RunOp(*source, op, 0, 100, &opTime);
    source.reset();
    SaveImage(*result, args.out, options, &writeTime);
    char line[512];
    snprintf(line, sizeof line, "%s: %s -> %s in %.2f s (read %.2f s, write %.2f s)", op.caption.c_str(),
             args.in.c_str(), (args.out + " (" + Describe(*result) + ")").c_str(), opTime, readTime, writeTime);
    Say(line);
}

}  // namespace bbimg
