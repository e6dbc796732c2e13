// Quality up-scaling: the operation and `bbimg upscale`.
#include <cmath>

#include "commands.h"
#include "ops.h"
#include "single.h"

namespace bbimg {

namespace {

Op UpscaleOp(const std::string& size, bool edgeDirected)
{
    unsigned width = 0, height = 0;
    double scale = 0;
    if (size.find_first_of("xX") != std::string::npos)
        ParseSize(size, width, height);
    else
        scale = ParsePercent(size);
    std::string caption = std::string("upscale ") + size + (edgeDirected ? "" : " plain");
    Op op{caption, true, [=](const BitmapBuffer* source, progress_callback* progress) {
                  unsigned w = width, h = height;
                  if (scale > 0) {
                      w = static_cast<unsigned>(std::floor(source->Width() * scale / 100.0 + 0.5));
                      h = static_cast<unsigned>(std::floor(source->Height() * scale / 100.0 + 0.5));
                  }
                  unsigned bpp = source->Format() == Gray ? 1 : 3;
                  bool inMemory = ChooseInMemory(static_cast<unsigned long long>(w) * h * bpp);
                  return bbTransformations::CreateUpScale(source, w, h, progress, edgeDirected, inMemory);
              }};
    op.onlyGrayOrRGB = true;  // palettes go through RGB, BW through grey
    return op;
}

bool RegisterUpscaleOps()
{
    // "WxH|PCT[:plain]"
    RegisterOp("upscale", [](const std::string& argument) {
        size_t colon = argument.find(':');
        std::string mode = colon == std::string::npos ? "" : argument.substr(colon + 1);
        if (!mode.empty() && mode != "plain" && mode != "edge")
            throw Failure("bad up-scale mode \"" + mode + "\" (plain or edge)");
        return UpscaleOp(argument.substr(0, colon), mode != "plain");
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
    auto* s = cmd->add_option("--size", *size, "Target size WIDTHxHEIGHT");
    auto* p = cmd->add_option("--scale", *scale, "Target size as a percentage of the source");
    s->excludes(p);
    cmd->add_flag("--plain", *plain, "Plain bilinear rows instead of the edge-directed interpolator");
    cmd->callback([=] {
        RunCommand([&] {
            if (size->empty() == scale->empty())
                throw Failure("upscale needs --size WxH or --scale PCT");
            RunSingle(*args, [&] { return UpscaleOp(size->empty() ? *scale : *size, !*plain); });
        });
    });
}

const bool registered = AddCommand(40, RegisterUpscale) && RegisterUpscaleOps();

}  // namespace

}  // namespace bbimg
