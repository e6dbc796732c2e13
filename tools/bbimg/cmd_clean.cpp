// `bbimg clean`: gives back the space of stores left in the temporary
// folder by processes that died (bbPlatform::SweepStaleStores).
#include <cstdio>

#include "commands.h"
#include "handover_side.h"

namespace bbimg {

namespace {

// "90", "90s", "30m", "12h", "7d", "2w" -> seconds.
long long ParseAge(const std::string& text)
{
    // strtod leaves end at the first character after the number, and the rest is taken as the
    // unit: "12h" gives 12 and "h", so 43200 seconds; "1.5h" gives 5400.
    char* end = nullptr;
    double value = strtod(text.c_str(), &end);
    long long unit = 1;
    std::string suffix = end ? end : "";
    if (suffix.empty() || suffix == "s")
        unit = 1;
    else if (suffix == "m")
        unit = 60;
    else if (suffix == "h")
        unit = 3600;
    else if (suffix == "d")
        unit = 86400;
    else if (suffix == "w")
        unit = 7 * 86400;
    else
        value = -1;
    // An unknown unit has set value to -1 and is refused here with negative numbers. Writing the
    // test as !(value >= 0) also refuses NaN. The upper limit keeps the cast in range: 1e12 weeks
    // is about 6e17 seconds, which still fits a long long.
    if (end == text.c_str() || !(value >= 0) || value > 1e12)
        throw UsageError("bad age \"" + text + "\" (e.g. 90s, 30m, 12h, 7d, 2w)");
    return static_cast<long long>(value * unit);
}

const char* KindName(bbPlatform::SweepEntry::Kind kind)
{
    switch (kind) {
    case bbPlatform::SweepEntry::Store: return "store";
    case bbPlatform::SweepEntry::Handover: return "hand-over";
    case bbPlatform::SweepEntry::EventRecord: return "cancel event";
    case bbPlatform::SweepEntry::LockRecord: return "Lua lock";
    }
    return "?";
}

struct CleanArgs {
    bool dryRun = false, handovers = false, all = false, noShm = false;
    std::string olderThan = "7d";
};

void Clean(const CleanArgs& args, bool olderThanGiven)
{
    // olderThan holds "7d" even when the option is absent, so the text cannot show whether the
    // user gave it; the caller passes that in separately.
    if (olderThanGiven && !args.handovers)
        throw UsageError("--older-than applies to --handovers only");
    bbPlatform::SweepOptions options;
    options.dryRun = args.dryRun;
    options.handovers = args.handovers;
    // Parsed even without --handovers, where it is the default, 604800 seconds.
    options.handoverMinAgeSeconds = ParseAge(args.olderThan);
    options.sharedMemory = !args.noShm;
    bbPlatform::SweepReport report = bbPlatform::SweepStaleStores(options);
    unsigned removed = 0;
    for (const bbPlatform::SweepEntry& e : report.entries) {
        if (e.removed)
            ++removed;
        // A failure is recognised only by this phrase in the reason, so the wording must stay in
        // step with the sweep that writes it.
        bool failed = e.reason.find("not removed") != std::string::npos;
        if (failed) {
            // Failures are said even with --quiet, on standard error.
            fprintf(stderr, "bbimg: could not remove %s %s (%s)\n", KindName(e.kind), e.path.c_str(), e.reason.c_str());
            // Failures are not counted here, since report.errors, taken over below, supplies the
            // count for these entries.
            continue;
        }
        if (!GlobalSettings().quiet && (e.removed || args.all)) {
            std::string verb = e.removed ? (args.dryRun ? "would remove" : "removed") : "kept";
            printf("%s %s %s (%s, %s)\n", verb.c_str(), KindName(e.kind), e.path.c_str(), Bytes(e.bytes).c_str(),
                   e.reason.c_str());
        }
    }
    // Side files of hand-overs that are gone, or that this sweep removes.
    std::vector<std::string> removing;
    // In a dry run, removed marks what would go, so the side files of those hand-overs are passed
    // on as well.
    for (const bbPlatform::SweepEntry& e : report.entries)
        if (e.kind == bbPlatform::SweepEntry::Handover && e.removed)
            removing.push_back(e.path);
    // The totals start from the store sweep and grow with each side file below, so the summary
    // line covers both sweeps.
    size_t entries = report.entries.size();
    unsigned long long freed = report.bytesFreed;
    unsigned errors = report.errors;
    for (const SideEntry& e : SweepSides(args.dryRun, removing)) {
        ++entries;
        bool failed = e.reason.find("not removed") != std::string::npos;
        if (e.removed) {
            ++removed;
            freed += e.bytes;
        }
        errors += failed;
        if (e.removed || failed || args.all) {
            std::string verb = e.removed ? (args.dryRun ? "would remove" : "removed") : failed ? "FAILED" : "kept";
            printf("%s hand-over side file %s (%s, %s)\n", verb.c_str(), e.path.c_str(), Bytes(e.bytes).c_str(),
                   e.reason.c_str());
        }
    }
    // The temporary string behind the last c_str() lives until printf has returned.
    if (!GlobalSettings().quiet)
        printf("%s %u of %zu entries, %s%s\n", args.dryRun ? "would remove" : "removed", removed,
               entries, Bytes(freed).c_str(), errors ? (", " + std::to_string(errors) + " could not be removed").c_str() : "");
    // Flushed before the throw, so the listing and the summary are out before the failure is
    // reported.
    fflush(stdout);
    // Thrown only after everything is listed: one entry that could not be removed does not stop
    // the others from being handled.
    if (errors)
        throw Failure(std::to_string(errors) + " entries could not be removed");
}

void RegisterClean(CLI::App& app)
{
    auto* cmd = app.add_subcommand(
        "clean", "Remove stores left in the temporary folder by processes that no longer run");
    // Shared ownership, because the callback runs after this function has returned; its copy of
    // the pointer keeps the fields alive that CLI11 writes into.
    auto args = std::make_shared<CleanArgs>();
    cmd->add_flag("-n,--dry-run", args->dryRun, "Only show what would be removed");
    cmd->add_flag("--handovers", args->handovers, "Also remove hand-over directories (kro_file_...) older than --older-than");
    auto* older = cmd->add_option("--older-than", args->olderThan, "Age of hand-overs to remove: 90s, 30m, 12h, 7d, 2w")
                      ->capture_default_str();
    cmd->add_flag("--all", args->all, "Also list the entries that are kept, with the reason");
    cmd->add_flag("--no-shm", args->noShm, "Leave the cancel-event records in /dev/shm alone");
    AddCommonOptions(cmd);
    // count() is above 0 only when --older-than was really given, which the default value alone
    // would not show.
    cmd->callback([args, older] { RunCommand([&] { Clean(*args, older->count() > 0); }); });
}

const bool registered = AddCommand(70, RegisterClean);

}  // namespace

}  // namespace bbimg
