// Colour-format conversions: operations and the `gray|bw|palette|rgb` commands.
// The conversions report no progress and poll no cancel, so they run under
// a spinner and a Ctrl-C is honoured when they return.
#include "commands.h"
#include "ops.h"
#include "single.h"

namespace bbimg {

namespace {

// One table of conversions feeds two registrations: a subcommand per row, and a named operation
// factory per row. A subcommand's callback does not call the conversion function itself; it asks
// MakeOp for the operation of its kind, so the command and the operation share one function,
// caption and alpha rule. Adding a row to the table is enough to get both.
struct Conversion {
    const char* kind;
    const char* help;
    BitmapBuffer* (*function)(const BitmapBuffer*, progress_callback*);
    AlphaRule alpha;  // BW and palette images cannot hold alpha
};

const Conversion kConversions[] = {
    {"gray", "Convert to 8-bit grey (alpha kept)", bbTransformations::CreateGray, AlphaRule::KeepAlpha},
    {"bw", "Convert to black and white by error diffusion (alpha composited on white)", bbTransformations::CreateBW,
     AlphaRule::Flatten},
    {"palette", "Convert to the fixed 256-colour palette by error diffusion (alpha composited on white)",
     bbTransformations::CreatePalette, AlphaRule::Flatten},
    {"rgb", "Convert to 24-bit RGB (alpha kept)", bbTransformations::CreateRGB, AlphaRule::KeepAlpha},
};

void RegisterConversions(CLI::App& app)
{
    for (const Conversion& c : kConversions) {
        auto* cmd = app.add_subcommand(c.kind, c.help);
        // The options write into this object when the command line is parsed, after this function
        // has returned, so the callback holds a shared copy of the pointer to keep it alive.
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
        AlphaRule alpha = c.alpha;
        RegisterOp(kind, [function, kind, alpha](const std::string& argument) {
            if (!argument.empty())
                throw Failure(kind + " takes no argument");
            Op op{kind, false, [function](const BitmapBuffer* source, progress_callback* progress) {
                      return function(source, progress);
                  }};
            op.alpha = alpha;
            op.grayView = kind == "gray";
            return op;
        });
    }
    return true;
}

// The && makes the order fixed: the factories are registered only after AddCommand has returned
// true.
const bool registered = AddCommand(20, RegisterConversions) && RegisterConversionOps();

}  // namespace

}  // namespace bbimg
