// `bbimg demo`: the main job on a built-in picture.
#include "commands.h"

namespace bbimg {

void RegisterDemo(CLI::App& app)
{
    auto* cmd = app.add_subcommand("demo", "Run every transformation on a built-in picture and write the results");
    cmd->callback([] {});
}

}  // namespace bbimg
