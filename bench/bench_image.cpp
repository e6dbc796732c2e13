// The image object and its band store against the raw work they wrap.
//
//   BM_StoreFillRead       fill then read a 6000 x 4000 RGB store image in 128-row locks
//   BM_RawLz4Bands         the same bands: LZ4 compress + file write, file read + decompress
//   BM_MemoryLockUnlock    in-memory Lock + Unlock of 128-row bands
//   BM_TwoMemcpy           two memcpy of the same bytes
//   BM_StorePeakMemory     peak RSS of filling and reading 20000 x 20000 Gray in store mode,
//                          above the same process before (measured in a forked child)
#include <fcntl.h>
#include <lz4.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "diagnostics/OutputStuff.h"

namespace {

constexpr unsigned kW = 6000, kH = 4000, kBand = 128;

// A photo-like band: smooth gradients with a little texture, so LZ4 sees
// what it sees on real pictures rather than constants or noise.
void MakeBand(std::vector<uint8_t>& band, unsigned y0, unsigned width, unsigned channels)
{
    band.resize(size_t(kBand) * width * channels);
    uint32_t seed = 12345u + y0;
    for (unsigned r = 0; r < kBand; ++r)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned c = 0; c < channels; ++c) {
                seed = seed * 1664525u + 1013904223u;
                band[(size_t(r) * width + x) * channels + c] =
                    uint8_t(((x + c * 700) / 24 + (y0 + r) / 16) + ((seed >> 29) & 3));
            }
}

// Fills every row of `image` (bytesPerRow wide) from `band` in kBand-row locks.
void FillBands(BitmapBuffer& image, const std::vector<uint8_t>& band, unsigned bytesPerRow)
{
    const unsigned height = image.Height();
    for (unsigned y = 0; y < height; y += kBand) {
        const unsigned n = std::min(kBand, height - y);
        unsigned char* rows = image.Lock(y, n);
        std::memcpy(rows, band.data(), size_t(n) * bytesPerRow);
        image.Unlock(rows);
    }
}

std::string TempDir()
{
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/bbbench_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

void BM_StoreFillRead(benchmark::State& state)
{
    const unsigned bpr = kW * 3;
    std::vector<uint8_t> band;
    MakeBand(band, 0, kW, 3);
    for (auto _ : state) {
        BitmapBuffer image(kW, kH, bpr, RGB, 300, 0, nullptr, false);
        FillBands(image, band, bpr);
        const BitmapBuffer& view = image;
        uint64_t sum = 0;
        for (unsigned y = 0; y < kH; y += kBand) {
            const unsigned n = std::min(kBand, kH - y);
            const unsigned char* rows = view.Lock(y, n);
            sum += rows[size_t(n) * bpr - 1];
            if (std::memcmp(rows, band.data(), size_t(n) * bpr) != 0)
                state.SkipWithError("store read back other bytes");
            view.Unlock(rows);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kW * kH * 3);
}

void BM_RawLz4Bands(benchmark::State& state)
{
    const unsigned bpr = kW * 3;
    const size_t n = size_t(kBand) * bpr;
    std::vector<uint8_t> band, packed(size_t(LZ4_compressBound(int(n))) + 4), back(n);
    MakeBand(band, 0, kW, 3);
    const std::string dir = TempDir();
    for (auto _ : state) {
        for (unsigned y = 0; y < kH; y += kBand) {
            int len = LZ4_compress_default(reinterpret_cast<const char*>(band.data()),
                                           reinterpret_cast<char*>(packed.data() + 4), int(n),
                                           int(packed.size() - 4));
            std::memcpy(packed.data(), &len, 4);
            const std::string name = dir + "/" + std::to_string(y);
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (write(fd, packed.data(), size_t(len) + 4) != len + 4)
                state.SkipWithError("write");
            close(fd);
        }
        for (unsigned y = 0; y < kH; y += kBand) {
            const std::string name = dir + "/" + std::to_string(y);
            int fd = open(name.c_str(), O_RDONLY);
            int len = 0;
            if (read(fd, &len, 4) != 4 || read(fd, packed.data(), size_t(len)) != len)
                state.SkipWithError("read");
            close(fd);
            if (LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()),
                                    reinterpret_cast<char*>(back.data()), len, int(n)) != int(n))
                state.SkipWithError("decompress");
            benchmark::DoNotOptimize(back.data());
        }
    }
    for (unsigned y = 0; y < kH; y += kBand)
        unlink((dir + "/" + std::to_string(y)).c_str());
    rmdir(dir.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kW * kH * 3);
}

void BM_MemoryLockUnlock(benchmark::State& state)
{
    const unsigned bpr = kW * 3;
    BitmapBuffer image(kW, kH, bpr, RGB, 300, 0, nullptr, true);
    for (auto _ : state) {
        for (unsigned y = 0; y < kH; y += kBand) {
            const unsigned n = std::min(kBand, kH - y);
            unsigned char* rows = image.Lock(y, n);
            rows[0] = uint8_t(y);
            image.Unlock(rows);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

void BM_TwoMemcpy(benchmark::State& state)
{
    const size_t bytes = size_t(kW) * kH * 3, bandBytes = size_t(kBand) * kW * 3;
    std::vector<uint8_t> block(bytes, 1), copy(bandBytes);
    for (auto _ : state) {
        for (size_t off = 0; off < bytes; off += bandBytes) {
            const size_t n = std::min(bandBytes, bytes - off);
            std::memcpy(copy.data(), block.data() + off, n);
            copy[0] = uint8_t(off);
            std::memcpy(block.data() + off, copy.data(), n);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

long PeakKiB()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::atol(line + 6);
    if (f)
        std::fclose(f);
    return kib;
}

void BM_StorePeakMemory(benchmark::State& state)
{
    const unsigned side = 20000;
    for (auto _ : state) {
        int pipefd[2];
        if (pipe(pipefd) != 0)
            state.SkipWithError("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            std::vector<uint8_t> band;
            MakeBand(band, 0, side, 1);
            const long before = PeakKiB();
            {
                BitmapBuffer image(side, side, side, Gray, 300, 0, nullptr, false);
                FillBands(image, band, side);
                const BitmapBuffer& view = image;
                for (unsigned y = 0; y < side; y += kBand) {
                    const unsigned char* rows = view.LockGray(y, std::min(kBand, side - y));
                    view.Unlock(rows);
                }
            }
            long growth = PeakKiB() - before;
            if (write(pipefd[1], &growth, sizeof growth) != sizeof growth)
                _exit(1);
            _exit(0);
        }
        close(pipefd[1]);
        long growth = -1;
        if (read(pipefd[0], &growth, sizeof growth) != sizeof growth)
            state.SkipWithError("child");
        close(pipefd[0]);
        waitpid(pid, nullptr, 0);
        state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
        state.counters["limit_MiB"] = 64;
    }
}

}  // namespace

BENCHMARK(BM_StoreFillRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLz4Bands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryLockUnlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
