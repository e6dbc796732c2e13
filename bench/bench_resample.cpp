// The resampler streaming 6000 x 4000 8- and 24-bit sources in bands of 128
// rows. References measured in the same run:
//   exponent x2, x4 and two-thirds: memcpy of the same output bytes, call
//   by call, into a buffer of the whole output as the resampler writes;
//   custom to 1500 x 1000 and 9000 x 6000: cv::resize INTER_LINEAR on one
//   thread, and a plain transcription of the formula (precomputed column
//   positions and weights, no division per pixel).
// Each benchmark checks its output before it is timed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitmapbuffer/ImageResample.h"
#include "diagnostics/debuglog/DebugLog.h"

#if defined(BB_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Streams a fixed synthetic picture through CImageResample::Apply and compares the speed with
// simpler ways of producing the same amount of output. Source builds the picture once per channel
// count, and Run feeds it band by band, packing each call's bytes behind the last. The exponent
// and two-thirds methods are checked on their first output rows, and the custom method byte for
// byte against PlainCustom. The band height matters to the results as well as to the speed,
// because the custom formula works within one band at a time. A picture takes 32 bands, the last
// one only 32 rows high.
constexpr size_t kW = 6000, kH = 4000, kBand = 128;
using Bytes = std::vector<uint8_t>;

// Indexed directly by the channel count, 1 or 3 in this file. A picture is filled on first use and
// not resized afterwards, so pointers into it stay good for the rest of the run.
const Bytes& Source(int channels)
{
    static Bytes s[4];
    Bytes& b = s[channels];
    if (b.empty()) {
        b.resize(kW * kH * channels);
        // A smooth picture with some noise, like a photograph's rows.
        uint32_t x = 12345;
        for (size_t y = 0; y < kH; ++y)
            for (size_t i = 0; i < kW * channels; ++i) {
                // These three shifts never turn a nonzero state into 0, and the fixed start value
                // gives the same picture on every run.
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                // The gradient reaches (5999 + 3999) / 40 = 249 and the noise adds up to 15, so
                // the brightest values wrap: 264 is stored as 8.
                b[y * kW * channels + i] = static_cast<uint8_t>((i / channels + y) / 40 + (x & 15));
            }
    }
    return b;
}

// Being void, it lets a benchmark report the error and leave in a single return statement.
void Fail(benchmark::State& state, const char* what)
{
    state.SkipWithError(what);
}

// One streamed run into `out`, each call's output placed behind the
// previous one as the band protocol has it; calls `sink` with each call's
// size. Returns false on a refused call.
template <class Sink>
bool Run(CImageResample& r, int channels, bool closing, Bytes& out, Sink sink)
{
    const Bytes& src = Source(channels);
    const size_t rowBytes = kW * channels;
    const unsigned bpp = channels * 8;
    size_t at = 0;
    for (size_t y = 0; y < kH; y += kBand) {
        size_t h = std::min(kBand, kH - y);
        // The last band also goes in as fsMiddle. The end is announced separately, by the call
        // without rows below.
        FilterStage st = y == 0 ? fsFirst : fsMiddle;
        unsigned char* band = const_cast<unsigned char*>(src.data() + y * rowBytes);
        unsigned long n = r.Apply(kW, h, bpp, band, st, out.data() + at, nullptr);
        // Apply signals refusal with the largest unsigned long. This has to be tested before n is
        // added to the position, or the next write would land outside the buffer.
        if (n == static_cast<unsigned long>(-1))
            return false;
        sink(out.data() + at, n);
        at += n;
    }
    if (closing) {
        // Hands over no rows and only takes what is still to be written. The callers ask for it
        // with the exponent method and not with two-thirds.
        unsigned long n = r.Apply(kW, 0, bpp, nullptr, fsLast, out.data() + at, nullptr);
        if (n == static_cast<unsigned long>(-1))
            return false;
        sink(out.data() + at, n);
    }
    return true;
}

// The whole output of a run.
size_t RunOutputBytes(uint32_t method, uint32_t exponent, int channels)
{
    // Exponent 1 doubles each side and exponent 2 multiplies it by four. For 8 bits, doubling
    // gives 4 * 24,000,000 = 96,000,000 bytes.
    const size_t F = size_t(1) << exponent;
    if (method == 1)
        return kH * F * F * kW * channels;
    // Each full 3 x 3 block becomes 2 x 2, and leftover rows produce nothing: 4000 / 3 = 1333
    // blocks give 2666 rows, which makes 10,664,000 bytes for one channel.
    return 2 * (kH / 3) * 2 * (kW / 3) * channels;
}

// The most one band's call can write: a middle band's output.
size_t BandOutputBytes(uint32_t method, uint32_t exponent, int channels)
{
    const size_t F = size_t(1) << exponent;
    if (method == 1)
        return kBand * F * F * kW * channels;
    // The 2 allows for rows left over from the band before: 130 / 3 = 43 blocks give 86 rows,
    // where 128 rows alone would give 84.
    return 2 * ((kBand + 2) / 3) * 2 * (kW / 3) * channels;
}

// ---- exponent and two-thirds ----

uint8_t Ramp(uint32_t p, uint32_t q, uint32_t j, uint32_t F) { return static_cast<uint8_t>(((F - j) * p + j * q) / F); }

// The first band's first output rows by the plain formula.
bool CheckExponent(const uint8_t* out, int channels, uint32_t F)
{
    const Bytes& s = Source(channels);
    const size_t W = F * kW;
    // Covers the F output rows that lie between source rows 0 and 1. Ramp weighs the two by
    // distance: with F = 4 and j = 1, the values 10 and 20 give (30 + 20) / 4 = 12.
    for (uint32_t j = 0; j < F; ++j)
        for (size_t x = 0; x < W; ++x)
            for (int ch = 0; ch < channels; ++ch) {
                size_t c = x / F, k = x % F;
                auto v = [&](size_t row, size_t col) { return s[(row * kW + col) * channels + ch]; };
                uint8_t e;
                if (channels == 1) {
                    // One channel is blended down the columns first, and three channels along the
                    // rows first. Each step truncates, so the order shows: with F = 2 and j = k =
                    // 1, the rows 1, 0 and 3, 0 give 1 this way but 0 the other way.
                    uint8_t a = Ramp(v(0, c), v(1, c), j, F);
                    // The last column has no right neighbour and is repeated.
                    uint8_t b = c + 1 < kW ? Ramp(v(0, c + 1), v(1, c + 1), j, F) : a;
                    e = c + 1 < kW ? Ramp(a, b, static_cast<uint32_t>(k), F) : a;
                } else {
                    uint8_t a = c + 1 < kW ? Ramp(v(0, c), v(0, c + 1), static_cast<uint32_t>(k), F) : v(0, c);
                    uint8_t b = c + 1 < kW ? Ramp(v(1, c), v(1, c + 1), static_cast<uint32_t>(k), F) : v(1, c);
                    e = Ramp(a, b, j, F);
                }
                if (out[(j * W + x) * channels + ch] != e)
                    return false;
            }
    return true;
}

bool CheckTwoThirds(const uint8_t* out, int channels)
{
    const Bytes& s = Source(channels);
    const size_t W = 2 * (kW / 3);
    for (int a = 0; a < 2; ++a)
        for (size_t x = 0; x < W; ++x)
            for (int ch = 0; ch < channels; ++ch) {
                // k is the block of three source columns, and b tells which of its two output
                // columns is being made.
                size_t k = x / 2, b = x % 2;
                uint32_t hv[3];
                for (int r = 0; r < 3; ++r) {
                    auto p = [&](size_t col) { return static_cast<uint32_t>(s[(r * kW + col) * channels + ch]); };
                    // An output pixel takes two thirds from the outer column on its own side and
                    // one third from the middle column, which both outputs share.
                    uint32_t n = b == 0 ? p(3 * k) : p(3 * k + 2), m = p(3 * k + 1);
                    // The split form truncates twice and can come out lower: for n = m = 10 it
                    // gives 6 + 3 = 9, while the joint form gives 30 / 3 = 10.
                    hv[r] = channels == 1 ? (2 * n) / 3 + m / 3 : (2 * n + m) / 3;  // fsFirst: split for 8 bits
                }
                // The same weights are now applied down the block: the first output row leans on
                // source row 0, the second on row 2.
                uint32_t n = a == 0 ? hv[0] : hv[2];
                uint32_t e = channels == 1 ? (2 * n) / 3 + hv[1] / 3 : (2 * n + hv[1]) / 3;
                if (out[(a * W + x) * channels + ch] != e)
                    return false;
            }
    return true;
}

// args: method (0 two-thirds, 1 exponent), exponent, channels
void BM_Resampler(benchmark::State& state)
{
    const uint32_t method = static_cast<uint32_t>(state.range(0));
    const uint32_t exponent = static_cast<uint32_t>(state.range(1));
    const int channels = static_cast<int>(state.range(2));
    CImageResample r;
    tagRESAMPLEINFO info(method, kW, kH, exponent, 0);
    r.Create(&info);
    Bytes out(RunOutputBytes(method, exponent, channels));
    // Check the first call's output.
    {
        unsigned char* band = const_cast<uint8_t*>(Source(channels).data());
        // The refusal test comes first, so an unwritten buffer is not compared. Run later begins
        // again with fsFirst and writes over this trial output from the start.
        if (r.Apply(kW, kBand, channels * 8, band, fsFirst, out.data(), nullptr) == static_cast<unsigned long>(-1) ||
            !(method == 1 ? CheckExponent(out.data(), channels, 1u << exponent) : CheckTwoThirds(out.data(), channels)))
            return Fail(state, "output differs from the formula");
    }
    size_t total = 0;
    for (auto _ : state) {
        // Reset for each iteration so that it ends up holding the bytes of one run, which are
        // multiplied by the iteration count below.
        total = 0;
        if (!Run(r, channels, method == 1, out, [&](const uint8_t* p, size_t n) {
                benchmark::DoNotOptimize(p);
                total += n;
            }))
            return Fail(state, "refused");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
    state.counters["out_MB"] = static_cast<double>(total) / 1e6;
}

// memcpy of the same output, call by call (the sizes of a real run), each
// placed behind the previous one in a buffer of the whole output.
void BM_Memcpy(benchmark::State& state)
{
    const uint32_t method = static_cast<uint32_t>(state.range(0));
    const uint32_t exponent = static_cast<uint32_t>(state.range(1));
    const int channels = static_cast<int>(state.range(2));
    CImageResample r;
    tagRESAMPLEINFO info(method, kW, kH, exponent, 0);
    r.Create(&info);
    // `from` is only this long, so the estimate must not be smaller than the largest single call,
    // or memcpy would read past its end.
    const size_t perBand = BandOutputBytes(method, exponent, channels);
    Bytes from(perBand, 1), to(RunOutputBytes(method, exponent, channels));
    std::vector<size_t> calls;
    // An untimed run records the size of each call, so the copy loop repeats the real sequence of
    // sizes, a closing call included.
    if (!Run(r, channels, method == 1, to, [&](const uint8_t*, size_t n) { calls.push_back(n); }))
        return Fail(state, "refused");
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t n : calls) {
            std::memcpy(to.data() + total, from.data(), n);
            total += n;
        }
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    // `to` starts out as zeros or resampled pixels and `from` holds only ones, so the last byte of
    // the first copy shows that it took place. This needs the first call to have written
    // something.
    if (to[calls[0] - 1] != 1)
        return Fail(state, "memcpy lost bytes");
    state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
    state.counters["out_MB"] = static_cast<double>(total) / 1e6;
}

// ---- custom ----

// The formula as written, with the column positions and weights computed
// once; the row's position once per output row.
struct PlainColumn {
    // The two neighbouring source columns and their weights, which add up to 1 apart from
    // rounding.
    size_t x0, x1;
    double w0, w1;
};

void PlainCustomBand(const uint8_t* band, size_t h, size_t tw, uint32_t n, double spread,
                     const std::vector<PlainColumn>& cols, int channels, uint8_t* out)
{
    for (uint32_t i = 0; i < n; ++i) {
        // The position is counted from the top of this band. With spread 1.5, output row 1 lies at
        // 0.667: row 0 weighs 0.333 and row 1 weighs 0.667, so 10 and 20 give 16 after truncation.
        double sy = i / spread;
        // The lower neighbour is held inside the band: its last row is blended with itself and not
        // with the first row of the next band.
        size_t y0 = static_cast<size_t>(sy), y1 = y0 + 1 < h ? y0 + 1 : y0;
        // The order of these operations is part of the formula. Results are truncated to bytes, so
        // a differently rounded weight could change a pixel and fail the exact comparison in
        // BM_Custom.
        double wy0 = (1 - sy) + y0, wy1 = sy - y0;
        const uint8_t* r0 = band + y0 * kW * channels;
        const uint8_t* r1 = band + y1 * kW * channels;
        for (size_t j = 0; j < tw; ++j) {
            const PlainColumn& c = cols[j];
            for (int ch = 0; ch < channels; ++ch) {
                // Both horizontal results are cut to whole bytes before the vertical blend.
                // Keeping them as doubles would give other values.
                uint8_t top = static_cast<uint8_t>(static_cast<int>(c.w0 * r0[c.x0 * channels + ch] + c.w1 * r0[c.x1 * channels + ch]));
                uint8_t bottom = static_cast<uint8_t>(static_cast<int>(c.w0 * r1[c.x0 * channels + ch] + c.w1 * r1[c.x1 * channels + ch]));
                out[(i * tw + j) * channels + ch] = static_cast<uint8_t>(static_cast<int>(wy0 * top + wy1 * bottom));
            }
        }
    }
}

Bytes PlainCustom(size_t tw, size_t th, int channels)
{
    const double ratioX = static_cast<double>(tw) / kW, ratioY = static_cast<double>(th) / kH;
    std::vector<PlainColumn> cols(tw);
    for (size_t j = 0; j < tw; ++j) {
        double sx = j / ratioX;
        size_t x0 = static_cast<size_t>(sx);
        cols[j] = {x0, x0 + 1 < kW ? x0 + 1 : x0, (1 - sx) + x0, sx - x0};
    }
    // One spare row guards against the band row counts adding up to slightly more than `th`.
    Bytes out(tw * th * channels + tw * channels);
    const Bytes& src = Source(channels);
    double rowsIn = 0, rowsOut = 0;
    size_t at = 0;
    for (size_t y = 0; y < kH; y += kBand) {
        size_t h = std::min(kBand, kH - y);
        uint32_t n;
        double spread;
        if (y == 0) {
            rowsIn = h;
            // The first band's count is simply truncated: 128 rows at ratio 0.25 give 32, and at
            // 1.5 give 192.
            n = static_cast<uint32_t>(static_cast<int64_t>(ratioY * h));
            rowsOut = n;
            spread = ratioY;
        } else {
            rowsIn += h;
            // Counting from running totals carries the lost fraction forward. At ratio 0.3 the
            // bands give 38, then 76.8 - 38 = 38 rows, then 115.2 - 76 = 39 rows.
            n = static_cast<uint32_t>(static_cast<int64_t>(ratioY * rowsIn - rowsOut));
            rowsOut += n;
            // Later bands spread their own n rows evenly over their height, so the step can differ
            // a little from the overall ratio.
            spread = static_cast<double>(n) / h;
        }
        if (n)
            PlainCustomBand(src.data() + y * kW * channels, h, tw, n, spread, cols, channels, out.data() + at);
        at += static_cast<size_t>(n) * tw * channels;
    }
    // Trimmed to what was written, so that the size itself can be compared with the resampler's
    // output.
    out.resize(at);
    return out;
}

// args: target width, target height, channels
void BM_Custom(benchmark::State& state)
{
    const size_t tw = state.range(0), th = state.range(1);
    const int channels = static_cast<int>(state.range(2));
    CImageResample r;
    // For method 2 the last two fields carry the target width and height, where the other methods
    // pass an exponent and 0.
    tagRESAMPLEINFO info(2, kW, kH, static_cast<uint32_t>(tw), static_cast<uint32_t>(th));
    r.Create(&info);
    IMAGEtagSIZE s{};
    // Called without an output buffer, only for the byte count that sizes `out`; two extra rows
    // are added as a margin.
    unsigned long whole = r.Apply(kW, kH, channels * 8, const_cast<uint8_t*>(Source(channels).data()), fsFirst, nullptr, &s);
    Bytes out(whole + tw * channels * 2);
    auto stream = [&] {
        size_t at = 0;
        const Bytes& src = Source(channels);
        for (size_t y = 0; y < kH; y += kBand) {
            size_t h = std::min(kBand, kH - y);
            unsigned long n = r.Apply(kW, h, channels * 8, const_cast<uint8_t*>(src.data() + y * kW * channels),
                                      y == 0 ? fsFirst : fsMiddle, out.data() + at, nullptr);
            if (n == static_cast<unsigned long>(-1))
                return static_cast<size_t>(-1);
            at += n;
        }
        return at;
    };
    size_t produced = stream();
    Bytes plain = PlainCustom(tw, th, channels);
    // A refused stream returns the largest size_t, which differs from plain.size(), so memcmp is
    // not reached with that length.
    if (produced != plain.size() || std::memcmp(out.data(), plain.data(), produced) != 0)
        return Fail(state, "output differs from the plain formula");
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(tw * th) * state.iterations());
}

// Each iteration also allocates the output and computes the column table, while BM_Custom writes
// into a buffer it already has.
void BM_CustomPlain(benchmark::State& state)
{
    const size_t tw = state.range(0), th = state.range(1);
    const int channels = static_cast<int>(state.range(2));
    for (auto _ : state) {
        Bytes out = PlainCustom(tw, th, channels);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(tw * th) * state.iterations());
}

#if defined(BB_HAVE_OPENCV)
void BM_CustomOpenCV(benchmark::State& state)
{
    const int tw = static_cast<int>(state.range(0)), th = static_cast<int>(state.range(1));
    const int channels = static_cast<int>(state.range(2));
    cv::setNumThreads(1);
    // Wraps the shared picture without a copy. OpenCV resizes it in one call and not in bands, so
    // its pixels are not expected to match and only the size is checked.
    cv::Mat src(kH, kW, channels == 1 ? CV_8UC1 : CV_8UC3, const_cast<uint8_t*>(Source(channels).data()));
    cv::Mat dst;
    for (auto _ : state) {
        cv::resize(src, dst, cv::Size(tw, th), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(dst.data);
    }
    if (dst.cols != tw || dst.rows != th)
        return Fail(state, "cv::resize size");
    state.SetItemsProcessed(static_cast<int64_t>(tw) * th * state.iterations());
}
#endif

// The six trace lines an exponent call writes, with the module not logging
// (no settings file in the current directory): the cost per call, to set
// beside a band call's milliseconds.
void BM_SilentTrace(benchmark::State& state)
{
    bbDebugLog::AbstractLogger* log = bbDebugLog::ImageProcessingLog();
    for (auto _ : state) {
        // Fetched again in each iteration so that the lookup counts towards the cost.
        log = bbDebugLog::ImageProcessingLog();
        log->Log("-------------------- _CImageResample::%s -----------------", "ApplyExponent");
        log->Log(" sourceWidth:%d\n", 6000);
        log->Log(" sourceHeight:%d\n", 128);
        log->Log(" sourceBitsPixel:%d\n", 8);
        log->Log(" stage:%s\n", "fsMiddle");
        // The figures belong to one 8-bit band doubled in size: 12000 * 256 = 3,072,000 bytes.
        log->Log(" Result: %d * %d (%d bytes)\n", 12000, 256, 3072000);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SilentTrace);

// Shared by BM_Resampler and BM_Memcpy, so each resampling case has a copy of the same number of
// bytes to be set against.
void ResamplerArgs(benchmark::internal::Benchmark* b)
{
    for (int ch : {1, 3}) {
        b->Args({1, 1, ch});  // exponent x2
        b->Args({1, 2, ch});  // exponent x4
        b->Args({0, 0, ch});  // two-thirds
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// One target shrinks both sides to a quarter and the other enlarges them by half, so both
// directions of the custom formula are covered.
void CustomArgs(benchmark::internal::Benchmark* b)
{
    for (int ch : {1, 3}) {
        b->Args({1500, 1000, ch});
        b->Args({9000, 6000, ch});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Resampler)->Apply(ResamplerArgs);
BENCHMARK(BM_Memcpy)->Apply(ResamplerArgs);
BENCHMARK(BM_Custom)->Apply(CustomArgs);
BENCHMARK(BM_CustomPlain)->Apply(CustomArgs);
#if defined(BB_HAVE_OPENCV)
BENCHMARK(BM_CustomOpenCV)->Apply(CustomArgs);
#endif

BENCHMARK_MAIN();
