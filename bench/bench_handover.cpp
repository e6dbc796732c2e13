// The preview JPEG and the hand-over against the raw work they wrap.
//
//   BM_EncodePreview/{RGB,Gray}   EncodePreviewJpeg of a 2000 x 1333 in-memory image
//   BM_RawLibjpeg/{RGB,Gray}      libjpeg-turbo called directly with the same settings on
//                                 the same pixels (the outputs must be the same bytes)
//   BM_UpdatePreviewSplit         UpdatePreview of a 6000 x 4000 store-mode RGB image, and
//                                 the same work done by hand, phase by phase: band reads,
//                                 resampling, encoding (counters in ms per iteration)
//   BM_DetachAttach               Detach + Attach of a 20000 x 20000 Gray store-mode image
//   BM_PreviewAndSave             UpdatePreview of that image plus saving its held band:
//                                 the work a hand-over cannot avoid
//   BM_DetachPeak                 Detach of a 12000 x 12000 RGB 72-dpi store image with its
//                                 preview at the default sizing (16666 x 16666): the time of
//                                 the Detach and the peak resident memory it adds to the
//                                 process (VmHWM after clear_refs, less VmRSS before), with
//                                 the bound 128 MiB + twice the preview JPEG's size
#include <csetjmp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <fstream>
#include <vector>

#include <jpeglib.h>

#include <benchmark/benchmark.h>

#include "bench_memory.h"
#include "bitmapbuffer/bitmapbuffer.h"
#include "image/handover_internal.h"
#include "image/image_internal.h"

namespace {

using bbBench::ResetPeak;
using bbBench::StatusKiB;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Photo-like rows: smooth gradients with a little texture.
void MakeRows(uint8_t* out, unsigned y0, unsigned rows, size_t bpr, unsigned channels)
{
    uint32_t seed = 12345u + y0;
    for (unsigned r = 0; r < rows; ++r)
        for (size_t i = 0; i < bpr; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const size_t x = i / channels, c = i % channels;
            out[r * bpr + i] = uint8_t((x + c * 700) / 24 + (y0 + r) / 16 + ((seed >> 29) & 3));
        }
}

void FillImage(BitmapBuffer& image, unsigned channels)
{
    const size_t bpr = image.BytesPerRow();
    for (unsigned y = 0; y < image.Height(); y += BAND_ROWS) {
        const unsigned n = std::min(BAND_ROWS, image.Height() - y);
        unsigned char* rows = image.Lock(y, n);
        if (!rows)
            return;
        MakeRows(rows, y, n, bpr, channels);
        image.Unlock(rows);
    }
}

// A temporary folder of this run, set as TMP so stores and hand-overs
// land in it.
struct TempFolder {
    std::string path;
    TempFolder()
    {
        const char* t = std::getenv("TMPDIR");
        std::string pattern = std::string(t && *t ? t : "/tmp") + "/bbbench_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()))
            path = buf.data();
        setenv("TMP", path.c_str(), 1);
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// ---- the encoder against libjpeg-turbo ----

struct RawError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
void RawExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<RawError*>(cinfo->err)->jump, 1); }

// libjpeg-turbo with the preview's settings, on rows already in memory.
std::vector<uint8_t> RawEncode(const uint8_t* pixels, unsigned w, unsigned h, bool rgb, unsigned density)
{
    static RawError err;
    static jpeg_compress_struct cinfo;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = RawExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = rgb ? 3 : 1;
    cinfo.in_color_space = rgb ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < cinfo.num_components; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_add_quant_table(&cinfo, 0, bbHandover::kLuminanceTable, 100, TRUE);
    jpeg_add_quant_table(&cinfo, 1, bbHandover::kChrominanceTable, 100, TRUE);
    cinfo.density_unit = 1;
    cinfo.X_density = cinfo.Y_density = uint16_t(density);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t bpr = size_t(w) * (rgb ? 3 : 1);
    std::vector<JSAMPROW> rows(h);
    for (unsigned y = 0; y < h; ++y)
        rows[y] = const_cast<JSAMPROW>(pixels + y * bpr);
    while (cinfo.next_scanline < h)
        jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline, h - cinfo.next_scanline);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

constexpr unsigned kEncW = 2000, kEncH = 1333;

std::vector<uint8_t> OurEncode(const BitmapBuffer& image)
{
    unsigned char* bytes = nullptr;
    uint32_t count = 0;
    if (bbHandover::EncodePreviewJpeg(&image, &bytes, &count) != 0)
        return {};
    std::vector<uint8_t> out(bytes, bytes + count);
    std::free(bytes);
    return out;
}

void BM_EncodePreview(benchmark::State& state)
{
    const bool rgb = state.range(0) == 1;
    BitmapBuffer image(kEncW, kEncH, kEncW * (rgb ? 3 : 1), rgb ? RGB : Gray, 300, 0, nullptr, true);
    FillImage(image, rgb ? 3 : 1);
    // The same settings on the same pixels give the same bytes.
    const unsigned char* pixels = image.Lock(0, kEncH);
    const std::vector<uint8_t> raw = RawEncode(pixels, kEncW, kEncH, rgb, 300);
    image.Unlock(pixels);
    if (raw.empty() || OurEncode(image) != raw) {
        state.SkipWithError("the preview encoder's bytes differ from libjpeg-turbo's");
        return;
    }
    for (auto _ : state) {
        std::vector<uint8_t> out = OurEncode(image);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kEncW * kEncH * (rgb ? 3 : 1));
}
BENCHMARK(BM_EncodePreview)->Arg(1)->Arg(0)->ArgName("rgb")->Unit(benchmark::kMillisecond);

void BM_RawLibjpeg(benchmark::State& state)
{
    const bool rgb = state.range(0) == 1;
    const size_t bpr = size_t(kEncW) * (rgb ? 3 : 1);
    std::vector<uint8_t> pixels(bpr * kEncH);
    for (unsigned y = 0; y < kEncH; y += BAND_ROWS)
        MakeRows(pixels.data() + y * bpr, y, std::min(BAND_ROWS, kEncH - y), bpr, rgb ? 3 : 1);
    if (RawEncode(pixels.data(), kEncW, kEncH, rgb, 300).empty()) {
        state.SkipWithError("libjpeg failed");
        return;
    }
    for (auto _ : state) {
        std::vector<uint8_t> out = RawEncode(pixels.data(), kEncW, kEncH, rgb, 300);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bpr) * kEncH);
}
BENCHMARK(BM_RawLibjpeg)->Arg(1)->Arg(0)->ArgName("rgb")->Unit(benchmark::kMillisecond);

// ---- UpdatePreview of a 6000 x 4000 RGB store, and its phases ----

void BM_UpdatePreviewSplit(benchmark::State& state)
{
    TempFolder tmp;
    BitmapBuffer::SetPreviewResolution(100);
    BitmapBuffer::SetMinimumPreviewSize(-1);
    constexpr unsigned w = 6000, h = 4000;
    BitmapBuffer image(w, h, w * 3, RGB, 300, 0, nullptr, false);
    FillImage(image, 3);
    const bbHandover::PreviewPlan plan = bbHandover::PlanPreview(w, h, 300, 100, -1);  // 2000 x 1333

    double reads = 0, resample = 0, encode = 0, total = 0;
    for (auto _ : state) {
        // The whole maker.
        bbImage::Core(image)->MarkPreviewStale();
        const auto t0 = Clock::now();
        bbImage::Core(image)->UpdatePreview();
        total += Ms(Clock::now() - t0);
        if (!bbImage::Core(image)->PreviewBytes()) {
            state.SkipWithError("no preview was made");
            return;
        }

        // The same work by hand: every band read, fed to the resampler,
        // the output encoded.
        CImageResample resampler;
        tagRESAMPLEINFO info{2, w, h, plan.targetWidth, plan.targetHeight};
        resampler.Create(&info);
        IMAGEtagSIZE size{};
        const unsigned long bytes = resampler.Apply(w, h, 24, nullptr, fsFirst, nullptr, &size);
        BitmapBuffer output(size.width, size.height, unsigned(bytes / size.height), RGB, 100, 0, nullptr, true);
        unsigned char* out = output.Lock(0, size.height);
        unsigned char* dest = out;
        for (unsigned y = 0; y < h; y += BAND_ROWS) {
            const unsigned n = std::min(BAND_ROWS, h - y);
            const auto r0 = Clock::now();
            const unsigned char* band = image.Lock(y, n);
            const auto r1 = Clock::now();
            dest += resampler.Apply(w, n, 24, const_cast<unsigned char*>(band), y ? fsMiddle : fsFirst, dest, &size);
            const auto r2 = Clock::now();
            image.Unlock(band);
            reads += Ms(r1 - r0);
            resample += Ms(r2 - r1);
        }
        output.Unlock(out);
        const auto e0 = Clock::now();
        std::vector<uint8_t> jpeg = OurEncode(output);
        encode += Ms(Clock::now() - e0);
        // The maker made exactly these bytes.
        if (jpeg.size() != bbImage::Core(image)->PreviewSize() ||
            std::memcmp(jpeg.data(), bbImage::Core(image)->PreviewBytes(), jpeg.size()) != 0) {
            state.SkipWithError("the phases by hand give another preview");
            return;
        }
    }
    const double n = double(state.iterations());
    state.counters["total_ms"] = total / n;
    state.counters["reads_ms"] = reads / n;
    state.counters["resample_ms"] = resample / n;
    state.counters["encode_ms"] = encode / n;
}
BENCHMARK(BM_UpdatePreviewSplit)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Detach + Attach of a 20000 x 20000 Gray store ----

constexpr unsigned kBigW = 20000, kBigH = 20000;

// One large image, made once for both benchmarks below.
struct BigImage {
    TempFolder tmp;
    BitmapBuffer* image = nullptr;
    BigImage()
    {
        BitmapBuffer::SetPreviewResolution(100);
        BitmapBuffer::SetMinimumPreviewSize(-1);
        image = bbImage::NewImage(kBigW, kBigH, kBigW, Gray, 300, 0, nullptr, false);
        FillImage(*image, 1);
    }
    ~BigImage() { bbPlatform::ReleaseImage(image); }
};

BigImage& Big()
{
    static BigImage big;
    return big;
}

// Leaves a changed band held, as a host's last Unlock does.
bool TouchLastRow(BitmapBuffer& image)
{
    unsigned char* row = image.Lock(image.Height() - 1, 1);
    if (!row)
        return false;
    row[0] ^= 1;
    image.Unlock(row);
    return true;
}

void BM_DetachAttach(benchmark::State& state)
{
    BigImage& big = Big();
    for (auto _ : state) {
        state.PauseTiming();
        if (!TouchLastRow(*big.image)) {
            state.SkipWithError("lock failed");
            return;
        }
        BitmapBuffer* receiver = bbImage::NewImage(1, 1, 1, Gray, 1, 0, nullptr, false);
        state.ResumeTiming();

        const char* name = big.image->Detach();
        const bool attached = name && receiver->Attach(name);

        state.PauseTiming();
        bbPlatform::FreeText(name);
        if (!attached || receiver->Height() != kBigH || !bbImage::Core(*big.image)->PreviewBytes()) {
            state.SkipWithError("hand-over failed");
            bbPlatform::ReleaseImage(receiver);
            return;
        }
        // The receiver is the image of the next round.
        bbPlatform::ReleaseImage(big.image);
        big.image = receiver;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DetachAttach)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PreviewAndSave(benchmark::State& state)
{
    BigImage& big = Big();
    TmpFile& store = bbImage::Store(*big.image);
    for (auto _ : state) {
        state.PauseTiming();
        if (!TouchLastRow(*big.image)) {
            state.SkipWithError("lock failed");
            return;
        }
        bbImage::Core(*big.image)->MarkPreviewStale();
        state.ResumeTiming();

        bbImage::Core(*big.image)->UpdatePreview();
        const bool saved = store.SaveCurrent();

        if (!saved || !bbImage::Core(*big.image)->PreviewBytes()) {
            state.SkipWithError("preview or save failed");
            return;
        }
    }
}
BENCHMARK(BM_PreviewAndSave)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- the peak memory of a Detach with a large preview ----


void BM_DetachPeak(benchmark::State& state)
{
    constexpr unsigned side = 12000;
    TempFolder tmp;
    BitmapBuffer::SetPreviewResolution(100);
    BitmapBuffer::SetMinimumPreviewSize(-1);
    double addedMiB = 0, jpegMiB = 0, jpegBytes = 0;
    for (auto _ : state) {
        BitmapBuffer* image = bbImage::NewImage(side, side, side * 3, RGB, 72, 0, nullptr, false);
        FillImage(*image, 3);
        // The high-water mark starts again from what is resident now.
        ResetPeak();
        const long before = StatusKiB("VmRSS:");
        const auto start = Clock::now();
        const char* name = image->Detach();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        addedMiB = double(StatusKiB("VmHWM:") - before) / 1024.0;
        jpegBytes = double(bbImage::Core(*image)->PreviewSize());
        jpegMiB = jpegBytes / (1024.0 * 1024.0);
        const bool made = name && bbImage::Core(*image)->PreviewBytes();
        if (name) {
            std::error_code ec;
            std::filesystem::remove_all(name, ec);
        }
        bbPlatform::FreeText(name);
        bbPlatform::ReleaseImage(image);
        if (!made) {
            state.SkipWithError("no hand-over or no preview");
            return;
        }
    }
    state.counters["peak_added_MiB"] = addedMiB;
    state.counters["jpeg_MiB"] = jpegMiB;
    state.SetLabel("jpeg " + std::to_string(uint64_t(jpegBytes)) + " bytes");
    state.counters["bound_MiB"] = 128 + 2 * jpegMiB;
}
BENCHMARK(BM_DetachPeak)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
