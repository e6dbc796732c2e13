// Resize, right-angle rotations, flips and the free rotation against
// OpenCV 4.6 and memcpy of the result bytes, measured in the same run.
//
//   BM_Resize/<method>/<down|up>/<parallel>   6000 x 4000 RGB <-> 1500 x 1000, in memory
//   BM_CvResize/<nearest|linear>/<down|up>/<threads>
//   BM_ResizeStoreSource/<method>/<store>/<parallel>
//                                             the photo of picture.h, 6000 x 4000 RGB -> 1500 x 1000
//                                             in memory, the source in memory or in the band store
//   BM_Lz4SourceBands                         LZ4 decompression of that source's 32 bands on N threads
//   BM_ResizeRowsOnly/<store>                 the row reads and writes of the N-thread corner
//                                             reduction, with no pixel arithmetic
//   BM_MemcpyResult/<down|up>                 memcpy of the result's bytes
//   BM_Tiled/<op>                             rotate 90, 180, flip H, flip V of a 6000 x 4000
//                                             RGB store image (the result is in the store)
//   BM_StoreCopy/<op>                         reading the source and filling a store image of
//                                             the result's size with the same bytes, 128-row locks
//   BM_CvTiled/<op>                           cv::rotate / cv::flip of the same picture in memory
//   BM_RotateAny30                            CreateRotated by 30 degrees, in-memory source
//   BM_CvWarp30                               cv::warpAffine INTER_LINEAR, white border, one thread
//
// Every benchmark checks the bytes it produced: resize and rotation results
// against plain per-pixel formulas on sample rows, OpenCV's against its own
// expected size, the copies against their source.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <omp.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "diagnostics/OutputStuff.h"
#include "image/rows.h"
#include "picture.h"

#if defined(BB_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr unsigned kW = 6000, kH = 4000, kSmallW = 1500, kSmallH = 1000, kBand = 128;
// N = min(8, nproc): the eight strips of rtBilinear, on a machine that has them.
const int kParallelThreads = std::min(8, omp_get_num_procs());

struct Release {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};
using Image = std::unique_ptr<BitmapBuffer, Release>;

// Times `make` (a new image per call) over the iterations; the first result
// is checked outside the timing, and one that fails `check` skips the
// benchmark with `failure`.
template <class Make, class Check>
void TimeCheckedOnce(benchmark::State& state, Make&& make, Check&& check, const char* failure)
{
    bool checked = false;
    for (auto _ : state) {
        Image out(make());
        if (!out) {
            state.SkipWithError("no result");
            break;
        }
        if (!checked) {
            state.PauseTiming();
            checked = true;
            if (!check(*out))
                state.SkipWithError(failure);
            state.ResumeTiming();
        }
    }
}

// A photo-like picture: smooth gradients with a little texture (two bits of
// hashed noise), a pure function of the position so results can be checked.
inline uint8_t PictureValue(unsigned x, unsigned y, unsigned c)
{
    uint32_t h = x * 73856093u ^ y * 19349663u ^ c * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return uint8_t((x + c * 700) / 24 + y / 16 + (h & 3));
}

std::vector<uint8_t> Picture(unsigned w, unsigned h)
{
    std::vector<uint8_t> p(size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c)
                p[(size_t(y) * w + x) * 3 + c] = PictureValue(x, y, c);
    return p;
}

// An empty RGB image made the way the library makes its own.
BitmapBuffer* NewRgb(unsigned w, unsigned h, bool inMemory)
{
    void* block = bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer));
    return new (block) BitmapBuffer(w, h, w * 3, RGB, 300, 0, nullptr, inMemory);
}

BitmapBuffer* MakeImage(const std::vector<uint8_t>& pixels, unsigned w, unsigned h, bool inMemory)
{
    BitmapBuffer* image = NewRgb(w, h, inMemory);
    for (unsigned y = 0; y < h; y += kBand) {
        const unsigned n = std::min(kBand, h - y);
        unsigned char* rows = image->Lock(y, n);
        std::memcpy(rows, pixels.data() + size_t(y) * w * 3, size_t(n) * w * 3);
        image->Unlock(rows);
    }
    return image;
}

const std::vector<uint8_t>& Large()
{
    static const std::vector<uint8_t> p = Picture(kW, kH);
    return p;
}
const std::vector<uint8_t>& Small()
{
    static const std::vector<uint8_t> p = Picture(kSmallW, kSmallH);
    return p;
}
const BitmapBuffer& LargeInMemory()
{
    static const Image i(MakeImage(Large(), kW, kH, true));
    return *i;
}
const BitmapBuffer& SmallInMemory()
{
    static const Image i(MakeImage(Small(), kSmallW, kSmallH, true));
    return *i;
}
const BitmapBuffer& LargeInStore()
{
    static const Image i(MakeImage(Large(), kW, kH, false));
    return *i;
}

// ----------------------------------------------------------------- checks

// Plain per-pixel formulas of the three resize methods.
uint8_t ExpectedResized(int method, const std::vector<uint8_t>& s, unsigned sw, unsigned sh, unsigned w,
                        unsigned h, unsigned x, unsigned y, unsigned c)
{
    auto P = [&](unsigned xx, unsigned yy) { return unsigned(s[(size_t(yy) * sw + xx) * 3 + c]); };
    if (method == 0)
        return uint8_t(P(unsigned(uint64_t(x) * sw / w), unsigned(uint64_t(y) * sh / h)));
    if (method == 1) {
        const unsigned k = [&] {
            for (unsigned kk = 0; kk < 8; ++kk)
                if (y < (kk == 7 ? h : (kk + 1) * h / 8))
                    return kk;
            return 7u;
        }();
        const uint64_t i = y - k * h / 8;
        const unsigned sy = unsigned(k * sh / 8 + i * sh / h), fy = unsigned(i * sh % h) * 256 / h;
        const unsigned sx = unsigned(uint64_t(x) * sw / w), fx = unsigned(uint64_t(x) * sw % w) * 256 / w;
        const bool two = sy + 1 < sh, last = sx + 1 >= sw;
        const unsigned p = P(sx, sy), r = last ? p : P(sx + 1, sy), b = two ? P(sx, sy + 1) : p;
        const unsigned br = two && !last ? P(sx + 1, sy + 1) : r;
        const unsigned wbr = fx * fy, wr = 256 * fx - wbr, wb = 256 * fy - wbr;
        return uint8_t((p * (65536 - wr - wb - wbr) + r * wr + b * wb + br * wbr) >> 16);
    }
    auto pos = [](unsigned src, unsigned i, unsigned n) {
        double v = double((long double)(src - 1) * i / (long double)(n - 1));
        return v < 1e-12 ? 0.0 : v > double(src - 1) - 1e-12 ? double(src - 1) : v;
    };
    const double py = pos(sh, y, h), px = pos(sw, x, w);
    const unsigned t = unsigned(std::floor(py)), sx = unsigned(std::floor(px));
    const double fy = py - t, fx = px - sx;
    const bool lastRow = t == sh - 1, lastCol = sx == sw - 1;
    auto hz = [&](unsigned row) {
        return lastCol ? int(P(sx, row)) : int((1 - fx) * P(sx, row) + fx * P(sx + 1, row));
    };
    return uint8_t(lastRow ? hz(t) : int((1 - fy) * hz(t) + fy * hz(t + 1)));
}

bool CheckResized(const BitmapBuffer& out, int method, const std::vector<uint8_t>& s, unsigned sw, unsigned sh)
{
    const unsigned w = out.Width(), h = out.Height();
    for (unsigned y = 0; y < h; y += 97) {
        const unsigned char* row = out.Lock(y, 1);
        bool same = true;
        for (unsigned x = 0; x < w && same; ++x)
            for (unsigned c = 0; c < 3; ++c)
                same = same && row[x * 3 + c] == ExpectedResized(method, s, sw, sh, w, h, x, y, c);
        out.Unlock(row);
        if (!same)
            return false;
    }
    return true;
}

// --------------------------------------------------------------- resize

void BM_Resize(benchmark::State& state)
{
    const int method = int(state.range(0));
    const bool down = state.range(1) == 0;
    const bool parallel = state.range(2) != 0;
    omp_set_num_threads(kParallelThreads);
    const BitmapBuffer& src = down ? LargeInMemory() : SmallInMemory();
    const unsigned w = down ? kSmallW : kW, h = down ? kSmallH : kH;
    TimeCheckedOnce(
        state,
        [&] {
            return bbTransformations::CreateResized(&src, w, h, bbTransformations::resizeType(method), parallel,
                                                    nullptr, true);
        },
        [&](const BitmapBuffer& out) {
            return CheckResized(out, method, down ? Large() : Small(), src.Width(), src.Height());
        },
        "result differs from the per-pixel formula");
    state.counters["threads"] = parallel && method != 0 ? kParallelThreads : 1;
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 3);
}
BENCHMARK(BM_Resize)
    ->ArgNames({"method", "up", "parallel"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The photo of picture.h, 6000 x 4000 RGB, in memory and in the band store,
// reduced to 1500 x 1000 (result in memory) by the two bilinear methods with
// `parallel` true (N threads) and false. The floor of a store-mode source is
// BM_Lz4SourceBands (its 32 bands decompressed on the same N threads) plus
// the same resize from the in-memory source.
const std::vector<uint8_t>& Photo()
{
    static const std::vector<uint8_t> p = bbBench::Picture(kW, kH);
    return p;
}
const BitmapBuffer& PhotoImage(bool store)
{
    static const Image inStore(MakeImage(Photo(), kW, kH, false));
    static const Image inMemory(MakeImage(Photo(), kW, kH, true));
    return store ? *inStore : *inMemory;
}

void BM_ResizeStoreSource(benchmark::State& state)
{
    const int method = int(state.range(0));
    const bool store = state.range(1) != 0;
    const bool parallel = state.range(2) != 0;
    omp_set_num_threads(kParallelThreads);
    const BitmapBuffer& src = PhotoImage(store);
    const bbImage::SourceBandCounts before = bbImage::SourceBandCountsForTests();
    TimeCheckedOnce(
        state,
        [&] {
            return bbTransformations::CreateResized(&src, kSmallW, kSmallH, bbTransformations::resizeType(method),
                                                    parallel, nullptr, true);
        },
        [&](const BitmapBuffer& out) { return CheckResized(out, method, Photo(), kW, kH); },
        "result differs from the per-pixel formula");
    // Per call: bands decompressed (32 when each is read once) and waits
    // of a worker for a band another was decompressing.
    const bbImage::SourceBandCounts after = bbImage::SourceBandCountsForTests();
    const double calls = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["bands_read"] = double(after.read - before.read) / calls;
    state.counters["waits"] = double(after.waits - before.waits) / calls;
    state.counters["threads"] = parallel ? kParallelThreads : 1;
    state.SetBytesProcessed(int64_t(state.iterations()) * kSmallW * kSmallH * 3);
}
BENCHMARK(BM_ResizeStoreSource)
    ->ArgNames({"method", "store", "parallel"})
    ->ArgsProduct({{1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The photo's 32 bands of 128 rows packed with the store's LZ4 call, then
// decompressed spread over N threads (four bands each on eight), each
// thread into its own band buffer: what reading every band of the
// store-mode source once costs at least.
void BM_Lz4SourceBands(benchmark::State& state)
{
    const size_t bandBytes = size_t(kBand) * kW * 3;
    const unsigned bands = (kH + kBand - 1) / kBand;
    std::vector<std::vector<char>> packed(bands);
    std::vector<int> sizes(bands);
    for (unsigned b = 0; b < bands; ++b) {
        const size_t n = size_t(std::min(kBand, kH - b * kBand)) * kW * 3;
        packed[b].resize(size_t(LZ4_compressBound(int(n))));
        sizes[b] = LZ4_compress_default(reinterpret_cast<const char*>(Photo().data()) + b * bandBytes,
                                        packed[b].data(), int(n), int(packed[b].size()));
    }
    std::vector<std::vector<char>> out(static_cast<size_t>(kParallelThreads), std::vector<char>(bandBytes));
    bool ok = true;
    for (auto _ : state) {
        int failed = 0;
#pragma omp parallel for schedule(static) num_threads(kParallelThreads) reduction(+ : failed)
        for (int b = 0; b < int(bands); ++b) {
            const int n = int(std::min(kBand, kH - unsigned(b) * kBand)) * int(kW) * 3;
            char* to = out[size_t(omp_get_thread_num())].data();
            failed += LZ4_decompress_safe(packed[size_t(b)].data(), to, sizes[size_t(b)], n) != n;
            benchmark::DoNotOptimize(to);
        }
        ok = ok && failed == 0;
    }
    // The last band a thread unpacked is the photo's.
    const int b = int(bands) - 1;
    const size_t n = size_t(kH - unsigned(b) * kBand) * kW * 3;
    ok = ok && LZ4_decompress_safe(packed[size_t(b)].data(), out[0].data(), sizes[size_t(b)], int(n)) == int(n) &&
         std::memcmp(out[0].data(), Photo().data() + size_t(b) * bandBytes, n) == 0;
    if (!ok)
        state.SkipWithError("a band did not unpack to the photo's rows");
    state.counters["threads"] = kParallelThreads;
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}
BENCHMARK(BM_Lz4SourceBands)->Unit(benchmark::kMillisecond)->UseRealTime();

// The corner reduction's row access on N threads with no pixel arithmetic:
// per worker a row reader and a row writer, runs of result rows as the
// driver takes them, rows t and t + 1 read for every result row and one
// byte of each copied. What this costs bounds the resize from below.
void BM_ResizeRowsOnly(benchmark::State& state)
{
    const bool store = state.range(0) != 0;
    const BitmapBuffer& src = PhotoImage(store);
    constexpr unsigned kRun = 14;  // result rows of 4,500 bytes in 64 KiB
    constexpr int kRuns = int((kSmallH + kRun - 1) / kRun);
    bool ok = true;
    for (auto _ : state) {
        Image out(NewRgb(kSmallW, kSmallH, true));
        bbImage::SourceRows in(src, unsigned(kParallelThreads));
        bbImage::ResultRows result(*out, unsigned(kParallelThreads));
        int failed = 0;
#pragma omp parallel num_threads(kParallelThreads) reduction(+ : failed)
        {
            bbImage::RowReader reader(in);
            bbImage::RowWriter writer(result);
#pragma omp for schedule(static)
            for (int r = 0; r < kRuns; ++r) {
                const unsigned y0 = unsigned(r) * kRun, n = std::min(kRun, kSmallH - y0);
                uint8_t* rows = writer.RowsForOverwrite(y0, n);
                for (unsigned i = 0; rows && i < n; ++i) {
                    const unsigned t = unsigned(uint64_t(kH - 1) * (y0 + i) / (kSmallH - 1));
                    const uint8_t* pair = reader.Rows(t, t + 1 < kH ? 2 : 1);
                    if (!pair) {
                        rows = nullptr;
                        break;
                    }
                    std::memset(rows + size_t(i) * kSmallW * 3, pair[0], kSmallW * 3);
                }
                failed += !rows || !writer.Commit();
            }
        }
        ok = ok && result.Finish() && failed == 0;
        // Result row y is filled with the first byte of source row t(y).
        const unsigned char* last = out->Lock(kSmallH - 1, 1);
        ok = ok && last && *last == Photo()[size_t(kH - 1) * kW * 3];
        if (last)
            out->Unlock(last);
    }
    if (!ok)
        state.SkipWithError("a row read or write failed or gave other bytes");
    state.counters["threads"] = kParallelThreads;
    state.SetBytesProcessed(int64_t(state.iterations()) * kSmallW * kSmallH * 3);
}
BENCHMARK(BM_ResizeRowsOnly)->ArgName("store")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyResult(benchmark::State& state)
{
    const bool down = state.range(0) == 0;
    const size_t bytes = size_t(down ? kSmallW * kSmallH : kW * kH) * 3;
    std::vector<uint8_t> a(bytes, 1), b(bytes, 0);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    if (b[bytes - 1] != 1)
        state.SkipWithError("memcpy did not copy");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyResult)->ArgName("up")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

#if defined(BB_HAVE_OPENCV)
void BM_CvResize(benchmark::State& state)
{
    const int interpolation = state.range(0) == 0 ? cv::INTER_NEAREST : cv::INTER_LINEAR;
    const bool down = state.range(1) == 0;
    const int threads = int(state.range(2));
    cv::setNumThreads(threads);
    const std::vector<uint8_t>& p = down ? Large() : Small();
    const cv::Mat src(down ? kH : kSmallH, down ? kW : kSmallW, CV_8UC3, const_cast<uint8_t*>(p.data()));
    const cv::Size size(down ? kSmallW : kW, down ? kSmallH : kH);
    cv::Mat dst;
    for (auto _ : state) {
        cv::resize(src, dst, size, 0, 0, interpolation);
        benchmark::DoNotOptimize(dst.data);
    }
    if (dst.cols != size.width || dst.rows != size.height)
        state.SkipWithError("cv::resize gave another size");
    state.counters["threads"] = threads;
    state.SetBytesProcessed(int64_t(state.iterations()) * size.width * size.height * 3);
}
BENCHMARK(BM_CvResize)
    ->ArgNames({"linear", "up", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, kParallelThreads}})
    ->Unit(benchmark::kMillisecond);
#endif

// ------------------------------------------------------ tiled copies

// 0 rotate 90, 1 rotate 180, 2 flip H, 3 flip V
BitmapBuffer* Tiled(int op, const BitmapBuffer* src)
{
    switch (op) {
    case 0: return bbTransformations::CreateRotated(src, 90, nullptr);
    case 1: return bbTransformations::CreateRotated(src, 180, nullptr);
    case 2: return bbTransformations::CreateFlipH(src, nullptr);
    default: return bbTransformations::CreateFlipV(src, nullptr);
    }
}

// The source pixel of result pixel (x, y).
void TiledSource(int op, unsigned x, unsigned y, unsigned& sx, unsigned& sy)
{
    switch (op) {
    case 0: sx = y, sy = kH - 1 - x; return;
    case 1: sx = kW - 1 - x, sy = kH - 1 - y; return;
    case 2: sx = kW - 1 - x, sy = y; return;
    default: sx = x, sy = kH - 1 - y; return;
    }
}

void BM_Tiled(benchmark::State& state)
{
    const int op = int(state.range(0));
    omp_set_num_threads(omp_get_num_procs());
    const BitmapBuffer& src = LargeInStore();   // made before the first timed iteration
    TimeCheckedOnce(
        state, [&] { return Tiled(op, &src); },
        [op](BitmapBuffer& out) {
            for (unsigned y = 0; y < out.Height(); y += 293) {
                unsigned char* row = out.Lock(y, 1);
                bool same = true;
                for (unsigned x = 0; x < out.Width() && same; ++x) {
                    unsigned sx, sy;
                    TiledSource(op, x, y, sx, sy);
                    same = row[x * 3 + 1] == PictureValue(sx, sy, 1);
                }
                out.Unlock(row);
                if (!same)
                    return false;
            }
            return true;
        },
        "result differs from the mapping");
    state.counters["threads"] = std::min(omp_get_num_procs(), 4);   // the copy uses at most four
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}
BENCHMARK(BM_Tiled)->ArgName("op")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);

// What any store-to-store transformation must at least do: read the source
// and write a store image of the result's size, in 128-row locks.
void BM_StoreCopy(benchmark::State& state)
{
    const bool quarter = state.range(0) == 0;
    const BitmapBuffer& src = LargeInStore();
    const unsigned w = quarter ? kH : kW, h = quarter ? kW : kH;
    const size_t bpr = size_t(w) * 3;
    for (auto _ : state) {
        Image out(NewRgb(w, h, false));
        // The source's bytes, in order, poured into the result's rows.
        size_t pending = 0;
        unsigned outY = 0;
        std::vector<uint8_t> carry;
        for (unsigned y = 0; y < kH; y += kBand) {
            const unsigned n = std::min(kBand, kH - y);
            const unsigned char* rows = src.Lock(y, n);
            carry.insert(carry.end(), rows, rows + size_t(n) * kW * 3);
            src.Unlock(rows);
            while (carry.size() - pending >= size_t(kBand) * bpr || (y + n == kH && carry.size() > pending)) {
                const unsigned m = std::min<unsigned>(kBand, h - outY);
                unsigned char* dst = out->Lock(outY, m);
                std::memcpy(dst, carry.data() + pending, size_t(m) * bpr);
                out->Unlock(dst);
                pending += size_t(m) * bpr;
                outY += m;
            }
            carry.erase(carry.begin(), carry.begin() + long(pending));
            pending = 0;
        }
        if (outY != h)
            state.SkipWithError("copy did not fill the result");
        const unsigned char* last = out->Lock(h - 1, 1);
        if (last[bpr - 1] != PictureValue(kW - 1, kH - 1, 2))
            state.SkipWithError("copy gave other bytes");
        out->Unlock(last);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}
BENCHMARK(BM_StoreCopy)->ArgName("quarter")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(3);

#if defined(BB_HAVE_OPENCV)
void BM_CvTiled(benchmark::State& state)
{
    const int op = int(state.range(0));
    cv::setNumThreads(omp_get_num_procs());
    const cv::Mat src(kH, kW, CV_8UC3, const_cast<uint8_t*>(Large().data()));
    cv::Mat dst;
    for (auto _ : state) {
        switch (op) {
        case 0: cv::rotate(src, dst, cv::ROTATE_90_CLOCKWISE); break;
        case 1: cv::rotate(src, dst, cv::ROTATE_180); break;
        case 2: cv::flip(src, dst, 1); break;
        default: cv::flip(src, dst, 0); break;
        }
        benchmark::DoNotOptimize(dst.data);
    }
    unsigned sx, sy;
    TiledSource(op, 5, 7, sx, sy);
    if (dst.at<cv::Vec3b>(7, 5)[1] != PictureValue(sx, sy, 1))
        state.SkipWithError("OpenCV gave another mapping");
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}
BENCHMARK(BM_CvTiled)->ArgName("op")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
#endif

// ------------------------------------------------------ free rotation

constexpr double kAngle = 30;

// The rotation's formula for one byte of result pixel (j, i).
uint8_t ExpectedTurned(unsigned j, unsigned i, unsigned c)
{
    const double th = kAngle * 3.141592653589793 / 180, co = std::cos(th), si = std::sin(th);
    const double dx = double(int(j) - int(kW / 2)), dy = double(int(i) - int(kH / 2));
    const double sx = int(kW / 2) + co * dx + si * dy, sy = int(kH / 2) + co * dy - si * dx;
    const int t = int(std::floor(sx)), u = int(std::floor(sy));
    const double fx = sx - t, fy = sy - u;
    auto P = [&](int x, int y) -> double {
        return x < 0 || y < 0 || x >= int(kW) || y >= int(kH) ? 255 : PictureValue(unsigned(x), unsigned(y), c);
    };
    return uint8_t(int((1 - fx) * (1 - fy) * P(t, u) + fx * (1 - fy) * P(t + 1, u) + (1 - fx) * fy * P(t, u + 1) +
                       fx * fy * P(t + 1, u + 1) + 0.5));
}

void BM_RotateAny30(benchmark::State& state)
{
    const BitmapBuffer& src = LargeInMemory();
    TimeCheckedOnce(
        state, [&] { return bbTransformations::CreateRotated(&src, kAngle, nullptr); },
        [](BitmapBuffer& out) {
            for (unsigned i = 0; i < kH; i += 331) {
                unsigned char* row = out.Lock(i, 1);
                bool same = true;
                for (unsigned j = 0; j < kW && same; ++j)
                    same = row[j * 3] == ExpectedTurned(j, i, 0);
                out.Unlock(row);
                if (!same)
                    return false;
            }
            return true;
        },
        "result differs from the formula");
    state.counters["threads"] = 1;
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}
BENCHMARK(BM_RotateAny30)->Unit(benchmark::kMillisecond)->Iterations(3);

#if defined(BB_HAVE_OPENCV)
void BM_CvWarp30(benchmark::State& state)
{
    cv::setNumThreads(1);
    const cv::Mat src(kH, kW, CV_8UC3, const_cast<uint8_t*>(Large().data()));
    // The same turn about the same centre: result (j, i) samples source
    // (cx + c dx + s dy, cy + c dy - s dx).
    const double th = kAngle * 3.141592653589793 / 180, co = std::cos(th), si = std::sin(th);
    const double cx = kW / 2, cy = kH / 2;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << co, si, cx - co * cx - si * cy, -si, co, cy + si * cx - co * cy);
    cv::Mat dst;
    for (auto _ : state) {
        cv::warpAffine(src, dst, m, src.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                       cv::Scalar(255, 255, 255));
        benchmark::DoNotOptimize(dst.data);
    }
    // Centre pixel: the source's own, within OpenCV's 5-bit weights.
    if (std::abs(int(dst.at<cv::Vec3b>(kH / 2, kW / 2)[0]) - int(PictureValue(kW / 2, kH / 2, 0))) > 1 ||
        dst.at<cv::Vec3b>(0, 0)[0] != 255)
        state.SkipWithError("warpAffine gave another picture");
    state.counters["threads"] = 1;
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}
BENCHMARK(BM_CvWarp30)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv)
{
    // The pictures and source images are made once, before any timing.
    Large();
    Small();
    LargeInMemory();
    SmallInMemory();
    LargeInStore();
    PhotoImage(false);
    PhotoImage(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
