// The colour-format conversions on a 6000 x 4000 picture, from memory and
// from the band store, with their references in the same run:
//  - CreateGray / CreateRGB against reading the source through the same
//    views in the same bands and filling a store-mode image of the result's
//    size with the same bytes;
//  - CreatePalette / CreateBW against ImageMagick's Floyd-Steinberg remap
//    onto the same fixed palette / onto black and white;
//  - the grey row kernel alone (plain, SSSE3, AVX2) over the picture's
//    rows, against memcpy of the same RGB bytes.
// Everything runs on one thread (the conversions have no parallel code;
// ImageMagick is limited to one thread).
#include <benchmark/benchmark.h>

#include <Magick++.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bitmapbuffer/bitmapbuffer.h"
#include "colormath/grey.h"
#include "image/image_internal.h"
#include "platform/cpu.h"
#include "picture.h"
#include "transform/convert_internal.h"

namespace {

constexpr unsigned kWidth = 6000, kHeight = 4000;

struct Release {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};
using Image = std::unique_ptr<BitmapBuffer, Release>;

const std::vector<uint8_t>& Rgb()
{
    static const std::vector<uint8_t> p = bbBench::Picture(kWidth, kHeight);
    return p;
}

const std::vector<uint8_t>& Grey()
{
    static const std::vector<uint8_t> g = [] {
        const std::vector<uint8_t>& p = Rgb();
        std::vector<uint8_t> out(size_t(kWidth) * kHeight);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = uint8_t((77 * p[3 * i] + 150 * p[3 * i + 1] + 29 * p[3 * i + 2] + 128) >> 8);
        return out;
    }();
    return g;
}

Image Source(ImageFormat format, bool inMemory)
{
    const unsigned bpr = format == RGB ? 3 * kWidth : kWidth;
    const std::vector<uint8_t>& bytes = format == RGB ? Rgb() : Grey();
    Image image(bbImage::NewImage(kWidth, kHeight, bpr, format, 300, 0, nullptr, inMemory));
    for (unsigned y = 0; y < kHeight; y += 128) {
        const unsigned n = kHeight - y < 128 ? kHeight - y : 128;
        unsigned char* rows = bbImage::LockRows(*image, y, n);
        std::memcpy(rows, bytes.data() + size_t(y) * bpr, size_t(n) * bpr);
        bbImage::UnlockRows(*image, rows);
    }
    return image;
}

std::vector<uint8_t> Pixels(const BitmapBuffer& image)
{
    std::vector<uint8_t> out;
    for (unsigned y = 0; y < image.Height(); y += 128) {
        const unsigned n = image.Height() - y < 128 ? image.Height() - y : 128;
        const unsigned char* rows = bbImage::LockRowsConst(image, y, n);
        out.insert(out.end(), rows, rows + size_t(n) * image.BytesPerRow());
        bbPlatform::GlobalFree(const_cast<unsigned char*>(rows));
    }
    return out;
}

// state.range(0): 1 in memory, 0 in the store. Source format: RGB for
// CreateGray (grey view), Gray for CreateRGB (colour view).
void Walk(benchmark::State& state, bool rgb, bool library)
{
    Image source = Source(rgb ? Gray : RGB, state.range(0) != 0);
    const std::vector<uint8_t>& expected = rgb ? Rgb() : Grey();
    std::vector<uint8_t> rgbOfGrey;
    if (rgb) {
        rgbOfGrey.resize(size_t(kWidth) * kHeight * 3);
        for (size_t i = 0; i < Grey().size(); ++i)
            rgbOfGrey[3 * i] = rgbOfGrey[3 * i + 1] = rgbOfGrey[3 * i + 2] = Grey()[i];
    }
    const std::vector<uint8_t>& want = rgb ? rgbOfGrey : expected;
    Image last;
    for (auto _ : state) {
        last.reset();
        if (library) {
            last.reset(rgb ? bbTransformations::CreateRGB(source.get(), nullptr)
                           : bbTransformations::CreateGray(source.get(), nullptr));
        } else {
            // The reference: the same views and bands into a store-mode image.
            const unsigned bpr = rgb ? 3 * kWidth : kWidth;
            last.reset(bbImage::NewImage(kWidth, kHeight, bpr, rgb ? RGB : Gray, 300, 0, nullptr, false));
            for (unsigned y = 0; y < kHeight; y += 128) {
                const unsigned n = kHeight - y < 128 ? kHeight - y : 128;
                const unsigned char* view = rgb ? bbImage::LockRGBRows(*source, y, n) : bbImage::LockGrayRows(*source, y, n);
                unsigned char* rows = bbImage::LockRows(*last, y, n);
                std::memcpy(rows, view, size_t(n) * bpr);
                bbPlatform::GlobalFree(const_cast<unsigned char*>(view));
                bbImage::UnlockRows(*last, rows);
            }
        }
        benchmark::DoNotOptimize(last.get());
    }
    if (!last || Pixels(*last) != want)
        state.SkipWithError("result differs");
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
    state.counters["threads"] = 1;
}

void BM_CreateGray(benchmark::State& s) { Walk(s, false, true); }
void BM_ViewFillGray(benchmark::State& s) { Walk(s, false, false); }
void BM_CreateRGB(benchmark::State& s) { Walk(s, true, true); }
void BM_ViewFillRGB(benchmark::State& s) { Walk(s, true, false); }
BENCHMARK(BM_CreateGray)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ViewFillGray)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CreateRGB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ViewFillRGB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// Mean absolute difference between a result's colours and the picture: a
// check that the output is a faithful rendering, not noise.
double MeanError(const std::vector<uint8_t>& rgb, const std::vector<uint8_t>& picture)
{
    double sum = 0;
    for (size_t i = 0; i < rgb.size(); ++i)
        sum += std::abs(int(rgb[i]) - int(picture[i]));
    return sum / double(rgb.size());
}

// Times one dithering conversion of the RGB source (from memory when the
// state's argument is 1) and returns the last result, or null after
// skipping the benchmark when there is none.
Image TimeDither(benchmark::State& state, BitmapBuffer* (*convert)(const BitmapBuffer*, progress_callback*))
{
    Image source = Source(RGB, state.range(0) != 0);
    Image last;
    for (auto _ : state) {
        last.reset();
        last.reset(convert(source.get(), nullptr));
        benchmark::DoNotOptimize(last.get());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
    state.counters["threads"] = 1;
    if (!last)
        state.SkipWithError("no result");
    return last;
}

// The grey row kernels over every row of the picture (one thread), each
// checked against the plain loop's bytes after timing; arg 0 plain, 1
// SSSE3, 2 AVX2, 3 memcpy of the RGB rows (the memory's pace).
void BM_GreyRows(benchmark::State& state)
{
    using bbPlatform::CpuFeature;
    const int kernel = int(state.range(0));
    void (*const kernels[])(const uint8_t*, size_t, uint8_t*) = {bbGrey::FromRGBPlain, bbGrey::FromRGBSsse3,
                                                                  bbGrey::FromRGBAvx2};
    if ((kernel == 1 && !bbPlatform::VectorKernels(CpuFeature::Ssse3)) ||
        (kernel == 2 && !bbPlatform::VectorKernels(CpuFeature::Avx2))) {
        state.SkipWithError("the processor lacks the kernel's feature");
        return;
    }
    const std::vector<uint8_t>& rgb = Rgb();
    const size_t row = size_t(kWidth) * 3;
    std::vector<uint8_t> out(kernel == 3 ? rgb.size() : size_t(kWidth) * kHeight);
    for (auto _ : state) {
        for (unsigned y = 0; y < kHeight; ++y) {
            if (kernel == 3)
                std::memcpy(out.data() + y * row, rgb.data() + y * row, row);
            else
                kernels[kernel](rgb.data() + y * row, kWidth, out.data() + size_t(y) * kWidth);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rgb.size()));
    if (kernel != 3 && out != Grey())
        state.SkipWithError("other bytes than the plain loop's");
}
BENCHMARK(BM_GreyRows)->ArgName("kernel")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_CreatePalette(benchmark::State& state)
{
    const Image last = TimeDither(state, bbTransformations::CreatePalette);
    if (!last)
        return;
    // Colours of the result, averaged over 8 x 8 blocks against the picture's.
    const std::vector<uint8_t> indices = Pixels(*last);
    const kro_palette& p = last->Palette();
    double sum = 0;
    for (unsigned by = 0; by + 8 <= kHeight; by += 8)
        for (unsigned bx = 0; bx + 8 <= kWidth; bx += 8)
            for (int c = 0; c < 3; ++c) {
                int a = 0, b = 0;
                for (unsigned y = by; y < by + 8; ++y)
                    for (unsigned x = bx; x < bx + 8; ++x) {
                        a += p.colors[indices[size_t(y) * kWidth + x]][c];
                        b += Rgb()[(size_t(y) * kWidth + x) * 3 + c];
                    }
                sum += std::abs(a - b) / 64.0;
            }
    const double blockError = sum / (double(kWidth / 8) * (kHeight / 8) * 3);
    state.counters["block_error"] = blockError;
    if (blockError > 6)
        state.SkipWithError("dithered colours stray from the picture");
}
BENCHMARK(BM_CreatePalette)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CreateBW(benchmark::State& state)
{
    const Image last = TimeDither(state, bbTransformations::CreateBW);
    if (!last)
        return;
    // Share of white over 16 x 16 blocks against the grey level.
    const std::vector<uint8_t> bits = Pixels(*last);
    const unsigned bpr = (kWidth + 7) / 8;
    double sum = 0;
    unsigned blocks = 0;
    for (unsigned by = 0; by + 16 <= kHeight; by += 16)
        for (unsigned bx = 0; bx + 16 <= kWidth; bx += 16, ++blocks) {
            double white = 0, grey = 0;
            for (unsigned y = by; y < by + 16; ++y)
                for (unsigned x = bx; x < bx + 16; ++x) {
                    white += (bits[size_t(y) * bpr + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
                    grey += Grey()[size_t(y) * kWidth + x];
                }
            sum += std::abs(white - grey) / 256.0;
        }
    state.counters["block_error"] = sum / blocks;
    if (sum / blocks > 20)
        state.SkipWithError("dither strays from the grey levels");
}
BENCHMARK(BM_CreateBW)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// ImageMagick: Floyd-Steinberg remap of the same picture onto the fixed
// palette (range 0 == 256 colours) or onto black and white (range 0 == 2).
void BM_MagickRemap(benchmark::State& state)
{
    static bool initialised = [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::thread(1);
        return true;
    }();
    (void)initialised;
    const bool bw = state.range(0) == 2;
    RGBQUAD quads[256];
    kro_palette fixed;
    bbConvert::FixedPalette(quads, fixed);
    std::vector<uint8_t> mapBytes;
    if (bw) {
        mapBytes = {0, 0, 0, 255, 255, 255};
    } else {
        for (unsigned i = 0; i < 256; ++i)
            mapBytes.insert(mapBytes.end(), fixed.colors[i], fixed.colors[i] + 3);
    }
    const Magick::Image map(unsigned(mapBytes.size() / 3), 1, "RGB", Magick::CharPixel, mapBytes.data());
    const Magick::Image picture(kWidth, kHeight, "RGB", Magick::CharPixel, Rgb().data());
    Magick::Image result;
    for (auto _ : state) {
        state.PauseTiming();
        result = picture;
        result.modifyImage();
        state.ResumeTiming();
        result.quantizeDitherMethod(Magick::FloydSteinbergDitherMethod);
        result.map(map, true);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
    state.counters["threads"] = 1;
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
    result.write(0, 0, kWidth, kHeight, "RGB", Magick::CharPixel, out.data());
    const double error = MeanError(out, Rgb());
    state.counters["mean_abs_error"] = error;
    if (error > (bw ? 140 : 40))
        state.SkipWithError("remap output strays from the picture");
}
BENCHMARK(BM_MagickRemap)->Arg(256)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
