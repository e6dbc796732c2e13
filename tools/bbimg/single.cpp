// Single-step commands: read, one operation, write.
#include "single.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "commands.h"
#include "picture.h"

namespace bbimg {

void AddSingleArgs(CLI::App* cmd, SingleArgs& args)
{
    cmd->add_option("IN", args.in, "Input image (PNG, JPEG, PNM, TIFF or WebP)")->required()->check(CLI::ExistingFile);
    cmd->add_option("OUT", args.out, "Output image; the format follows the extension")->required();
    cmd->add_option("--in-format", args.inFormat, "Input file format: png, jpeg, pnm, tiff, webp or auto (from its first bytes)");
    cmd->add_option("--format", args.outFormat, "Output file format: png, jpeg, pnm, tiff, webp or auto (from OUT's extension)");
    cmd->add_option("--quality", args.quality, "JPEG, JPEG-compressed TIFF and lossy WebP quality, 1 to 100")->check(CLI::Range(1, 100));
    AddCodecOptions(cmd, args.codec);
    AddCommonOptions(cmd);
}

void AddCodecOptions(CLI::App* cmd, CodecOptions& codec)
{
    const std::map<std::string, TiffCompression> compressions = {
        {"none", TiffCompression::None}, {"lzw", TiffCompression::LZW},
        {"deflate", TiffCompression::Deflate}, {"zip", TiffCompression::Deflate}, {"jpeg", TiffCompression::JPEG}};
    cmd->add_option("--compression", codec.tiffCompression,
                    "TIFF compression: none, lzw (default), deflate or jpeg (at --quality)")
        ->transform(CLI::CheckedTransformer(compressions, CLI::ignore_case).description(""))
        ->type_name("NAME");
    cmd->add_flag_callback(
        "--tile", [&codec] { codec.tiffTile = codec.tiffTile ? codec.tiffTile : 256; },
        "Write TIFF in 256x256 tiles instead of strips");
    const CLI::Validator multipleOf16(
        [](std::string& text) {
            return std::strtoul(text.c_str(), nullptr, 10) % 16 ? std::string("not a multiple of 16") : std::string();
        },
        "");
    cmd->add_option("--tile-size", codec.tiffTile, "Write TIFF in tiles of N x N pixels (a multiple of 16)")
        ->check(CLI::Range(16u, 65536u))
        ->check(multipleOf16);
    cmd->add_flag("--bigtiff", codec.bigTiff,
                  "Write BigTIFF (also chosen by itself when the file could pass 4 GiB)");
    cmd->add_flag("--lossless", codec.webpLossless, "Write lossless WebP (default: lossy at --quality)");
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
    options.codec = args.codec;
    SavePicture(result, args.out, options, &writeTime);
    char line[512];
    snprintf(line, sizeof line, "%s: %s -> %s in %.2f s (read %.2f s, write %.2f s)", op.caption.c_str(),
             args.in.c_str(), (args.out + " (" + Describe(result) + ")").c_str(), opTime, readTime, writeTime);
    Say(line);
}

}  // namespace bbimg
