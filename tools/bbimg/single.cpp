// Single-step commands: read, one operation, write.
#include "single.h"

#include <cstdio>

#include "commands.h"
#include "picture.h"

namespace bbimg {

void AddSingleArgs(CLI::App* cmd, SingleArgs& args)
{
    cmd->add_option("IN", args.in, "Input image (PNG, JPEG or PNM)")->required()->check(CLI::ExistingFile);
    cmd->add_option("OUT", args.out, "Output image; the format follows the extension")->required();
    cmd->add_option("--in-format", args.inFormat, "Input file format: png, jpeg, pnm or auto (from its first bytes)");
    cmd->add_option("--format", args.outFormat, "Output file format: png, jpeg, pnm or auto (from OUT's extension)");
    cmd->add_option("--quality", args.quality, "JPEG quality, 1 to 100")->check(CLI::Range(1, 100));
    AddCommonOptions(cmd);
}

Image LoadImage(const std::string& path, const std::string& inFormat, double* seconds, ReadInfo* info)
{
    Step step("read " + path, false);
    Image image = ReadImage(path, ParseFormat(inFormat), -1, info);
    step.Done();
    if (seconds)
        *seconds = step.Seconds();
    ThrowIfCancelled();
    return image;
}

void SaveImage(const BitmapBuffer& image, const std::string& path, const WriteOptions& options, double* seconds)
{
    Step step("write " + path, false);
    WriteImage(image, path, options);
    step.Done();
    if (seconds)
        *seconds = step.Seconds();
}

void RunSingle(const SingleArgs& args, const std::function<Op()>& makeOp)
{
    Op op = makeOp();  // argument errors before any work
    double readTime = 0, opTime = 0, writeTime = 0;
    Picture result = RunPictureOp(LoadPicture(args.in, args.inFormat, &readTime), op, 0, 100, &opTime);
    WriteOptions options;
    options.format = ParseFormat(args.outFormat);
    options.jpegQuality = args.quality;
    SavePicture(result, args.out, options, &writeTime);
    char line[512];
    snprintf(line, sizeof line, "%s: %s -> %s in %.2f s (read %.2f s, write %.2f s)", op.caption.c_str(),
             args.in.c_str(), (args.out + " (" + Describe(result) + ")").c_str(), opTime, readTime, writeTime);
    Say(line);
}

}  // namespace bbimg
