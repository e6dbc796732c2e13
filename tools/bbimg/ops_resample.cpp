// `bbimg resample`: streams an image through CImageResample in bands read
// from the row locks, so a store-mode image larger than memory is
// resampled with one source band and one output band in memory.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "ops.h"
#include "single.h"
#include "workdir.h"

namespace bbimg {

namespace {

// Turns a method name and its options into a ResamplePlan, which ResampleOp checks and wraps as an
// operation; both the subcommand and the "resample" operation string end there. When the operation
// runs, Resample cuts the source into bands, packs each one, passes it through CImageResample and
// appends the rows that come back to a result created at the first output. Bands must go in from
// top to bottom, the first marked fsFirst, because the resampler and the output row counter carry
// state from one band to the next.
constexpr unsigned kMaxBand = 1000000;

// The number itself is passed to tagRESAMPLEINFO as the method, so these values must not be
// renumbered.
enum Method : uint32_t { TwoThirds = 0, Exponent = 1, Custom = 2, ExponentH = 3, ExponentV = 4 };

struct ResamplePlan {
    Method method = TwoThirds;
    // A power of two, not a factor: 1 doubles, 3 enlarges 8 times, 0 keeps the size.
    unsigned exponent = 1;
    bool hasSize = false;
    Geometry size;                   // custom target
    // Filled in by Resample in its own copy of the plan, so one operation can run on sources of
    // different sizes.
    unsigned width = 0, height = 0;  // custom target for the source at hand
    unsigned band = kBandRows;

    std::string Text() const
    {
        switch (method) {
        case TwoThirds: return "two-thirds";
        case Exponent: return "double x" + std::to_string(1u << exponent);
        case ExponentH: return "double-h x" + std::to_string(1u << exponent);
        case ExponentV: return "double-v x" + std::to_string(1u << exponent);
        case Custom: return "custom " + size.text;
        }
        return "?";
    }
};

Method ParseMethod(const std::string& name)
{
    if (name == "two-thirds")
        return TwoThirds;
    if (name == "double")
        return Exponent;
    if (name == "double-h")
        return ExponentH;
    if (name == "double-v")
        return ExponentV;
    if (name == "custom")
        return Custom;
    throw UsageError("unknown resample method \"" + name + "\" (two-thirds, double, double-h, double-v or custom)");
}

// The form in which the resampler takes the source's rows: its depth, and
// which row lock delivers them. Palette indices and alpha cannot be mixed
// as levels, so those formats go through the colour or grey view.
struct SourceForm {
    unsigned bits;
    enum { Raw, GrayView, RGBView } lock;
    size_t rowBytes;  // packed bytes per row as the resampler takes them
};

SourceForm FormOf(const BitmapBuffer& image)
{
    switch (image.Format()) {
    case Gray: return {8, SourceForm::Raw, image.Width()};
    case RGB: return {24, SourceForm::Raw, 3ull * image.Width()};
    // Eight pixels to a byte, rounded up: a row of 10 pixels takes 2 bytes. The 7ull makes the sum
    // 64-bit, so a very wide image cannot wrap it.
    case BW: return {1, SourceForm::Raw, (image.Width() + 7ull) / 8};
    case GrayAlpha: return {8, SourceForm::GrayView, image.Width()};
    default: return {24, SourceForm::RGBView, 3ull * image.Width()};
    }
}

ImageFormat FormatOf(unsigned bits)
{
    return bits == 1 ? BW : bits == 8 ? Gray : RGB;
}

// The output height of a whole run over `rows` source rows (the
// resampler's band protocol), used to size the result before it streams.
unsigned PredictedHeight(const ResamplePlan& plan, unsigned rows)
{
    // Computed in 64 bits and clamped: exponent 4 over 300,000,000 rows gives 4,800,000,000, which
    // is cut to 4,294,967,295. Two-thirds counts whole groups of three rows, so 100 rows predict
    // 66. The figure is only an estimate: emit grows a result that is too short, and Resample
    // crops one that is too tall.
    unsigned long long f = 1ull << plan.exponent;
    switch (plan.method) {
    case TwoThirds: return 2 * (rows / 3);
    case Exponent:
    case ExponentV: return static_cast<unsigned>(std::min<unsigned long long>(f * rows, 0xFFFFFFFFull));
    case ExponentH: return rows;
    case Custom: return plan.height;
    }
    return rows;
}

BitmapBuffer* Resample(const BitmapBuffer& source, ResamplePlan plan)
{
    const unsigned W = source.Width(), H = source.Height();
    if (plan.method == Custom)
        plan.size.For(W, H, plan.width, plan.height);
    // The exponent methods' debug framework makes "./QMTest.log" in the
    // working folder: it is made in bbimg's private folder instead.
    std::unique_ptr<InPrivateFolder> privateFolder;
    // Declared before the resampler and so destroyed after it: the private folder stays in force
    // for every Apply call and for the resampler's own destruction.
    if (plan.method == Exponent || plan.method == ExponentH || plan.method == ExponentV)
        privateFolder = std::make_unique<InPrivateFolder>();
    const SourceForm form = FormOf(source);
    // The two size arguments change meaning with the method: width and height for custom,
    // otherwise the exponent and 0.
    tagRESAMPLEINFO info(plan.method, W, H, plan.method == Custom ? plan.width : plan.exponent,
                         plan.method == Custom ? plan.height : 0);
    CImageResample resampler;
    resampler.Create(&info);

    Image result;
    unsigned outRow = 0;          // next output row to write
    size_t outRowBytes = 0;
    std::vector<unsigned char> packed;  // the band, packed as the resampler takes it
    std::vector<unsigned char> out;     // one call's output rows

    // Appends one call's output to the result. The result is created here and not earlier because
    // its width and row size are known only from the first output; a band that yields no rows
    // leaves everything untouched.
    auto emit = [&](unsigned long bytes, const IMAGEtagSIZE& size) {
        if (bytes == 0 || size.height == 0)
            return;
        if (!result) {
            outRowBytes = bytes / size.height;
            unsigned height = std::max(PredictedHeight(plan, H), size.height);
            // The resolution is scaled by the width ratio, so a source at 300 that doubles in
            // width is stored at 600.
            result = NewImage(size.width, height, static_cast<unsigned>(outRowBytes), FormatOf(form.bits),
                              static_cast<int>(source.Resolution() * static_cast<double>(size.width) / W), 0, nullptr,
                              ChooseResultInMemory(static_cast<unsigned long long>(outRowBytes) * height, source));
        }
        if (outRow + size.height > result->Height())
            result->IncreaseInBottom(outRow + size.height - result->Height());
        unsigned char* rows = result->Lock(outRow, size.height);
        if (!rows)
            throw Failure("cannot lock rows of the resampled image (see the error above)");
        // One contiguous copy, using the row size taken from the first output, so later bands must
        // deliver rows of that same size.
        memcpy(rows, out.data(), static_cast<size_t>(size.height) * outRowBytes);
        result->Unlock(rows);
        outRow += size.height;
    };

    // The last band may be short: 100 rows in bands of 64 go in as 64 and then 36.
    for (unsigned y = 0; y < H; y += plan.band) {
        unsigned n = std::min(plan.band, H - y);
        const unsigned char* rows = form.lock == SourceForm::GrayView ? source.LockGray(y, n)
                                    : form.lock == SourceForm::RGBView ? source.LockRGB(y, n)
                                                                       : source.Lock(y, n);
        if (!rows)
            throw Failure("cannot read rows of the source (see the error above)");
        // Raw rows lie BytesPerRow apart, which may include padding, while the grey and RGB views
        // are read as tightly packed. Copying row by row drops the padding, since Apply is given
        // no stride.
        size_t stride = form.lock == SourceForm::Raw ? source.BytesPerRow() : form.rowBytes;
        packed.resize(form.rowBytes * n);
        for (unsigned i = 0; i < n; ++i)
            memcpy(packed.data() + i * form.rowBytes, rows + i * stride, form.rowBytes);
        // The band is now in our own buffer, so the source lock is released before the filtering
        // and before emit locks the result.
        source.Unlock(rows);

        FilterStage stage = y == 0 ? fsFirst : fsMiddle;
        IMAGEtagSIZE size{0, 0};
        // Each band is sent twice with the same stage: a null output only asks for the byte count,
        // then the second call fills the buffer. The value -1 means refusal, and a second count
        // above the first is treated as a refusal too.
        unsigned long need = resampler.Apply(W, n, form.bits, packed.data(), stage, nullptr, &size);
        if (need == static_cast<unsigned long>(-1))
            throw Failure("the resampler refused a band of " + std::to_string(n) + " rows at row " + std::to_string(y));
        // At least one byte, so that out.data() is not null and the second call cannot look like
        // the size query above.
        out.resize(std::max<size_t>(need, 1));
        size = {0, 0};
        unsigned long bytes = resampler.Apply(W, n, form.bits, packed.data(), stage, out.data(), &size);
        if (bytes == static_cast<unsigned long>(-1) || bytes > need)
            throw Failure("the resampler refused a band of " + std::to_string(n) + " rows at row " + std::to_string(y));
        emit(bytes, size);
        // The operation ignores its progress callback, so a cancel is noticed here, once per band.
        ThrowIfCancelled();
    }
    // The exponent methods get a closing call with no input rows, to collect output still held
    // back after the last band. A refusal here is not an error: it counts as no further rows, and
    // the crop below trims the result to match.
    if (plan.method == Exponent || plan.method == ExponentH || plan.method == ExponentV) {
        IMAGEtagSIZE size{0, 0};
        unsigned long need = resampler.Apply(W, 0, form.bits, nullptr, fsLast, nullptr, &size);
        if (need != static_cast<unsigned long>(-1) && need > 0) {
            out.resize(need);
            size = {0, 0};
            unsigned long bytes = resampler.Apply(W, 0, form.bits, nullptr, fsLast, out.data(), &size);
            if (bytes != static_cast<unsigned long>(-1) && bytes <= need)
                emit(bytes, size);
        }
    }
    if (!result)
        throw Failure("the resampler produced no rows for a " + Describe(source) + " image");
    if (outRow < result->Height()) {
        // Fewer rows than the band protocol predicts: keep only those written.
        RECT rect{0, 0, static_cast<int32_t>(result->Width()), static_cast<int32_t>(outRow)};
        // The crop is a new bitmap, and the taller one is freed with its owner on return. Either
        // way the caller owns the pointer it receives.
        return bbTransformations::CreateCrop(result.get(), rect, nullptr);
    }
    return result.release();
}

Op ResampleOp(const ResamplePlan& plan)
{
    // These checks stand here because operation strings do not pass through the command's option
    // ranges. The exponent is checked before Text shifts by it.
    if (plan.method == Custom && !plan.hasSize)
        throw UsageError("resample custom needs --size GEOMETRY");
    if (plan.method != Custom && plan.hasSize)
        throw UsageError("--size applies to the custom method only");
    if (plan.exponent > 4)
        throw UsageError("resample --exponent is at most 4 (a factor of 16)");
    if (plan.band == 0 || plan.band > kMaxBand)
        throw UsageError("resample --band takes 1 to " + std::to_string(kMaxBand) + " rows");
    return Op{"resample " + plan.Text(), false, [plan](const BitmapBuffer* source, progress_callback*) {
                  return Resample(*source, plan);
              }};
}

bool RegisterResampleOps()
{
    // "two-thirds", "double[:N]", "double-h[:N]", "double-v[:N]", "custom:WxH"
    RegisterOp("resample", [](const std::string& argument) {
        size_t colon = argument.find(':');
        ResamplePlan plan;
        plan.method = ParseMethod(argument.substr(0, colon));
        std::string rest = colon == std::string::npos ? "" : argument.substr(colon + 1);
        if (plan.method == Custom) {
            plan.size = Geometry::Parse(rest, "--resample custom:");
            plan.hasSize = true;
        } else if (!rest.empty()) {
            // Two digits at most keep stoul from overflowing. So "double:3" gives a factor of 8,
            // "double:10" passes here but is refused by ResampleOp, and "double:" keeps the
            // default exponent of 1.
            if (plan.method == TwoThirds || rest.size() > 2 || rest.find_first_not_of("0123456789") != std::string::npos)
                throw UsageError("bad resample argument \"" + argument + "\" (double, double-h and double-v take "
                                 ":N, an exponent of 0 to 4)");
            plan.exponent = static_cast<unsigned>(std::stoul(rest));
        }
        return ResampleOp(plan);
    });
    return true;
}

void RegisterResample(CLI::App& app)
{
    auto* cmd = app.add_subcommand("resample", "Stream an image through the band resampler (CImageResample)");
    auto args = std::make_shared<SingleArgs>();
    auto method = std::make_shared<std::string>();
    auto plan = std::make_shared<ResamplePlan>();
    auto size = std::make_shared<std::string>();
    AddSingleArgs(cmd, *args);
    cmd->add_option("--method", *method, "two-thirds, double, double-h, double-v or custom")
        ->required()
        ->check(CLI::IsMember({"two-thirds", "double", "double-h", "double-v", "custom"}));
    auto* exponent = cmd->add_option("--exponent", plan->exponent,
                                     "double, double-h, double-v: enlarge by 2 to this power (0 to 4)")
                         ->check(CLI::Range(0u, 4u))
                         ->capture_default_str();
    auto* sized = cmd->add_option("--size", *size, std::string("custom: ") + kGeometryHelp);
    cmd->add_option("--band", plan->band, "Source rows per band (one band is held in memory), 1 to 1000000")
        ->check(CLI::Range(1u, kMaxBand))
        ->capture_default_str();
    cmd->callback([=] {
        RunCommand([&] {
            plan->method = ParseMethod(*method);
            // The count tells an exponent the user typed from the default of 1, which is present
            // for every method.
            if (exponent->count() && plan->method != Exponent && plan->method != ExponentH &&
                plan->method != ExponentV)
                throw UsageError("--exponent applies to double, double-h and double-v only");
            if (sized->count()) {
                // Parsed whatever the method is; ResampleOp then rejects a size given without
                // custom, or custom without a size.
                plan->size = Geometry::Parse(*size, "--size");
                plan->hasSize = true;
            }
            RunSingle(*args, [&] { return ResampleOp(*plan); });
        });
    });
}

const bool registered = AddCommand(50, RegisterResample) && RegisterResampleOps();

}  // namespace

}  // namespace bbimg
