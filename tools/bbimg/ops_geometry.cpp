// Resize, rotation, flips and crop: operations and their commands.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "arguments.h"
#include "commands.h"
#include "ops.h"
#include "rotate_expand.h"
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
    throw UsageError("unknown resize method \"" + name + "\" (nearest, bilinear, corners, area or lanczos3)");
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

// Results the library lets the caller place: --memory / --store, else by
// size and where the source is (ChooseResultInMemory).
bool ResultInMemory(const BitmapBuffer& source, unsigned width, unsigned height, unsigned bytesPerPixel)
{
    return ChooseResultInMemory(static_cast<unsigned long long>(width) * height * bytesPerPixel, source);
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

Op ResizeOp(const Geometry& target, Method method)
{
    const std::string named = method == Method::Default ? "" : std::string(" ") + MethodName(method);
    Op op{"resize " + target.text + named, true,
          [target, method](const BitmapBuffer* source, progress_callback* progress) {
              unsigned w = 0, h = 0;
              target.For(source->Width(), source->Height(), w, h);
              bool inMemory = ResultInMemory(*source, w, h, source->Format() == Gray ? 1 : 3);
              return Resize(source, w, h, Resolve(method, source->Width(), source->Height(), w, h), progress,
                            inMemory);
          }};
    if (method == Method::Default)
        op.captionFor = [target](const BitmapBuffer& source) {
            unsigned w = 0, h = 0;
            target.For(source.Width(), source.Height(), w, h);
            return "resize " + target.text + " " +
                   MethodName(Resolve(Method::Default, source.Width(), source.Height(), w, h));
        };
    // Nearest-neighbour picks whole pixels: the alpha plane's bytes move
    // unchanged. Every other method filters (the default never resolves to it).
    op.alpha = method == Method::Nearest ? AlphaRule::Copy : AlphaRule::Filter;
    return op;
}

// `background` null: the library's rotation, which keeps its frame;
// otherwise the whole turned picture on that background (--expand).
Op RotateOp(double angle, std::shared_ptr<const Colour> background = nullptr, bool backgroundGiven = false)
{
    char caption[64];
    snprintf(caption, sizeof caption, background ? "rotate %g expanded" : "rotate %g", angle);
    Op op{caption, true, [angle, background](const BitmapBuffer* source, progress_callback* progress) {
              return background ? CreateRotatedExpanded(*source, angle, *background, progress)
                                : CreateRotated(source, angle, progress);
          }};
    // Right angles are copied tile by tile; any other angle (0 and -180
    // too) is the free rotation, which reads a store-mode source through a
    // bounded cache of tiles, so only the expanded one, for the canvas it
    // makes, names a size when it fails. The angle is reduced as
    // CreateRotated reduces it.
    double reduced = std::fabs(angle) < 9.0e15 ? angle - 360.0 * double(static_cast<long long>(angle) / 360)
                                               : std::fmod(angle, 360.0);
    if (reduced > 180)
        reduced -= 360;
    if (reduced < -180)
        reduced += 360;
    if (reduced == 90 || reduced == 180 || reduced == -90) {
        op.alpha = AlphaRule::Copy;
    } else {
        if (background)
            op.memoryNeed = [angle](const BitmapBuffer& source) { return ExpandedCanvasBytes(source, angle); };
        // The expanded canvas's white surroundings are transparent too (the
        // planes are turned inverted). On a given background the picture
        // keeps its alpha and the uncovered area is the opaque colour: the
        // expansion is linear in what surrounds the source, so turning the
        // inverted premultiplied colour on the inverted background, and the
        // inverted plane on 0 (opaque), gives the transparent result plus
        // (1 - coverage) times the opaque background.
        op.alpha = AlphaRule::FreeRotation;
        if (background && backgroundGiven) {
            op.applyInvertedColour = [angle, background](const BitmapBuffer* source, progress_callback* progress) {
                // A grey plane takes the background's grey level inverted,
                // not the grey of the inverted colour (they differ by rounding).
                const uint8_t grey = static_cast<uint8_t>(255 - background->Grey());
                const Colour inverted = source->Format() == Gray
                                            ? Colour{grey, grey, grey}
                                            : Colour{static_cast<uint8_t>(255 - background->red),
                                                     static_cast<uint8_t>(255 - background->green),
                                                     static_cast<uint8_t>(255 - background->blue)};
                return CreateRotatedExpanded(*source, angle, inverted, progress);
            };
            op.applyInvertedAlpha = [angle](const BitmapBuffer* source, progress_callback* progress) {
                return CreateRotatedExpanded(*source, angle, Colour{0, 0, 0}, progress);
            };
        }
    }
    return op;
}

// The pixels of a row in the opposite order: CreateFlipH's row, for Gray and RGB.
void MirrorRow(const unsigned char* in, unsigned char* out, unsigned width, unsigned bytesPerPixel)
{
    const unsigned char* from = in + size_t(width) * bytesPerPixel;
    if (bytesPerPixel == 3) {
        for (unsigned x = 0; x < width; ++x, out += 3) {
            from -= 3;
            out[0] = from[0], out[1] = from[1], out[2] = from[2];
        }
    } else {
        std::reverse_copy(in, in + width, out);
    }
}

Op FlipOp(bool horizontal)
{
    Op op{horizontal ? "flip horizontal" : "flip vertical", true,
          [horizontal](const BitmapBuffer* source, progress_callback* progress) {
              return horizontal ? CreateFlipH(source, progress) : CreateFlipV(source, progress);
          }};
    op.alpha = AlphaRule::Copy;
    // A row's mirror is made of that row alone.
    if (horizontal)
        op.rowwise = MirrorRow;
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
    double angle = ParseDecimal(text, "the angle");
    if (std::fabs(angle) > 1e9)
        throw UsageError("the angle \"" + text + "\" is too large (degrees, clockwise)");
    return angle;
}

bool RegisterGeometryOps()
{
    // "WxH|PCT[:method]"
    RegisterOp("resize", [](const std::string& argument) {
        size_t colon = argument.find(':');
        Geometry target = Geometry::Parse(argument.substr(0, colon), "--resize");
        return ResizeOp(target, ParseMethod(colon == std::string::npos ? "" : argument.substr(colon + 1)));
    });
    RegisterOp("rotate", [](const std::string& argument) { return RotateOp(ParseAngle(argument)); });
    RegisterOp("flip", [](const std::string& argument) {
        if (argument != "h" && argument != "v" && argument != "horizontal" && argument != "vertical")
            throw UsageError("bad flip \"" + argument + "\" (h or v)");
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
        auto* s = cmd->add_option("--size", *size, kGeometryHelp);
        auto* p = cmd->add_option("--scale", *scale, "Target size as a percentage of the source (50 or 50%)");
        s->excludes(p);
        cmd->add_option("--method", *method,
                        "lanczos3 (default for reductions), area (mean of the covered pixels), nearest, "
                        "bilinear (default otherwise; 8 strips, fixed point) or corners (floating point)")
            ->check(CLI::IsMember({"lanczos3", "area", "nearest", "bilinear", "corners"}));
        cmd->callback([=] {
            RunCommand([&] {
                RunSingle(*args, [&] { return ResizeOp(SizeOrScale(*size, *scale, "resize"), ParseMethod(*method)); });
            });
        });
    }
    {
        auto* cmd = app.add_subcommand("rotate", "Rotate clockwise by any angle (90, 180, -90 without loss)");
        auto args = std::make_shared<SingleArgs>();
        auto angle = std::make_shared<std::string>();
        auto expand = std::make_shared<bool>(false);
        auto background = std::make_shared<std::string>();
        AddSingleArgs(cmd, *args);
        cmd->add_option("--angle", *angle, "Degrees, clockwise (a plain decimal number)")->required();
        cmd->add_flag("--expand", *expand,
                      "Enlarge the canvas to hold the whole turned picture (default: the frame is kept and "
                      "the corners are cut off)");
        auto* bg = cmd->add_option("--background", *background,
                                   "With --expand: the colour of the uncovered corners, a name (white, black, gray, "
                                   "red, ...) or #RRGGBB (default white; transparent for a picture with alpha, which keeps "
                                   "its alpha on a given colour)");
        cmd->callback([=] {
            RunCommand([&] {
                if (bg->count() && !*expand)
                    throw UsageError("--background applies to --expand only");
                std::shared_ptr<const Colour> colour;
                if (*expand)
                    colour = std::make_shared<const Colour>(background->empty() ? Colour{} : Colour::Parse(*background));
                RunSingle(*args, [&] { return RotateOp(ParseAngle(*angle), colour, bg->count() > 0); });
            });
        });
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
                    throw UsageError("flip needs --horizontal or --vertical");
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
