// The rotation by 30 degrees of a large RGB store image: wall time and the
// peak resident memory the call adds to its process.
//
//   BM_StoreRotate30/<side>   fork; the child runs CreateRotated(30) on the
//                             parent's side x side RGB store image, checks
//                             sample rows against the formula, releases the
//                             result and reports VmHWM minus its VmRSS at the
//                             start; the time is the child's whole life
//
// The bound is 256 MiB above the process before, whatever the side. The
// 12000 x 12000 case always runs; 20000 x 20000 (1.2 GB of pixels, about a
// minute with its fixture) only with BB_BENCH_BIG=1 in the environment.
// The parent never starts OpenMP, so each child starts its own worker pool
// after the fork.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bitmapbuffer/bitmapbuffer.h"

namespace {

constexpr unsigned kBand = 128;
constexpr double kAngle = 30;
constexpr double kBoundMiB = 256;

// A photo-like picture: smooth gradients with a little hashed texture, a
// pure function of the position so the result can be checked.
inline uint8_t PictureValue(unsigned x, unsigned y, unsigned c)
{
    uint32_t h = x * 73856093u ^ y * 19349663u ^ c * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return uint8_t((x + c * 700) / 24 + y / 16 + (h & 3));
}

// Byte c of result pixel (j, i), by the plain formula.
uint8_t ExpectedTurned(unsigned side, unsigned j, unsigned i, unsigned c)
{
    const double th = kAngle * 3.141592653589793 / 180, co = std::cos(th), si = std::sin(th);
    const int half = int(side / 2);
    const double dx = double(int(j) - half), dy = double(int(i) - half);
    const double sx = half + co * dx + si * dy, sy = half + co * dy - si * dx;
    const int t = int(std::floor(sx)), u = int(std::floor(sy));
    const double fx = sx - t, fy = sy - u;
    auto P = [&](int x, int y) -> double {
        return x < 0 || y < 0 || x >= int(side) || y >= int(side) ? 255 : PictureValue(unsigned(x), unsigned(y), c);
    };
    return uint8_t(int((1 - fx) * (1 - fy) * P(t, u) + fx * (1 - fy) * P(t + 1, u) + (1 - fx) * fy * P(t, u + 1) +
                       fx * fy * P(t + 1, u + 1) + 0.5));
}

struct Release {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};

struct Fixture {
    std::unique_ptr<BitmapBuffer, Release> image;

    explicit Fixture(unsigned side)
    {
        image.reset(new (bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer)))
                        BitmapBuffer(side, side, side * 3, RGB, 300, 0, nullptr, false));
        for (unsigned y = 0; y < side; y += kBand) {
            const unsigned n = std::min(kBand, side - y);
            unsigned char* rows = image->Lock(y, n);
            if (!rows) {
                image.reset();
                return;
            }
            for (unsigned r = 0; r < n; ++r)
                for (unsigned x = 0; x < side; ++x)
                    for (unsigned c = 0; c < 3; ++c)
                        rows[(size_t(r) * side + x) * 3 + c] = PictureValue(x, y + r, c);
            image->Unlock(rows);
        }
        malloc_trim(0);
    }
};

Fixture& Shared(unsigned side)
{
    static std::map<unsigned, std::unique_ptr<Fixture>> fixtures;
    std::unique_ptr<Fixture>& f = fixtures[side];
    if (!f) {
        fixtures.clear();   // one picture at a time
        f.reset(new Fixture(side));
    }
    return *f;
}

long StatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0)
            return std::atol(line.c_str() + n);
    return -1;
}

struct ChildReport {
    long baselineKiB;
    long peakKiB;
    int checked;   // 1 when the sample rows were right
};

[[noreturn]] void RunChild(const BitmapBuffer& src, int fd)
{
    ChildReport report{StatusKiB("VmRSS:"), 0, 0};
    const unsigned side = src.Width();
    BitmapBuffer* out = bbTransformations::CreateRotated(&src, kAngle, nullptr);
    if (out) {
        report.checked = 1;
        for (unsigned i = 0; i < side && report.checked; i += side / 7 + 1) {
            const unsigned char* row = out->Lock(i, 1);
            for (unsigned j = 0; j < side; j += 3)
                for (unsigned c = 0; c < 3; ++c)
                    if (row[size_t(j) * 3 + c] != ExpectedTurned(side, j, i, c))
                        report.checked = 0;
            out->Unlock(row);
        }
        bbPlatform::ReleaseImage(out);
    }
    report.peakKiB = StatusKiB("VmHWM:");
    (void)!::write(fd, &report, sizeof report);
    _exit(0);
}

void BM_StoreRotate30(benchmark::State& state)
{
    const unsigned side = unsigned(state.range(0));
    if (side > 12000) {
        const char* big = std::getenv("BB_BENCH_BIG");
        if (!big || std::strcmp(big, "1") != 0) {
            state.SkipWithError("set BB_BENCH_BIG=1 to run the 20000 x 20000 case");
            return;
        }
    }
    Fixture& f = Shared(side);
    if (!f.image) {
        state.SkipWithError("the picture could not be made");
        return;
    }
    ChildReport report{};
    double seconds = 0;
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            RunChild(*f.image, fds[1]);
        }
        ::close(fds[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const auto end = std::chrono::steady_clock::now();
        seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        const bool got = ::read(fds[0], &report, sizeof report) == ssize_t(sizeof report);
        ::close(fds[0]);
        if (!got || !WIFEXITED(status) || !report.checked) {
            state.SkipWithError("the child failed or gave other pixels");
            break;
        }
    }
    const double growthMiB = double(report.peakKiB - report.baselineKiB) / 1024.0;
    state.counters["growth_MiB"] = growthMiB;
    state.counters["bound_MiB"] = kBoundMiB;
    if (growthMiB > kBoundMiB) {
        // The message keeps the figures, which a skipped run does not print.
        static std::string message;
        message = "peak resident memory above the bound: " + std::to_string(growthMiB) + " MiB in " +
                  std::to_string(seconds) + " s";
        state.SkipWithError(message.c_str());
    }
}
BENCHMARK(BM_StoreRotate30)
    ->ArgName("side")
    ->Arg(12000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
