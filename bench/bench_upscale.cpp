// Speed and memory of the quality up-scaling.
//
//   BM_UpScale/<gray|rgb>/<plain|edge>  1000 x 1000 -> 4000 x 4000 in memory,
//                                       one thread (the method has no
//                                       parallel loop); output MP/s.
//   BM_OpenCVCubic/<gray|rgb>           cv::resize INTER_CUBIC, same sizes,
//                                       cv::setNumThreads(1): the reference.
//   BM_StorePeakRss/<height>            5000 x height Gray -> 20000 x 4 height,
//                                       both in store mode, in a freshly
//                                       executed child; its peak resident memory
//                                       (VmHWM) in MiB must stay at or under
//                                       128 and must not grow with the height.
//
// Each case checks what it produced: the up-scaled images against the
// plain whole-image reference of the tests (once, outside the timing), the
// OpenCV output by its size and mean, the store run by the rows it reads back.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#if defined(BB_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "bitmapbuffer/bitmapbuffer.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "upscale_reference.h"

namespace {

constexpr int kW = 1000, kH = 1000, kW2 = 4000, kH2 = 4000;

// A photograph-like source: smooth gradients, a few hard edges at several
// angles and some noise, so every interpolation class and the filter work.
upscaleRef::Image MakeSource(int B)
{
    upscaleRef::Image img;
    img.B = B;
    img.W = kW;
    img.H = kH;
    img.px.resize(size_t(kW) * kH * B);
    uint32_t state = 12345;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            for (int ch = 0; ch < B; ++ch) {
                int v = (x * (ch + 1) / 5 + y / 7) % 200;
                if ((x - 500) * (x - 500) + (y - 400) * (y - 400) < 200 * 200)
                    v = 230 - 20 * ch;
                if (x + 2 * y > 1800 && x + 2 * y < 1830)
                    v = 10;
                if (x % 97 < 3)
                    v = 250;
                v += int(state >> (8 * ch) & 15) - 8;
                img.at(x, y, ch) = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    return img;
}

BitmapBuffer* ToImage(const upscaleRef::Image& img, bool inMemory)
{
    BitmapBuffer* b = bbImage::NewImage(unsigned(img.W), unsigned(img.H), unsigned(img.W * img.B),
                                        img.B == 3 ? RGB : Gray, 300, 0, nullptr, inMemory);
    unsigned char* rows = b->Lock(0, unsigned(img.H));
    std::memcpy(rows, img.px.data(), img.px.size());
    b->Unlock(rows);
    return b;
}

void BM_UpScale(benchmark::State& state)
{
    const int B = int(state.range(0));
    const bool edge = state.range(1) != 0;
    const upscaleRef::Image src = MakeSource(B);
    BitmapBuffer* source = ToImage(src, true);
    BitmapBuffer* result = nullptr;
    for (auto _ : state) {
        if (result)
            bbPlatform::ReleaseImage(result);
        result = bbTransformations::CreateUpScale(source, kW2, kH2, nullptr, edge, true);
        benchmark::DoNotOptimize(result);
    }
    if (!result) {
        state.SkipWithError("CreateUpScale failed");
    } else {
        // Verify once per process and configuration.
        static std::map<int, bool> verified;
        const int key = B * 2 + int(edge);
        if (!verified[key]) {
            const upscaleRef::Image want = upscaleRef::UpScale(src, kW2, kH2, edge);
            const unsigned char* rows = result->Lock(0, kH2);
            const bool same = std::memcmp(rows, want.px.data(), want.px.size()) == 0;
            result->Unlock(rows);
            if (!same)
                state.SkipWithError("output differs from the reference");
            verified[key] = same;
        }
        bbPlatform::ReleaseImage(result);
    }
    bbPlatform::ReleaseImage(source);
    state.counters["MP/s"] =
        benchmark::Counter(double(kW2) * kH2 / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = 1;
}
BENCHMARK(BM_UpScale)
    ->ArgNames({"B", "edge"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#if defined(BB_HAVE_OPENCV)
void BM_OpenCVCubic(benchmark::State& state)
{
    const int B = int(state.range(0));
    const upscaleRef::Image src = MakeSource(B);
    cv::setNumThreads(1);
    const cv::Mat in(kH, kW, B == 3 ? CV_8UC3 : CV_8UC1, const_cast<uint8_t*>(src.px.data()));
    cv::Mat out;
    for (auto _ : state) {
        cv::resize(in, out, cv::Size(kW2, kH2), 0, 0, cv::INTER_CUBIC);
        benchmark::DoNotOptimize(out.data);
    }
    const cv::Scalar a = cv::mean(in), b = cv::mean(out);
    for (int ch = 0; ch < B; ++ch) {
        if (out.cols != kW2 || out.rows != kH2 || std::abs(a[ch] - b[ch]) > 2.0)
            state.SkipWithError("unexpected OpenCV output");
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(kW2) * kH2 / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = 1;
}
BENCHMARK(BM_OpenCVCubic)->ArgName("B")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ------------------------------------------------------------------ memory

long ReadVmHWMKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// In the child: build the store-mode source band by band, note the peak so
// far, up-scale it store to store, check the result rows, and send back
// {peak before, peak after, 1 if the result checked out}.
void StoreChild(int height, int fd)
{
    constexpr unsigned W = 5000, W2 = 20000;
    long msg[3] = {-1, -1, 0};
    BitmapBuffer* src = bbImage::NewImage(W, unsigned(height), W, Gray, 300, 0, nullptr, false);
    // Rows constant along x (a different value per row) up-scale to rows
    // that are constant along x, whatever the filter does.
    for (unsigned y = 0; y < unsigned(height); y += 128) {
        const unsigned n = std::min(128u, unsigned(height) - y);
        unsigned char* rows = src->Lock(y, n);
        for (unsigned i = 0; i < n; ++i)
            std::memset(rows + size_t(i) * W, int(((y + i) * 7) % 256), W);
        src->Unlock(rows);
    }
    msg[0] = ReadVmHWMKiB();
    BitmapBuffer* r = bbTransformations::CreateUpScale(src, W2, unsigned(height) * 4, nullptr, false, false);
    msg[1] = ReadVmHWMKiB();
    if (r && r->Height() == unsigned(height) * 4 && !r->InMemory()) {
        bool ok = true;
        for (unsigned y = 0; y < r->Height() && ok; y += 997) {
            const unsigned char* row = r->Lock(y, 1);
            for (unsigned x = 1; x < W2 && ok; ++x)
                ok = row[x] == row[0];
            r->Unlock(row);
        }
        msg[2] = ok ? 1 : 0;
    }
    bbPlatform::ReleaseImage(r);
    bbPlatform::ReleaseImage(src);
    if (write(fd, msg, sizeof msg) != ssize_t(sizeof msg))
        _exit(2);
    _exit(0);
}

// The measurement runs in a freshly executed copy of this program, so that
// its peak holds nothing of the benchmarks before it.
void BM_StorePeakRss(benchmark::State& state)
{
    const int height = int(state.range(0));
    long msg[3] = {-1, -1, 0};
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        state.SkipWithError("readlink /proc/self/exe");
        return;
    }
    self[len] = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const std::string h = std::to_string(height), fd = std::to_string(fds[1]);
            execl(self, self, "--store-rss-child", h.c_str(), fd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        const bool got = read(fds[0], msg, sizeof msg) == ssize_t(sizeof msg);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!got || msg[2] != 1) {
            state.SkipWithError("store up-scale failed or gave wrong rows");
            return;
        }
    }
    state.counters["peak_before_MiB"] = double(msg[0]) / 1024.0;
    state.counters["peak_MiB"] = double(msg[1]) / 1024.0;
    state.counters["threads"] = 1;
    if (msg[1] > 128L * 1024)
        state.SkipWithError("peak resident memory above 128 MiB");
}
BENCHMARK(BM_StorePeakRss)->ArgName("height")->Arg(2500)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--store-rss-child") == 0)
        StoreChild(std::atoi(argv[2]), std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
