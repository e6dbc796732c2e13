// Colour-format conversions: operations and the `gray|bw|palette|rgb` commands.
// The conversions report no progress and poll no cancel, so they run under
// a spinner and a Ctrl-C is honoured when they return.
#include "commands.h"
#include "ops.h"
#include "single.h"

namespace bbimg {

namespace {

struct Conversion {
    const char* kind;
    const char* help;
    BitmapBuffer* (*function)(const BitmapBuffer*, progress_callback*);
};

const Conversion kConversions[] = {
    {"gray", "Convert to 8-bit grey", bbTransformations::CreateGray},
    {"bw", "Convert to black and white by error diffusion", bbTransformations::CreateBW},
    {"palette", "Convert to the fixed 256-colour palette by error diffusion", bbTransformations::CreatePalette},
    {"rgb", "Convert to 24-bit RGB", bbTransformations::CreateRGB},
};

void RegisterConversions(CLI::App& app)
{
    for (const Conversion& c : kConversions) {
        auto* cmd = app.add_subcommand(c.kind, c.help);
        auto args = std::make_shared<SingleArgs>();
        AddSingleArgs(cmd, *args);
        std::string kind = c.kind;
        if (kind == "palette" || kind == "bw")
            AddSeedOption(cmd);
        cmd->callback([args, kind] { RunCommand([&] { RunSingle(*args, [&] { return MakeOp(kind, ""); }); }); });
    }
}

bool RegisterConversionOps()
{
    for (const Conversion& c : kConversions) {
        auto function = c.function;
        std::string kind = c.kind;
        RegisterOp(kind, [function, kind](const std::string& argument) {
            if (!argument.empty())
                throw Failure(kind + " takes no argument");
            return Op{kind, false, [function](const BitmapBuffer* source, progress_callback* progress) {
                          return function(source, progress);
                      }};
        });
    }
    return true;
}

const bool registered = AddCommand(20, RegisterConversions) && RegisterConversionOps();

}  // namespace

}  // namespace bbimg
