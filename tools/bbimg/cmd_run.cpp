// `bbimg run IN -o OUT [steps...]`: a pipeline of operations applied in the
// order given on the command line, with one progress range per step and an
// optional machine-readable summary (--json).
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "commands.h"
#include "imageio.h"
#include "ops.h"
#include "picture.h"
#include "single.h"
#include "thumbnail.h"

namespace bbimg {

namespace {

// Applies a chain of image steps in the order their options stand on the command line. Plan turns
// CLI11's parse record into PlannedSteps, and RunPipeline makes an Op or a checked preview output
// of each before it reads the image. It then either streams from reader to writer in one pass or
// loads the picture, hands it from step to step and saves it. Operations and previews sit in
// separate lists, each walked with its own index in plan order. RegisterRun ties the options and
// the callback to one shared RunArgs.
struct RunArgs {
    SingleArgs io;
    bool json = false;
    // Each list keeps the order of its own option only; the order between different options is
    // lost here, which is why Plan goes back to the parse record.
    std::vector<std::string> resize, upscale, rotate, flip, crop, resample, preview;
    // Targets for CLI11 to store the flags in; the steps themselves come from the parse order, so
    // a flag given twice yields two steps.
    int gray = 0, bw = 0, palette = 0, rgb = 0;
};

struct PlannedStep {
    std::string kind;      // an operation kind, or "preview"
    // Empty for the steps that come from flags, such as --gray.
    std::string argument;
};

std::string JsonImage(const Picture& picture)
{
    // The format is asked of the picture, while the other fields come from its color buffer.
    const BitmapBuffer& image = *picture.color;
    return "{\"width\": " + std::to_string(image.Width()) + ", \"height\": " + std::to_string(image.Height()) +
           ", \"format\": " + JsonString(FormatName(picture.Format())) +
           ", \"resolution\": " + std::to_string(image.Resolution()) +
           ", \"in_memory\": " + (image.InMemory() ? "true" : "false") + "}";
}

std::string Number(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.4f", v);
    return text;
}

// The steps in command-line order: CLI11 records every occurrence of every
// option in parse order; the n-th occurrence of an option takes its n-th value.
std::vector<PlannedStep> Plan(const CLI::App& cmd, const RunArgs& args)
{
    // The keys must match the long option names in RegisterRun; an option missing from both maps
    // would parse but add no step. The pointers refer into args and are used only during this
    // call.
    const std::map<std::string, std::pair<std::string, const std::vector<std::string>*>> valued = {
        {"--resize", {"resize", &args.resize}},   {"--upscale", {"upscale", &args.upscale}},
        {"--rotate", {"rotate", &args.rotate}},   {"--flip", {"flip", &args.flip}},
        {"--crop", {"crop", &args.crop}},         {"--resample", {"resample", &args.resample}},
        {"--preview", {"preview", &args.preview}},
    };
    const std::map<std::string, std::string> flags = {
        {"--gray", "gray"}, {"--bw", "bw"}, {"--palette", "palette"}, {"--rgb", "rgb"}};
    std::map<std::string, size_t> seen;
    std::vector<PlannedStep> plan;
    for (const CLI::Option* option : cmd.parse_order()) {
        std::string name = option->get_name();
        // Options in neither map, such as the output or the quality, are passed over here.
        if (auto it = valued.find(name); it != valued.end()) {
            // For --resize 50% --rotate 90 --resize 20%, the first --resize has k = 0 and takes
            // 50%, and the second has k = 1 and takes 20%; the rotation lands between them.
            size_t k = seen[name]++;
            const auto& values = *it->second.second;
            if (k < values.size())
                plan.push_back({it->second.first, values[k]});
        } else if (auto f = flags.find(name); f != flags.end()) {
            plan.push_back({f->second, ""});
        }
    }
    return plan;
}

void RunPipeline(const CLI::App& cmd, RunArgs& args)
{
    if (args.json)
        GlobalSettings().quiet = true;  // standard output carries only the summary
    std::vector<PlannedStep> plan = Plan(cmd, args);
    // Every argument and every output is checked before any work.
    std::vector<Op> ops;
    const Geometry thumbnail = Geometry::Parse(kThumbnailSize);
    // Filled in plan order and read back in the same order by the previews counter below.
    std::vector<WriteOptions> previewOptions;
    for (const PlannedStep& step : plan) {
        if (step.kind == "preview")
            previewOptions.push_back(CheckOutput(step.argument, "auto", args.io.quality));
        else
            ops.push_back(MakeOp(step.kind, step.argument));
    }
    if (args.json && args.io.out == "-")
        throw UsageError("--json and -o - would both write to standard output");
    WriteOptions options = CheckOutput(args.io.out, args.io.outFormat, args.io.quality);

    // Started after the arguments are checked, so the total covers reading, the steps and writing,
    // but not the parsing.
    auto start = std::chrono::steady_clock::now();
    double readTime = 0, writeTime = 0;
    // A copy, or one step that is the grey view or works row by row, is
    // one pass: the writer follows the reader (the summary of --json
    // describes images, so it takes the usual way).
    const bool onePass = plan.empty() || (plan.size() == 1 && plan[0].kind != "preview" &&
                                          (ops[0].grayView || ops[0].rowwise));
    // ops[0] exists whenever the plan is not empty here: the test for one pass looks at it only
    // for a single step that is not a preview.
    if (onePass && !args.json) {
        WriteOptions streamOptions = options;
        streamOptions.codec = args.io.codec;
        std::string written;
        // A false result is not an error: control drops to the usual load, step and save path
        // below. The codec went into a copy, so options is unchanged for that path. A null
        // operation stands for a plain copy.
        if (StreamPicture(args.io.in, args.io.inFormat, args.io.out, streamOptions, plan.empty() ? nullptr : &ops[0],
                          readTime, writeTime, written)) {
            const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // In one pass the step has no separate time to report; the total in the next line
            // includes it.
            if (!plan.empty())
                Say("  " + ops[0].caption + " (1/1): " + written + " in 0.00 s");
            char line[512];
            // snprintf cuts the message to the buffer, so long paths shorten the line and cannot
            // overrun it.
            snprintf(line, sizeof line, "run: %s -> %s (%s) in %.2f s (read %.2f s, write %.2f s)",
                     args.io.in.c_str(), args.io.out.c_str(), written.c_str(), total, readTime, writeTime);
            Say(line);
            return;
        }
    }
    Picture image = LoadPicture(args.io.in, args.io.inFormat, &readTime);
    // Taken now, because the steps below replace image and the summary still has to describe the
    // input.
    std::string inputJson = JsonImage(image);
    std::vector<std::string> stepsJson;
    // Previews are left out, so the "(1/3)" captions and the progress ranges count operations
    // only.
    const int count = static_cast<int>(ops.size());
    int index = 0;
    size_t previews = 0;
    for (const PlannedStep& step : plan) {
        if (step.kind == "preview") {
            // Declared beside source so that it lives as long as the reference PreviewSource
            // returns, which may refer to it.
            Image flat;
            BitmapBuffer& source = PreviewSource(image, flat, step.argument);
            unsigned width = 0, height = 0;
            double seconds = 0;
            WriteThumbnail(source, step.argument, thumbnail, previewOptions[previews++], width, height, &seconds);
            stepsJson.push_back("{\"step\": \"preview\", \"file\": " + JsonString(step.argument) +
                                ", \"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
                                ", \"seconds\": " + Number(seconds) + "}");
            Say("  preview -> " + step.argument + " (" + std::to_string(width) + "x" + std::to_string(height) + ")");
            // Leaves index alone: a preview takes no share of the progress range, and image is not
            // replaced.
            continue;
        }
        Op op = ops[index];
        // Such a caption depends on the image as it is at this point, known only after the earlier
        // steps have run. Clearing captionFor lets the finished text, with the suffix added next,
        // stand.
        if (op.captionFor) {
            op.caption = op.captionFor(*image.color);
            op.captionFor = nullptr;
        }
        op.caption += " (" + std::to_string(index + 1) + "/" + std::to_string(count) + ")";
        double seconds = 0;
        // The steps share 0 to 100 without gaps, each starting where the one before ended: three
        // operations get 0-33, 33-66 and 66-100. The picture is moved in and the result takes its
        // place.
        image = RunPictureOp(std::move(image), op, 100 * index / count, 100 * (index + 1) / count, &seconds);
        ++index;
        stepsJson.push_back("{\"step\": " + JsonString(step.kind) + ", \"argument\": " + JsonString(step.argument) +
                            ", \"seconds\": " + Number(seconds) + ", \"result\": " + JsonImage(image) + "}");
        char line[256];
        snprintf(line, sizeof line, "  %s: %s in %.2f s", op.caption.c_str(), Describe(image).c_str(), seconds);
        Say(line);
    }
    // The codec settings go to the main output only; the preview options were made without them.
    options.codec = args.io.codec;
    SavePicture(image, args.io.out, options, &writeTime);
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[512];
    snprintf(line, sizeof line, "run: %s -> %s (%s) in %.2f s (read %.2f s, write %.2f s)", args.io.in.c_str(),
             args.io.out.c_str(), Describe(image).c_str(), total, readTime, writeTime);
    Say(line);
    // Printed only after the output is saved, so an exception on the way leaves no partial JSON on
    // standard output.
    if (args.json) {
        std::string json = "{\n  \"input\": {\"file\": " + JsonString(args.io.in) + ", \"image\": " + inputJson +
                           ", \"read_seconds\": " + Number(readTime) + "},\n  \"steps\": [";
        // The comma goes before every entry but the first, so no trailing comma is left.
        for (size_t i = 0; i < stepsJson.size(); ++i)
            json += (i ? ",\n    " : "\n    ") + stepsJson[i];
        // With no steps the list closes at once as [], without a line break inside.
        json += stepsJson.empty() ? "],\n" : "\n  ],\n";
        json += "  \"output\": {\"file\": " + JsonString(args.io.out) + ", \"image\": " + JsonImage(image) +
                ", \"write_seconds\": " + Number(writeTime) + "},\n";
        json += "  \"total_seconds\": " + Number(total) + ",\n";
        json += "  \"threads\": " + std::to_string(omp_get_max_threads()) + ",\n";
        json += "  \"peak_resident_bytes\": " + std::to_string(PeakResidentBytes()) + ",\n";
        json += "  \"library_version\": " + JsonString(BitmapBufferVersion()) + "\n}\n";
        fputs(json.c_str(), stdout);
        fflush(stdout);
    }
}

void RegisterRun(CLI::App& app)
{
    auto* cmd = app.add_subcommand("run", "Apply several steps in the order given, e.g. run in.jpg -o out.jpg "
                                          "--resize 50% --rotate 90");
    // Shared, because CLI11 writes into these fields and the callback reads them after this
    // function has returned.
    auto args = std::make_shared<RunArgs>();
    cmd->add_option("IN", args->io.in, "Input image (PNG, JPEG, PNM, TIFF or WebP); - reads standard input")
        ->required()
        ->check(ExistingFileOrStdin());
    cmd->add_option("-o,--output", args->io.out,
                    "Output image; the format follows the extension; - writes standard output")
        ->required();
    cmd->add_option("--in-format", args->io.inFormat, "Input file format: png, jpeg, pnm, tiff, webp or auto");
    cmd->add_option("--format", args->io.outFormat,
                    "Output file format: png, jpeg, pnm, pbm, pgm, ppm, tiff, webp or auto");
    cmd->add_option("--quality", args->io.quality, "JPEG, JPEG-compressed TIFF and lossy WebP quality, 1 to 100")
        ->check(CLI::Range(1, 100));
    AddCodecOptions(cmd, args->io.codec);
    auto many = [&](const char* name, std::vector<std::string>& values, const char* help) {
        // TakeAll keeps the values of repeated options, and allow_extra_args(false) limits each
        // occurrence to one value. Plan depends on both when it pairs the n-th occurrence with the
        // n-th value.
        cmd->add_option(name, values, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
    };
    cmd->add_flag("--gray", args->gray, "Step: convert to grey");
    cmd->add_flag("--bw", args->bw, "Step: convert to black and white (error diffusion)");
    cmd->add_flag("--palette", args->palette, "Step: convert to the fixed 256-colour palette");
    cmd->add_flag("--rgb", args->rgb, "Step: convert to RGB");
    many("--resize", args->resize,
         "Step: resize to GEOMETRY (W, xH, WxH to fit inside, WxH! exactly, N%), optionally :lanczos3 (default "
         "for reductions), :area, :nearest, :bilinear (default otherwise) or :corners");
    many("--upscale", args->upscale, "Step: quality up-scale to GEOMETRY, optionally :plain");
    many("--rotate", args->rotate, "Step: rotate clockwise by DEG");
    many("--flip", args->flip, "Step: flip h or v");
    many("--crop", args->crop, "Step: crop to L,T,R,B");
    many("--resample", args->resample,
         "Step: resample by two-thirds, double[:N], double-h[:N], double-v[:N] or custom:GEOMETRY");
    many("--preview", args->preview,
         "Step: write a thumbnail of the image at this point (fits 1024x1024, never enlarged)");
    AddSeedOption(cmd);
    cmd->add_flag("--json", args->json, "Print a machine-readable summary (sizes, formats, timings, peak memory)");
    AddCommonOptions(cmd);
    // The command itself is passed along because Plan needs its parse order, which is complete by
    // the time the callback runs.
    cmd->callback([cmd, args] { RunCommand([&] { RunPipeline(*cmd, *args); }); });
}

const bool registered = AddCommand(5, RegisterRun);

}  // namespace

}  // namespace bbimg
