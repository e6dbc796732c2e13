// A flip and a quarter turn of a 20000 x 20000 Gray store image: wall time
// and peak resident memory of the whole process, against libvips' `vips flip`
// and `vips rot` on an uncompressed .v file of the same picture, same run.
//
//   BM_StoreFlipRotate/<op>   fork; the child runs CreateFlipH (op 0) or
//                             CreateRotated 90 (op 1) on the parent's store image,
//                             checks sample pixels, releases the result and reports
//                             its VmHWM; the time is the child's whole life
//   BM_Vips/<op>              fork + exec of `vips flip IN OUT horizontal` or
//                             `vips rot IN OUT d90`; time and ru_maxrss of that process
//
// The bound checked for our child is one 2,000-row band of the source, one of
// the result and 64 MiB. The parent never starts OpenMP, so each child
// starts its own worker pool after the fork.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bitmapbuffer/bitmapbuffer.h"

namespace {

constexpr unsigned kSide = 20000, kBand = 128;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kBoundMiB = (2.0 * 2000 * kSide) / kMiB + 64;

// The photo-like picture of the other geometry benchmarks, one channel.
inline uint8_t PictureValue(unsigned x, unsigned y)
{
    uint32_t h = x * 73856093u ^ y * 19349663u ^ 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return uint8_t((x + 700) / 24 + y / 16 + (h & 3));
}

struct Release {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};

struct Fixture {
    std::string dir;
    std::string vipsIn;
    std::unique_ptr<BitmapBuffer, Release> image;
    bool ok = false;

    Fixture()
    {
        const char* t = std::getenv("TMPDIR");
        std::string pattern = std::string(t && *t ? t : "/tmp") + "/bbbench_geo_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            return;
        dir = buf.data();
        image.reset(new (bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer)))
                        BitmapBuffer(kSide, kSide, kSide, Gray, 300, 0, nullptr, false));
        const std::string pgm = dir + "/picture.pgm";
        std::FILE* f = std::fopen(pgm.c_str(), "wb");
        if (!f)
            return;
        std::fprintf(f, "P5\n%u %u\n255\n", kSide, kSide);
        std::vector<uint8_t> band(size_t(kBand) * kSide);
        for (unsigned y = 0; y < kSide; y += kBand) {
            const unsigned n = std::min(kBand, kSide - y);
            for (unsigned r = 0; r < n; ++r)
                for (unsigned x = 0; x < kSide; ++x)
                    band[size_t(r) * kSide + x] = PictureValue(x, y + r);
            unsigned char* rows = image->Lock(y, n);
            std::memcpy(rows, band.data(), size_t(n) * kSide);
            image->Unlock(rows);
            std::fwrite(band.data(), 1, size_t(n) * kSide, f);
        }
        std::fclose(f);
        vipsIn = dir + "/picture.v";
        ok = std::system(("vips copy '" + pgm + "' '" + vipsIn + "'").c_str()) == 0;
        std::remove(pgm.c_str());
        malloc_trim(0);
    }
    ~Fixture()
    {
        image.reset();
        std::remove(vipsIn.c_str());
        ::rmdir(dir.c_str());
    }
};

Fixture& Shared()
{
    static Fixture f;
    return f;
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
    int checked;   // 1 when the sample pixels were right
};

// The child: one transformation of the shared store image.
[[noreturn]] void RunChild(int op, int fd)
{
    ChildReport report{StatusKiB("VmRSS:"), 0, 0};
    const BitmapBuffer& src = *Shared().image;
    BitmapBuffer* out = op == 0 ? bbTransformations::CreateFlipH(&src, nullptr)
                                : bbTransformations::CreateRotated(&src, 90, nullptr);
    if (out) {
        report.checked = 1;
        for (unsigned y : {0u, 7777u, kSide - 1}) {
            const unsigned char* row = out->Lock(y, 1);
            for (unsigned x = 0; x < kSide; x += 13) {
                const uint8_t expected = op == 0 ? PictureValue(kSide - 1 - x, y) : PictureValue(y, kSide - 1 - x);
                if (row[x] != expected)
                    report.checked = 0;
            }
            out->Unlock(row);
        }
        bbPlatform::ReleaseImage(out);
    }
    report.peakKiB = StatusKiB("VmHWM:");
    (void)!::write(fd, &report, sizeof report);
    _exit(0);
}

void BM_StoreFlipRotate(benchmark::State& state)
{
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("the picture could not be made");
        return;
    }
    const int op = int(state.range(0));
    ChildReport report{};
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
            RunChild(op, fds[1]);
        }
        ::close(fds[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        const bool got = ::read(fds[0], &report, sizeof report) == ssize_t(sizeof report);
        ::close(fds[0]);
        if (!got || !WIFEXITED(status) || !report.checked) {
            state.SkipWithError("the child failed or gave other pixels");
            break;
        }
    }
    state.counters["peak_MiB"] = double(report.peakKiB) / 1024.0;
    state.counters["start_MiB"] = double(report.baselineKiB) / 1024.0;
    state.counters["bound_MiB"] = kBoundMiB;
    if (double(report.peakKiB) / 1024.0 > kBoundMiB)
        state.SkipWithError("peak resident memory above the bound");
}
BENCHMARK(BM_StoreFlipRotate)->ArgName("rot90")->DenseRange(0, 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Vips(benchmark::State& state)
{
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("the picture could not be made");
        return;
    }
    const int op = int(state.range(0));
    const std::string out = f.dir + "/result.v";
    long peakKiB = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (op == 0)
                ::execlp("vips", "vips", "flip", f.vipsIn.c_str(), out.c_str(), "horizontal", (char*)nullptr);
            else
                ::execlp("vips", "vips", "rot", f.vipsIn.c_str(), out.c_str(), "d90", (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        struct rusage usage {};
        ::wait4(pid, &status, 0, &usage);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        peakKiB = usage.ru_maxrss;
        // A .v file is a 64-byte header and the pixels.
        bool right = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (right) {
            std::ifstream in(out, std::ios::binary);
            in.seekg(64 + std::streamoff(7777) * kSide + 5);
            char v = 0;
            in.read(&v, 1);
            const uint8_t expected = op == 0 ? PictureValue(kSide - 1 - 5, 7777) : PictureValue(7777, kSide - 1 - 5);
            right = in && uint8_t(v) == expected;
        }
        std::remove(out.c_str());
        if (!right) {
            state.SkipWithError("vips failed or gave another picture");
            break;
        }
    }
    state.counters["peak_MiB"] = double(peakKiB) / 1024.0;
}
BENCHMARK(BM_Vips)->ArgName("rot90")->DenseRange(0, 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
