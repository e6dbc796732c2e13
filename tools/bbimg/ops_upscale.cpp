// Quality up-scaling: the operation and `bbimg upscale`.
#include <cmath>

#include "arguments.h"
#include "commands.h"
#include "ops.h"
#include "single.h"

namespace bbimg {

namespace {

// Builds an operation that enlarges a picture to a target geometry, either edge-directed or with
// plain rows. The subcommand and the "upscale" operation string both end here, differing only in
// how they parse the size and the mode. The target is resolved against the source when the
// operation runs, not when it is built, so a percentage follows whatever picture arrives.
Op UpscaleOp(const Geometry& size, bool edgeDirected)
{
    std::string caption = std::string("upscale ") + size.text + (edgeDirected ? "" : " plain");
    Op op{caption, true, [=](const BitmapBuffer* source, progress_callback* progress) {
                  unsigned w = 0, h = 0;
                  size.For(source->Width(), source->Height(), w, h);
                  unsigned bpp = source->Format() == Gray ? 1 : 3;
                  // Widened before multiplying: 40000 x 40000 x 3 is 4,800,000,000 bytes, more
                  // than 32 bits hold.
                  bool inMemory = ChooseResultInMemory(static_cast<unsigned long long>(w) * h * bpp, *source);
                  return bbTransformations::CreateUpScale(source, w, h, progress, edgeDirected, inMemory);
              }};
    op.onlyGrayOrRGB = true;  // palettes go through RGB, BW through grey
    return op;
}

bool RegisterUpscaleOps()
{
    // "WxH|PCT[:plain]"
    RegisterOp("upscale", [](const std::string& argument) {
        // Without a colon the whole argument is the size. "200%:plain" selects plain rows, while
        // "200%:edge" and "200%" both give the edge-directed form.
        size_t colon = argument.find(':');
        std::string mode = colon == std::string::npos ? "" : argument.substr(colon + 1);
        if (!mode.empty() && mode != "plain" && mode != "edge")
            throw UsageError("bad up-scale mode \"" + mode + "\" (plain or edge)");
        return UpscaleOp(Geometry::Parse(argument.substr(0, colon), "--upscale"), mode != "plain");
    });
    return true;
}

void RegisterUpscale(CLI::App& app)
{
    auto* cmd = app.add_subcommand("upscale", "Enlarge with the edge-directed interpolator and the contrast filter");
    auto args = std::make_shared<SingleArgs>();
    auto size = std::make_shared<std::string>();
    auto scale = std::make_shared<std::string>();
    auto plain = std::make_shared<bool>(false);
    AddSingleArgs(cmd, *args);
    auto* s = cmd->add_option("--size", *size, kGeometryHelp);
    auto* p = cmd->add_option("--scale", *scale, "Target size as a percentage of the source (50 or 50%)");
    s->excludes(p);
    cmd->add_flag("--plain", *plain, "Plain bilinear rows instead of the edge-directed interpolator");
    // Copies the shared pointers, so the option values outlive this function and are read only
    // once parsing has filled them.
    cmd->callback([=] {
        RunCommand([&] {
            RunSingle(*args, [&] { return UpscaleOp(SizeOrScale(*size, *scale, "upscale"), !*plain); });
        });
    });
}

const bool registered = AddCommand(40, RegisterUpscale) && RegisterUpscaleOps();

}  // namespace

}  // namespace bbimg
