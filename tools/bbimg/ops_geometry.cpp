// Resize, rotation, flips and crop: operations and their commands.
#include <cmath>
#include <cstdlib>
#include <utility>

#include "commands.h"
#include "ops.h"
#include "single.h"

namespace bbimg {

namespace {

using namespace bbTransformations;

// A resize method: one of CreateResized's three or CreateReduced's two.
// Unnamed, a reduction is filtered by Lanczos-3 and anything else resized
// bilinearly.
enum class Method { Default, Nearest, Bilinear, Corners, Area, Lanczos3 };

Method ParseMethod(const std::string& name)
{
    static const std::pair<const char*, Method> names[] = {
        {"nearest", Method::Nearest}, {"bilinear", Method::Bilinear}, {"corners", Method::Corners},
        {"area", Method::Area},       {"lanczos3", Method::Lanczos3}};
    if (name.empty())
        return Method::Default;
    for (const auto& [text, method] : names)
        if (name == text)
            return method;
    throw Failure("unknown resize method \"" + name + "\" (nearest, bilinear, corners, area or lanczos3)");
}

// The method for a source of `sw` x `sh` and a target of `w` x `h`: a
// reduction is smaller in one direction and larger in none.
Method Resolve(Method method, unsigned sw, unsigned sh, unsigned w, unsigned h)
{
    if (method != Method::Default)
        return method;
    return w <= sw && h <= sh && (w < sw || h < sh) ? Method::Lanczos3 : Method::Bilinear;
}

const char* MethodName(Method method)
{
    switch (method) {
    case Method::Nearest: return "nearest";
    case Method::Bilinear: return "bilinear";
    case Method::Corners: return "corners";
    case Method::Area: return "area";
    case Method::Lanczos3: return "lanczos3";
    case Method::Default: break;
    }
    return "";
}

// A target size from "WxH" or a percentage ("50", "50%") of the source.
struct Target {
    bool percent = false;
    double scale = 100;
    unsigned width = 0, height = 0;

    static Target Parse(const std::string& text)
    {
        Target t;
        if (text.find_first_of("xX") != std::string::npos) {
            ParseSize(text, t.width, t.height);
        } else {
            t.percent = true;
            t.scale = ParsePercent(text);
        }
        return t;
    }
    void For(const BitmapBuffer& source, unsigned& w, unsigned& h) const
    {
        if (!percent) {
            w = width;
            h = height;
            return;
        }
        double fw = std::floor(source.Width() * scale / 100.0 + 0.5);
        double fh = std::floor(source.Height() * scale / 100.0 + 0.5);
        if (fw < 1 || fh < 1 || fw > 4294967295.0 || fh > 4294967295.0)
            throw Failure("a scale of " + std::to_string(scale) + "% gives no usable size for " + Describe(source));
        w = static_cast<unsigned>(fw);
        h = static_cast<unsigned>(fh);
    }
    std::string Text() const
    {
        if (!percent)
            return std::to_string(width) + "x" + std::to_string(height);
        char text[32];
        snprintf(text, sizeof text, "%g%%", scale);
        return text;
    }
};

// Results the library lets the caller place: --memory / --store, else by size.
bool ResultInMemory(unsigned width, unsigned height, unsigned bytesPerPixel)
{
    return ChooseInMemory(static_cast<unsigned long long>(width) * height * bytesPerPixel);
}

BitmapBuffer* Resize(const BitmapBuffer* source, unsigned w, unsigned h, Method method, progress_callback* progress,
                     bool inMemory)
{
    switch (method) {
    case Method::Area: return CreateReduced(source, w, h, rdArea, true, progress, inMemory);
    case Method::Lanczos3: return CreateReduced(source, w, h, rdLanczos3, true, progress, inMemory);
    case Method::Nearest: return CreateResized(source, w, h, rtNearest, true, progress, inMemory);
    case Method::Corners: return CreateResized(source, w, h, rtBilinearCorners, true, progress, inMemory);
    default: return CreateResized(source, w, h, rtBilinear, true, progress, inMemory);
    }
}

Op ResizeOp(const Target& target, Method method)
{
    const std::string named = method == Method::Default ? "" : std::string(" ") + MethodName(method);
    Op op{"resize " + target.Text() + named, true,
          [target, method](const BitmapBuffer* source, progress_callback* progress) {
              unsigned w = 0, h = 0;
              target.For(*source, w, h);
              bool inMemory = ResultInMemory(w, h, source->Format() == Gray ? 1 : 3);
              return Resize(source, w, h, Resolve(method, source->Width(), source->Height(), w, h), progress,
                            inMemory);
          }};
    if (method == Method::Default)
        op.captionFor = [target](const BitmapBuffer& source) {
            unsigned w = 0, h = 0;
            target.For(source, w, h);
            return "resize " + target.Text() + " " +
                   MethodName(Resolve(Method::Default, source.Width(), source.Height(), w, h));
        };
    // Nearest-neighbour picks whole pixels: the alpha plane's bytes move
    // unchanged. Every other method filters (the default never resolves to it).
    op.alpha = method == Method::Nearest ? AlphaRule::Copy : AlphaRule::Filter;
    return op;
}

Op RotateOp(double angle)
{
    char caption[64];
    snprintf(caption, sizeof caption, "rotate %g", angle);
    Op op{caption, true, [angle](const BitmapBuffer* source, progress_callback* progress) {
              return CreateRotated(source, angle, progress);
          }};
    // Right angles are copied tile by tile; any other angle (0 and -180
    // too) is the free rotation, which reads the whole source into memory
    // first. The angle is reduced as CreateRotated reduces it.
    double reduced = std::fabs(angle) < 9.0e15 ? angle - 360.0 * double(static_cast<long long>(angle) / 360)
                                               : std::fmod(angle, 360.0);
    if (reduced > 180)
        reduced -= 360;
    if (reduced < -180)
        reduced += 360;
    if (reduced == 90 || reduced == 180 || reduced == -90) {
        op.alpha = AlphaRule::Copy;
    } else {
        op.memoryNeed = [](const BitmapBuffer& source) { return RawBytes(source); };
        op.alpha = AlphaRule::FreeRotation;
    }
    return op;
}

Op FlipOp(bool horizontal)
{
    Op op{horizontal ? "flip horizontal" : "flip vertical", true,
          [horizontal](const BitmapBuffer* source, progress_callback* progress) {
              return horizontal ? CreateFlipH(source, progress) : CreateFlipV(source, progress);
          }};
    op.alpha = AlphaRule::Copy;
    return op;
}

Op CropOp(const RECT& rect)
{
    std::string caption = "crop " + std::to_string(rect.left) + "," + std::to_string(rect.top) + "," +
                          std::to_string(rect.right) + "," + std::to_string(rect.bottom);
    Op op{caption, false, [rect](const BitmapBuffer* source, progress_callback* progress) {
              RECT r = rect;
              return CreateCrop(source, r, progress);
          }};
    op.alpha = AlphaRule::Copy;
    return op;
}

double ParseAngle(const std::string& text)
{
    char* end = nullptr;
    double angle = strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(angle))
        throw Failure("bad angle \"" + text + "\" (degrees, clockwise)");
    return angle;
}

bool RegisterGeometryOps()
{
    // "WxH|PCT[:method]"
    RegisterOp("resize", [](const std::string& argument) {
        size_t colon = argument.find(':');
        Target target = Target::Parse(argument.substr(0, colon));
        return ResizeOp(target, ParseMethod(colon == std::string::npos ? "" : argument.substr(colon + 1)));
    });
    RegisterOp("rotate", [](const std::string& argument) { return RotateOp(ParseAngle(argument)); });
    RegisterOp("flip", [](const std::string& argument) {
        if (argument != "h" && argument != "v" && argument != "horizontal" && argument != "vertical")
            throw Failure("bad flip \"" + argument + "\" (h or v)");
        return FlipOp(argument[0] == 'h');
    });
    RegisterOp("crop", [](const std::string& argument) { return CropOp(ParseRect(argument)); });
    return true;
}

void RegisterGeometry(CLI::App& app)
{
    {
        auto* cmd = app.add_subcommand(
            "resize", "Resize: Lanczos-3 or area averaging (antialiased), nearest neighbour, bilinear or corner-mapped bilinear");
        auto args = std::make_shared<SingleArgs>();
        auto size = std::make_shared<std::string>();
        auto scale = std::make_shared<std::string>();
        auto method = std::make_shared<std::string>();
        AddSingleArgs(cmd, *args);
        auto* s = cmd->add_option("--size", *size, "Target size WIDTHxHEIGHT");
        auto* p = cmd->add_option("--scale", *scale, "Target size as a percentage of the source");
        s->excludes(p);
        cmd->add_option("--method", *method,
                        "lanczos3 (default for reductions), area (mean of the covered pixels), nearest, "
                        "bilinear (default otherwise; 8 strips, fixed point) or corners (floating point)")
            ->check(CLI::IsMember({"lanczos3", "area", "nearest", "bilinear", "corners"}));
        cmd->callback([=] {
            RunCommand([&] {
                if (size->empty() == scale->empty())
                    throw Failure("resize needs --size WxH or --scale PCT");
                RunSingle(*args, [&] { return ResizeOp(Target::Parse(size->empty() ? *scale : *size), ParseMethod(*method)); });
            });
        });
    }
    {
        auto* cmd = app.add_subcommand("rotate", "Rotate clockwise by any angle (90, 180, -90 without loss)");
        auto args = std::make_shared<SingleArgs>();
        auto angle = std::make_shared<std::string>();
        AddSingleArgs(cmd, *args);
        cmd->add_option("--angle", *angle, "Degrees, clockwise")->required();
        cmd->callback([=] { RunCommand([&] { RunSingle(*args, [&] { return RotateOp(ParseAngle(*angle)); }); }); });
    }
    {
        auto* cmd = app.add_subcommand("flip", "Mirror left to right or top to bottom");
        auto args = std::make_shared<SingleArgs>();
        auto horizontal = std::make_shared<bool>(false);
        auto vertical = std::make_shared<bool>(false);
        AddSingleArgs(cmd, *args);
        auto* h = cmd->add_flag("--horizontal", *horizontal, "Mirror left to right");
        auto* v = cmd->add_flag("--vertical", *vertical, "Mirror top to bottom");
        h->excludes(v);
        cmd->callback([=] {
            RunCommand([&] {
                if (*horizontal == *vertical)
                    throw Failure("flip needs --horizontal or --vertical");
                RunSingle(*args, [&] { return FlipOp(*horizontal); });
            });
        });
    }
    {
        auto* cmd = app.add_subcommand("crop", "Copy a rectangle (clamped to the image)");
        auto args = std::make_shared<SingleArgs>();
        auto rect = std::make_shared<std::string>();
        AddSingleArgs(cmd, *args);
        cmd->add_option("--rect", *rect, "LEFT,TOP,RIGHT,BOTTOM in pixels, right and bottom exclusive")->required();
        cmd->callback([=] { RunCommand([&] { RunSingle(*args, [&] { return CropOp(ParseRect(*rect)); }); }); });
    }
}

const bool registered = AddCommand(30, RegisterGeometry) && RegisterGeometryOps();

}  // namespace

}  // namespace bbimg
