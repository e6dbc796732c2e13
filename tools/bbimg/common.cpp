// The command table, the options every command shares, argument parsers
// and the operation registry.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "commands.h"
#include "ops.h"

namespace bbimg {

namespace {

// Built on first use, because AddCommand runs from static initialisers in other files and C++ does
// not fix their order against this one. A multimap keeps commands that share an order, in the
// sequence they were added.
std::multimap<int, Registrar>& Commands()
{
    static std::multimap<int, Registrar> commands;
    return commands;
}

// Built on first use like Commands(), so an operation can be registered before main() starts.
std::map<std::string, OpMaker>& Ops()
{
    static std::map<std::string, OpMaker> ops;
    return ops;
}

}  // namespace

// Returns true so that the initialiser of a static variable can make the call, as `registered` in
// demo.cpp does.
bool AddCommand(int order, Registrar registrar)
{
    Commands().emplace(order, registrar);
    return true;
}

void RegisterAll(CLI::App& app)
{
    for (const auto& entry : Commands())
        entry.second(app);
}

void AddCommonOptions(CLI::App* cmd)
{
    Settings& s = GlobalSettings();
    cmd->add_option("--threads", s.threads,
                    "OpenMP threads for the kernels (default: OMP_NUM_THREADS, else all cores)")
        ->check(CLI::Range(1, 4096));
    cmd->add_flag("-q,--quiet", s.quiet, "No progress and no report lines");
    cmd->add_flag("--progress", s.progress, "Draw progress on standard error even when it is not a terminal");
    cmd->add_flag("--verbose", s.verbose, "Show the library's log (traces and errors) on standard error");
    auto* memory = cmd->add_flag_callback(
        "--memory", [] { GlobalSettings().storage = Storage::Memory; },
        "Keep loaded images in memory");
    auto* store = cmd->add_flag_callback(
        "--store", [] { GlobalSettings().storage = Storage::Store; },
        "Keep loaded images in the compressed band store on disk (default: memory up to 96 MiB "
        "and a quarter of the available memory, the store above)");
    // CLI11 rejects a command line that gives both flags, so neither callback can silently
    // override the other.
    memory->excludes(store);
}

void AddSeedOption(CLI::App* cmd)
{
    cmd->add_option("--seed", GlobalSettings().seed,
                    "Seed of the palette's start noise (0 to 4294967295): the same bytes on every run "
                    "(default: seeded from the clock)")
        ->check(CLI::Range(0ll, 4294967295ll));
}

void RunCommand(const std::function<void()>& body)
{
    ConfigureLog();
    // --seed accepts 0 and up, so a negative value stands for no seed given. The option's upper
    // limit is 2^32 - 1, which the cast to unsigned keeps whole.
    if (GlobalSettings().seed >= 0)
        CImageConvertor::SetStartNoiseSeed(static_cast<unsigned>(GlobalSettings().seed));
    // Without --threads the OpenMP runtime keeps OMP_NUM_THREADS or its default.
    if (GlobalSettings().threads > 0)
        omp_set_num_threads(GlobalSettings().threads);
    body();
}

CLI::Validator ExistingFileOrStdin()
{
    // A CLI11 validator returns an empty string to accept a value and a message to reject it.
    return CLI::Validator(
        [](std::string& path) { return path == "-" ? std::string() : CLI::ExistingFile(path); }, "FILE|-");
}

double ParsePercent(const std::string& text)
{
    char* end = nullptr;
    double value = strtod(text.c_str(), &end);
    // No digits leaves end at the start of the text, and after the number only nothing or one
    // final '%' may follow: "50%" gives 50, "50%x" throws. Writing !(value > 0) also rejects NaN,
    // and the upper limit rejects infinity.
    if (end == text.c_str() || (*end && !(end[0] == '%' && end[1] == 0)) || !(value > 0) || value > 1e6)
        throw UsageError("bad percentage \"" + text + "\" (expected e.g. 50 or 50%)");
    return value;
}

RECT ParseRect(const std::string& text)
{
    long l = 0, t = 0, r = 0, b = 0;
    char tail = 0;
    // The trailing %c matches only when something follows the fourth number: "1,2,3,4" converts 4
    // items, "1,2,3,4x" converts 5 and is rejected.
    if (sscanf(text.c_str(), "%ld,%ld,%ld,%ld%c", &l, &t, &r, &b, &tail) != 4)
        throw UsageError("bad rectangle \"" + text + "\" (expected LEFT,TOP,RIGHT,BOTTOM)");
    // Where long has 64 bits, 3000000000 becomes 2147483647 here instead of wrapping to a negative
    // edge.
    auto clamp32 = [](long v) { return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX)); };
    return RECT{clamp32(l), clamp32(t), clamp32(r), clamp32(b)};
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Bytes(unsigned long long bytes)
{
    char text[64];
    // Each limit is a power of 1024, so 1023 prints as "1023 B" and 1536 as "1.5 KiB".
    if (bytes < 1024)
        snprintf(text, sizeof text, "%llu B", bytes);
    else if (bytes < (1ull << 20))
        snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else if (bytes < (1ull << 30))
        snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
    else
        snprintf(text, sizeof text, "%.2f GiB", bytes / 1073741824.0);
    return text;
}

std::string Describe(const BitmapBuffer& image)
{
    return std::to_string(image.Width()) + "x" + std::to_string(image.Height()) + " " +
           FormatName(image.Format());
}

// ---- operations ----

bool RegisterOp(const std::string& kind, OpMaker maker)
{
    // Registering a kind again replaces its earlier maker.
    Ops()[kind] = std::move(maker);
    return true;
}

// Points into the registry, which never erases entries; null means that the kind is not
// registered.
const OpMaker* FindOp(const std::string& kind)
{
    auto it = Ops().find(kind);
    return it == Ops().end() ? nullptr : &it->second;
}

Op MakeOp(const std::string& kind, const std::string& argument)
{
    const OpMaker* maker = FindOp(kind);
    if (!maker)
        throw UsageError("this build of the library has no " + kind + " operation");
    return (*maker)(argument);
}

// Runs one operation and either returns a non-empty image or throws. rangeBegin and rangeEnd go to
// the progress step; `seconds` may be null.
Image RunOp(const BitmapBuffer& source, const Op& op, int rangeBegin, int rangeEnd, double* seconds)
{
    ThrowIfCancelled();
    const std::string caption = op.captionFor ? op.captionFor(source) : op.caption;
    Step step(caption, op.reportsProgress, rangeBegin, rangeEnd);
    progress_callback* record = step.Record();
    BitmapBuffer* result = op.apply(&source, record);
    step.Done();
    if (seconds)
        *seconds = step.Seconds();
    std::string what = caption + " of a " + Describe(source) + " image";
    // The memory need is worked out only after a failure, to explain it in the message.
    if (!result && op.memoryNeed) {
        if (unsigned long long need = op.memoryNeed(source))
            what += " (the step holds " + Bytes(need) + " in memory at once)";
    }
    // Checked receives the raw result, null included, so `what` has to be complete before this
    // call.
    Image image = Checked(result, what, record);
    if (image->Width() == 0 || image->Height() == 0)
        throw Failure(what + " gives an empty image (" + std::to_string(image->Width()) + " x " +
                      std::to_string(image->Height()) + ")");
    return image;
}

}  // namespace bbimg
