// Resize, rotation, flips and crop: operations and their commands.
#include <cmath>
#include <cstdlib>

#include "arguments.h"
#include "commands.h"
#include "ops.h"
#include "rotate_expand.h"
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
    throw UsageError("unknown resize method \"" + name + "\" (nearest, bilinear or corners)");
}

const char* MethodName(resizeType type)
{
    return type == rtNearest ? "nearest" : type == rtBilinear ? "bilinear" : "corners";
}

// Results the library lets the caller place: --memory / --store, else by size.
bool ResultInMemory(unsigned width, unsigned height, unsigned bytesPerPixel)
{
    return ChooseInMemory(static_cast<unsigned long long>(width) * height * bytesPerPixel);
}

Op ResizeOp(const Geometry& target, resizeType type)
{
    return Op{"resize " + target.text + " " + MethodName(type), true,
              [target, type](const BitmapBuffer* source, progress_callback* progress) {
                  unsigned w = 0, h = 0;
                  target.For(source->Width(), source->Height(), w, h);
                  bool inMemory = ResultInMemory(w, h, source->Format() == Gray ? 1 : 3);
                  return CreateResized(source, w, h, type, true, progress, inMemory);
              }};
}

// `background` null: the library's rotation, which keeps its frame;
// otherwise the whole turned picture on that background (--expand).
Op RotateOp(double angle, std::shared_ptr<const Colour> background = nullptr)
{
    char caption[64];
    snprintf(caption, sizeof caption, background ? "rotate %g expanded" : "rotate %g", angle);
    Op op{caption, true, [angle, background](const BitmapBuffer* source, progress_callback* progress) {
              return background ? CreateRotatedExpanded(*source, angle, *background, progress)
                                : CreateRotated(source, angle, progress);
          }};
    // Right angles are copied tile by tile; any other angle reads the whole
    // source into memory first.
    double reduced = std::fmod(angle, 360.0);
    if (reduced > 180)
        reduced -= 360;
    if (reduced <= -180)
        reduced += 360;
    if (reduced != 90 && reduced != 180 && reduced != -90 && reduced != -180) {
        if (background)
            op.memoryNeed = [angle](const BitmapBuffer& source) { return ExpandedCanvasBytes(source, angle); };
        else
            op.memoryNeed = [](const BitmapBuffer& source) { return RawBytes(source); };
    }
    return op;
}

Op FlipOp(bool horizontal)
{
    return Op{horizontal ? "flip horizontal" : "flip vertical", true,
              [horizontal](const BitmapBuffer* source, progress_callback* progress) {
                  return horizontal ? CreateFlipH(source, progress) : CreateFlipV(source, progress);
              }};
}

Op CropOp(const RECT& rect)
{
    std::string caption = "crop " + std::to_string(rect.left) + "," + std::to_string(rect.top) + "," +
                          std::to_string(rect.right) + "," + std::to_string(rect.bottom);
    return Op{caption, false, [rect](const BitmapBuffer* source, progress_callback* progress) {
                  RECT r = rect;
                  return CreateCrop(source, r, progress);
              }};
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
        resizeType type = ParseMethod(colon == std::string::npos ? "" : argument.substr(colon + 1));
        return ResizeOp(target, type);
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
        auto* cmd = app.add_subcommand("resize", "Resize by nearest neighbour, bilinear or corner-mapped bilinear");
        auto args = std::make_shared<SingleArgs>();
        auto size = std::make_shared<std::string>();
        auto scale = std::make_shared<std::string>();
        auto method = std::make_shared<std::string>("bilinear");
        AddSingleArgs(cmd, *args);
        auto* s = cmd->add_option("--size", *size, kGeometryHelp);
        auto* p = cmd->add_option("--scale", *scale, "Target size as a percentage of the source (50 or 50%)");
        s->excludes(p);
        cmd->add_option("--method", *method, "nearest, bilinear (8 strips, fixed point) or corners (floating point)")
            ->check(CLI::IsMember({"nearest", "bilinear", "corners"}));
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
                                   "red, ...) or #RRGGBB (default white)");
        cmd->callback([=] {
            RunCommand([&] {
                if (bg->count() && !*expand)
                    throw UsageError("--background applies to --expand only");
                std::shared_ptr<const Colour> colour;
                if (*expand)
                    colour = std::make_shared<const Colour>(background->empty() ? Colour{} : Colour::Parse(*background));
                RunSingle(*args, [&] { return RotateOp(ParseAngle(*angle), colour); });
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
