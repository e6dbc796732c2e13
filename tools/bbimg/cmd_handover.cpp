// `bbimg preview`, `bbimg detach` and `bbimg attach`: the thumbnail and
// the hand-over of an image between processes, with the picture's palette
// and ICC profile in the hand-over's side file.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "handover_side.h"
#include "imageio.h"
#include "picture.h"
#include "single.h"
#include "thumbnail.h"
#include "workdir.h"

namespace bbimg {

namespace {

struct PreviewArgs {
    std::string in, out, inFormat = "auto", outFormat = "auto", size = kThumbnailSize;
    int quality = 90;
};

void Preview(const PreviewArgs& args)
{
    Geometry size = Geometry::Parse(args.size, "--size");
    WriteOptions options = CheckOutput(args.out, args.outFormat, args.quality);
    Picture picture = LoadPicture(args.in, args.inFormat);
    Image flat;
    BitmapBuffer& image = PreviewSource(picture, flat, args.out);
    unsigned width = 0, height = 0;
    double seconds = 0;
    WriteThumbnail(image, args.out, size, options, width, height, &seconds);
    char line[512];
    snprintf(line, sizeof line, "preview: %s (%s) -> %s (%ux%u) in %.2f s", args.in.c_str(),
             Describe(picture).c_str(), args.out.c_str(), width, height, seconds);
    Say(line);
}

void Detach(const std::string& in, const std::string& inFormat)
{
    FileFormat format = ParseFormat(inFormat);
    std::string file = InputPath(in);
    Step read("read " + in, false);
    // The hand-over is a store. RGBA and grey + alpha images go whole: the
    // library hands over every format.
    ReadInfo info;
    Image image = ReadImage(file, format, 0, &info);
    read.Done();
    ThrowIfCancelled();
    Step step("detach", false);
    const char* name = image->Detach();
    step.Done();
    if (!name)
        throw Failure(in + ": the image could not be handed over (see the error above)");
    std::string handover = name;
    bbPlatform::FreeText(name);
    try {
        WriteSide(handover, image->Palette(), info.icc);
    } catch (const Failure&) {
        // Without its side file the hand-over would lose the palette: the
        // image takes it back, and its store goes with the image.
        image->Attach(handover.c_str());
        throw;
    }
    // The name is the command's result: printed even with --quiet.
    printf("%s\n", handover.c_str());
    fflush(stdout);
}

void Attach(const std::string& name, const SingleArgs& args)
{
    WriteOptions options = CheckOutput(args.out, args.outFormat, args.quality);
    // A blank store-mode image adopts the hand-over and takes its geometry;
    // it keeps its own palette, so it is made with the one of the side file.
    const std::string sidePath = SidePath(name);
    HandoverSide side = ReadSide(sidePath);
    Image image = NewImage(1, 1, 1, Gray, 72, side.palette.count, &side.palette, false);
    Step step("attach", false);
    bool ok = image->Attach(name.c_str());
    step.Done();
    if (!ok)
        throw Failure(name + ": not a hand-over this process could adopt (see the error above)");
    if (side.present) {
        unlink(sidePath.c_str());
    } else if (image->Format() == RGB256) {
        // Its colours are unknown: rather than writing black, it is handed
        // over again, so nothing is lost.
        std::string what = name + ": a palette hand-over without its side file " +
                           (sidePath.empty() ? name + ".bbimg" : sidePath) + ": its colours are unknown";
        if (const char* again = image->Detach()) {
            what += "; handed back as " + std::string(again);
            bbPlatform::FreeText(again);
        }
        throw Failure(what);
    }
    Picture picture = PictureOf(std::move(image), std::move(side.icc));
    options.codec = args.codec;
    double seconds = 0;
    const std::string description = Describe(picture);
    SavePicture(picture, args.out, options, &seconds);
    Say("attach: " + name + " (" + description + ") -> " + args.out);
}

void RegisterHandover(CLI::App& app)
{
    {
        auto* cmd = app.add_subcommand(
            "preview", "Write a thumbnail: the image reduced to fit --size (1024x1024 by default), never enlarged");
        static PreviewArgs args;
        cmd->add_option("IN", args.in, "Input image; - reads standard input")->required()->check(ExistingFileOrStdin());
        cmd->add_option("OUT", args.out, "Thumbnail file (.jpg; the format follows the extension); - writes standard output")
            ->required();
        cmd->add_option("--in-format", args.inFormat, "Input file format: png, jpeg, pnm, tiff, webp or auto");
        cmd->add_option("--format", args.outFormat,
                        "Output file format: png, jpeg, pnm, pbm, pgm, ppm, tiff, webp or auto");
        cmd->add_option("--size", args.size, std::string(kGeometryHelp) + "; never larger than the source")
            ->capture_default_str();
        cmd->add_option("--quality", args.quality, "JPEG and lossy WebP quality, 1 to 100")
            ->check(CLI::Range(1, 100))
            ->capture_default_str();
        AddCommonOptions(cmd);
        cmd->callback([] { RunCommand([] { Preview(args); }); });
    }
    {
        auto* cmd = app.add_subcommand("detach", "Load an image into a store and hand it over; prints the hand-over name");
        static std::string in, inFormat = "auto";
        cmd->add_option("IN", in, "Input image; - reads standard input")->required()->check(ExistingFileOrStdin());
        cmd->add_option("--in-format", inFormat, "Input file format: png, jpeg, pnm, tiff, webp or auto");
        AddCommonOptions(cmd);
        cmd->callback([] { RunCommand([] { Detach(in, inFormat); }); });
    }
    {
        auto* cmd = app.add_subcommand("attach", "Adopt a hand-over by name and write it out");
        static std::string name;
        static SingleArgs args;
        cmd->add_option("NAME", name, "Hand-over name printed by `bbimg detach`")->required();
        cmd->add_option("OUT", args.out, "Output image; the format follows the extension")->required();
        cmd->add_option("--format", args.outFormat,
                        "Output file format: png, jpeg, pnm, pbm, pgm, ppm, tiff, webp or auto");
        cmd->add_option("--quality", args.quality, "JPEG, JPEG-compressed TIFF and lossy WebP quality, 1 to 100")
            ->check(CLI::Range(1, 100));
        AddCodecOptions(cmd, args.codec);
        AddCommonOptions(cmd);
        cmd->callback([] { RunCommand([] { Attach(name, args); }); });
    }
}

const bool registered = AddCommand(60, RegisterHandover);

}  // namespace

}  // namespace bbimg
