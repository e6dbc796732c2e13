// Resize, rotation, flips and crop: operations and their commands.
#include <cmath>
#include <cstdlib>

#include "commands.h"
#include "ops.h"
#include "single.h"

namespace bbimg {

namespace {

using namespace bbTransformations;

resizeType ParseMethod(const std::string& name)
{
    if (name.empty() || name == "bilinear")
        return rtBilinear;
    if (name == "nearest")
        return rtNearest;
    if (name == "corners")
        return rtBilinearCorners;
    throw Failure("unknown resize method \"" + name + "\" (nearest, bilinear or corners)");
}

const char* MethodName(resizeType type)
{
    return type == rtNearest ? "nearest" : type == rtBilinear ? "bilinear" : "corners";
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

Op ResizeOp(const Target& target, resizeType type)
{
    Op op{"resize " + target.Text() + " " + MethodName(type), true,
              [target, type](const BitmapBuffer* source, progress_callback* progress) {
                  unsigned w = 0, h = 0;
                  target.For(*source, w, h);
                  bool inMemory = ResultInMemory(w, h, source->Format() == Gray ? 1 : 3);
                  return CreateResized(source, w, h, type, true, progress, inMemory);
              }};
    // Nearest-neighbour picks whole pixels: the alpha plane's bytes move unchanged.
    op.alpha = type == rtNearest ? AlphaRule::Copy : AlphaRule::Filter;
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
        resizeType type = ParseMethod(colon == std::string::npos ? "" : argument.substr(colon + 1));
        return ResizeOp(target, type);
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
        auto* cmd = app.add_subcommand("resize", "Resize by nearest neighbour, bilinear or corner-mapped bilinear");
        auto args = std::make_shared<SingleArgs>();
        auto size = std::make_shared<std::string>();
        auto scale = std::make_shared<std::string>();
        auto method = std::make_shared<std::string>("bilinear");
        AddSingleArgs(cmd, *args);
        auto* s = cmd->add_option("--size", *size, "Target size WIDTHxHEIGHT");
        auto* p = cmd->add_option("--scale", *scale, "Target size as a percentage of the source");
        s->excludes(p);
        cmd->add_option("--method", *method, "nearest, bilinear (8 strips, fixed point) or corners (floating point)")
            ->check(CLI::IsMember({"nearest", "bilinear", "corners"}));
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
