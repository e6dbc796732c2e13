// The rotation by 30 degrees of a large RGB store image: wall time and the
// peak resident memory the call adds to its process.
//
//   BM_StoreRotate30/<side>   CreateRotated(30) of a side x side RGB store
//                             image: the call's time, and the peak resident
//                             memory of the process during the call above
//                             what it held before (the peak is reset first
//                             through /proc/self/clear_refs); the result's
//                             sample rows are checked against the formula
//
// The bound is 256 MiB above the process before, whatever the side. The
// process before has made the picture, so the store's helper threads and
// their buffers exist, as in any host that has written a store image. The
// 12000 x 12000 case always runs; 20000 x 20000 (1.2 GB of pixels, about
// half a minute with its picture) only with BB_BENCH_BIG=1 in the
// environment.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_memory.h"
#include "bitmapbuffer/bitmapbuffer.h"

namespace {

using bbBench::ResetPeak;
using bbBench::StatusKiB;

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
        // The store may save bands behind the unlocks; a fork waits until
        // its helpers have saved all they were given, so the timed call
        // starts on a quiet process.
        const pid_t child = ::fork();
        if (child == 0)
            _exit(0);
        if (child > 0)
            ::waitpid(child, nullptr, 0);
        malloc_trim(0);
    }
};

// One picture at a time; released by main before it returns, since a
// store left to the process's end is never removed.
std::unique_ptr<Fixture> g_fixture;

Fixture& Shared(unsigned side)
{
    if (!g_fixture || !g_fixture->image || g_fixture->image->Width() != side) {
        g_fixture.reset();
        g_fixture.reset(new Fixture(side));
    }
    return *g_fixture;
}



// 1 when the sample rows of `out` are right.
bool Checked(const BitmapBuffer& out, unsigned side)
{
    for (unsigned i = 0; i < side; i += side / 7 + 1) {
        const unsigned char* row = out.Lock(i, 1);
        if (!row)
            return false;
        bool same = true;
        for (unsigned j = 0; j < side && same; j += 3)
            for (unsigned c = 0; c < 3; ++c)
                if (row[size_t(j) * 3 + c] != ExpectedTurned(side, j, i, c))
                    same = false;
        out.Unlock(row);
        if (!same)
            return false;
    }
    return true;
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
    double growthMiB = 0, seconds = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const long before = StatusKiB("VmRSS:");
        if (!ResetPeak()) {
            state.SkipWithError("the peak resident memory cannot be reset");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        BitmapBuffer* out = bbTransformations::CreateRotated(f.image.get(), kAngle, nullptr);
        const auto end = std::chrono::steady_clock::now();
        const long peak = StatusKiB("VmHWM:");
        seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        growthMiB = std::max(growthMiB, double(peak - before) / 1024.0);
        const bool right = out && Checked(*out, side);
        if (out)
            bbPlatform::ReleaseImage(out);
        if (!right) {
            state.SkipWithError("no result, or other pixels");
            break;
        }
    }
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

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture.reset();
    return 0;
}
