// The image object and its band store against the raw work they wrap.
//
//   BM_StoreFillRead       fill then read a 6000 x 4000 RGB store image in 128-row locks
//   BM_RawLz4Bands         the same bands: LZ4 compress + file write, file read + decompress
//   BM_MemoryLockUnlock    in-memory Lock + Unlock of 128-row bands
//   BM_TwoMemcpy           two memcpy of the same bytes
//   BM_StorePeakMemory     peak RSS of filling and reading 20000 x 20000 Gray in store mode,
//                          above the same process before (measured in a forked child)
//   BM_StoreFill           one host thread fills 6000 x 4000 RGB (bench/picture.h) in 128-row
//                          Lock/Unlock, until every band is saved (the image's end waits)
//   BM_RawCompressBands    its reference: LZ4 compress + file write of the same bands on N threads
//   BM_StoreReaders        N workers read every band of that store through row readers
//   BM_RawDecompressBands  its reference: file read + LZ4 decompress of the same bands on N threads
//   BM_StorePeakReaders    peak RSS of filling 20000 x 20000 Gray and reading it through N readers
// N = min(8, processors).
#include <fcntl.h>
#include <lz4.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "diagnostics/OutputStuff.h"
#include "image/rows.h"
#include "picture.h"

namespace {

// Measures an image's row-band locking, with bands either in files or in memory, against
// hand-written LZ4, file and memcpy loops over pictures of the same size. The loops walk a picture
// in steps of kBand rows and shorten the last step, so 4000 rows make 31 bands of 128 and one of
// 32. Single-threaded runs repeat one synthetic band, while the threaded ones share one cached
// picture and split its bands among workers. The peak-memory runs work in a forked child that
// sends its figure back through a pipe.
constexpr unsigned kW = 6000, kH = 4000, kBand = 128;

// A photo-like band: smooth gradients with a little texture, so LZ4 sees
// what it sees on real pictures rather than constants or noise.
void MakeBand(std::vector<uint8_t>& band, unsigned y0, unsigned width, unsigned channels)
{
    // The band has all kBand rows even when a caller uses fewer of them; at 6000 pixels and 3
    // channels that is 2,304,000 bytes.
    band.resize(size_t(kBand) * width * channels);
    uint32_t seed = 12345u + y0;
    for (unsigned r = 0; r < kBand; ++r)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned c = 0; c < channels; ++c) {
                seed = seed * 1664525u + 1013904223u;
                // The shift and mask add 0 to 3 to the gradient. The cast wraps sums above 255:
                // with x = 5999, c = 2 and row 0 the gradient is 7399 / 24 = 308, stored as 52
                // before texture.
                band[(size_t(r) * width + x) * channels + c] =
                    uint8_t(((x + c * 700) / 24 + (y0 + r) / 16) + ((seed >> 29) & 3));
            }
}

// Fills every row of `image` (bytesPerRow wide) from `band` in kBand-row locks.
void FillBands(BitmapBuffer& image, const std::vector<uint8_t>& band, unsigned bytesPerRow)
{
    const unsigned height = image.Height();
    for (unsigned y = 0; y < height; y += kBand) {
        // Keeps the last lock inside the image: at height 4000 and y = 3968 it asks for 32 rows.
        const unsigned n = std::min(kBand, height - y);
        unsigned char* rows = image.Lock(y, n);
        std::memcpy(rows, band.data(), size_t(n) * bytesPerRow);
        // Unlock takes the pointer that Lock returned, so `rows` must not be advanced in between.
        image.Unlock(rows);
    }
}

// Creates a new private directory and returns its path, or an empty string when it cannot be made.
// The caller has to remove it.
std::string TempDir()
{
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/bbbench_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy
    // of the pattern.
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
        // Built inside the loop, so construction and destruction are timed along with the fill and
        // the read.
        BitmapBuffer image(kW, kH, bpr, RGB, 300, 0, nullptr, false);
        FillBands(image, band, bpr);
        // The const reference picks the const overload of Lock, which gives read-only rows.
        const BitmapBuffer& view = image;
        uint64_t sum = 0;
        for (unsigned y = 0; y < kH; y += kBand) {
            const unsigned n = std::min(kBand, kH - y);
            const unsigned char* rows = view.Lock(y, n);
            sum += rows[size_t(n) * bpr - 1];
            // Every row matches `band` because FillBands wrote that content at each band start.
            // The comparison is part of the timed read.
            if (std::memcmp(rows, band.data(), size_t(n) * bpr) != 0)
                state.SkipWithError("store read back other bytes");
            view.Unlock(rows);
        }
        benchmark::DoNotOptimize(sum);
    }
    // The factor 2 counts the picture once for filling and once for reading. The int64_t cast
    // comes first so that the whole product is computed in 64 bits.
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kW * kH * 3);
}

void BM_RawLz4Bands(benchmark::State& state)
{
    const unsigned bpr = kW * 3;
    const size_t n = size_t(kBand) * bpr;
    // LZ4_compressBound gives the worst-case output size, so incompressible input also fits; the 4
    // extra bytes hold the length prefix.
    std::vector<uint8_t> band, packed(size_t(LZ4_compressBound(int(n))) + 4), back(n);
    MakeBand(band, 0, kW, 3);
    const std::string dir = TempDir();
    for (auto _ : state) {
        for (unsigned y = 0; y < kH; y += kBand) {
            int len = LZ4_compress_default(reinterpret_cast<const char*>(band.data()),
                                           reinterpret_cast<char*>(packed.data() + 4), int(n),
                                           int(packed.size() - 4));
            // The compressed length goes in front of the data in host byte order, which is enough
            // because the same process reads it back.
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
            // The order matters: the first read supplies the length that the second one uses. The
            // payload lands at the start of `packed` here, not 4 bytes in as when writing.
            if (read(fd, &len, 4) != 4 || read(fd, packed.data(), size_t(len)) != len)
                state.SkipWithError("read");
            close(fd);
            if (LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()),
                                    reinterpret_cast<char*>(back.data()), len, int(n)) != int(n))
                state.SkipWithError("decompress");
            benchmark::DoNotOptimize(back.data());
        }
    }
    // rmdir removes only an empty directory, so the band files have to go first.
    for (unsigned y = 0; y < kH; y += kBand)
        unlink((dir + "/" + std::to_string(y)).c_str());
    rmdir(dir.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kW * kH * 3);
}

void BM_MemoryLockUnlock(benchmark::State& state)
{
    const unsigned bpr = kW * 3;
    // The last argument is true here and false in the store benchmarks. The image is built before
    // the loop, so its allocation is not timed.
    BitmapBuffer image(kW, kH, bpr, RGB, 300, 0, nullptr, true);
    for (auto _ : state) {
        for (unsigned y = 0; y < kH; y += kBand) {
            const unsigned n = std::min(kBand, kH - y);
            unsigned char* rows = image.Lock(y, n);
            // Writes one byte per band, so the time is that of the lock pair and not of filling
            // rows.
            rows[0] = uint8_t(y);
            image.Unlock(rows);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

// Copies each band out, changes one byte and copies it back, the counterpart of a Lock and Unlock
// that each move the band once.
void BM_TwoMemcpy(benchmark::State& state)
{
    const size_t bytes = size_t(kW) * kH * 3, bandBytes = size_t(kBand) * kW * 3;
    // Filling the block with ones touches its pages before timing starts.
    std::vector<uint8_t> block(bytes, 1), copy(bandBytes);
    for (auto _ : state) {
        for (size_t off = 0; off < bytes; off += bandBytes) {
            // The last step is short: 72,000,000 bytes less 31 bands of 2,304,000 leave 576,000,
            // which is 32 rows.
            const size_t n = std::min(bandBytes, bytes - off);
            std::memcpy(copy.data(), block.data() + off, n);
            copy[0] = uint8_t(off);
            std::memcpy(block.data() + off, copy.data(), n);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

// Returns this process's resident high-water mark in KiB, or -1 when the status file or the field
// is absent. The mark does not drop when memory is freed, so callers subtract an earlier reading.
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
        // The child does all the image work, so its peak does not raise the mark of the parent,
        // where later benchmarks run.
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            std::vector<uint8_t> band;
            MakeBand(band, 0, side, 1);
            // Read after the source band exists, so the band's own 2,560,000 bytes are not counted
            // as growth.
            const long before = PeakKiB();
            {
                // The inner scope destroys the image before the second reading, so memory used
                // while it shuts down counts too. Held whole, this picture would take 400,000,000
                // bytes, about 381 MiB.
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
            // _exit skips exit handlers and stdio flushing, so output buffered by the parent
            // before the fork is not printed twice.
            _exit(0);
        }
        // The parent must drop its write end before reading; otherwise a child that died without
        // writing would leave the read waiting for ever instead of seeing end of file.
        close(pipefd[1]);
        long growth = -1;
        if (read(pipefd[0], &growth, sizeof growth) != sizeof growth)
            state.SkipWithError("child");
        close(pipefd[0]);
        // Reaps the child so that it does not stay behind as a zombie.
        waitpid(pid, nullptr, 0);
        state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
        state.counters["limit_MiB"] = 64;
    }
}

// hardware_concurrency may return 0 when the count is unknown, and the outer max turns that into
// 1; 4 stays 4 and 16 becomes 8.
unsigned Workers()
{
    const unsigned n = std::thread::hardware_concurrency();
    return std::max(1u, std::min(8u, n));
}

const std::vector<uint8_t>& ThePicture()
{
    // Built on the first call and kept until exit. Benchmarks call this before their timing loop
    // so that generating the picture is not measured.
    static const std::vector<uint8_t> picture = bbBench::Picture(kW, kH);
    return picture;
}

// Runs work(w) for w = 0 .. workers - 1 on as many threads (this one included).
template <class Work>
void OnThreads(unsigned workers, Work&& work)
{
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w)
        threads.emplace_back(work, w);
    work(0);
    for (std::thread& t : threads)
        t.join();
}

// Fills `image` (6000 x 4000 RGB) from the picture in 128-row locks on this thread.
void FillFromPicture(BitmapBuffer& image)
{
    const std::vector<uint8_t>& picture = ThePicture();
    const size_t bpr = size_t(kW) * 3;
    for (unsigned y = 0; y < kH; y += kBand) {
        const unsigned n = std::min(kBand, kH - y);
        unsigned char* rows = image.Lock(y, n);
        // `bpr` is size_t, so the offsets are computed in that type.
        std::memcpy(rows, picture.data() + y * bpr, n * bpr);
        image.Unlock(rows);
    }
}

void BM_StoreFill(benchmark::State& state)
{
    ThePicture();
    for (auto _ : state) {
        // The image's end waits for the saves behind the fill (and deletes
        // the band files, as the reference does).
        BitmapBuffer image(kW, kH, kW * 3, RGB, 300, 0, nullptr, false);
        FillFromPicture(image);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

// The picture's bands compressed, written and read back by `workers`
// threads as a band save and load do it, without the library.
struct RawBands {
    std::string dir = TempDir();
    const size_t n = size_t(kBand) * kW * 3;
    // Rounds up so that the partial band counts: (4000 + 127) / 128 = 32.
    unsigned bands = (kH + kBand - 1) / kBand;

    // Files are named by their band's first row, so band 31 is "3968".
    std::string Name(unsigned b) const { return dir + "/" + std::to_string(b * kBand); }
    bool Write(unsigned workers)
    {
        std::atomic<bool> ok{true};
        std::vector<uint8_t> last(n, 0);
        const std::vector<uint8_t>& picture = ThePicture();
        OnThreads(workers, [&](unsigned w) {
            std::vector<uint8_t> packed(size_t(LZ4_compressBound(int(n))) + 4), band(n, 0);
            // Workers take bands in strides: with 8 workers, worker 3 takes 3, 11, 19 and 27. No
            // two touch the same file, so no lock is needed.
            for (unsigned b = w; b < bands; b += workers) {
                const size_t bytes = std::min(n, picture.size() - b * n);
                const uint8_t* from = picture.data() + b * n;
                if (bytes < n) {  // the last band, padded with zero rows
                    // Band 31 has 576,000 bytes of picture. The rest of the buffer is still zero
                    // from its construction, since only this one band is short.
                    std::memcpy(band.data(), from, bytes);
                    from = band.data();
                }
                const int len = LZ4_compress_default(reinterpret_cast<const char*>(from),
                                                     reinterpret_cast<char*>(packed.data() + 4), int(n),
                                                     int(packed.size() - 4));
                std::memcpy(packed.data(), &len, 4);
                const std::string part = Name(b) + ".part";
                const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (write(fd, packed.data(), size_t(len) + 4) != len + 4)
                    ok = false;
                close(fd);
                // The band gets its final name only after its file is written and closed; the
                // rename replaces an existing file of that name in one step.
                rename(part.c_str(), Name(b).c_str());
            }
        });
        return ok;
    }
    bool Read(unsigned workers)
    {
        std::atomic<bool> ok{true};
        OnThreads(workers, [&](unsigned w) {
            std::vector<uint8_t> packed(size_t(LZ4_compressBound(int(n))) + 4), band(n);
            for (unsigned b = w; b < bands; b += workers) {
                const int fd = open(Name(b).c_str(), O_RDONLY);
                int len = 0;
                if (read(fd, &len, 4) != 4 || read(fd, packed.data(), size_t(len)) != len)
                    ok = false;
                close(fd);
                // Every band must unpack to exactly n bytes, the last one included, because it was
                // padded before compression.
                if (LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()),
                                        reinterpret_cast<char*>(band.data()), len, int(n)) != int(n))
                    ok = false;
                benchmark::DoNotOptimize(band.data());
            }
        });
        return ok;
    }
    void Remove()
    {
        // Names that do not exist are passed over, so the destructor may call this again after a
        // benchmark already has.
        for (unsigned b = 0; b < bands; ++b)
            unlink(Name(b).c_str());
    }
    ~RawBands()
    {
        Remove();
        rmdir(dir.c_str());
    }
};

void BM_RawCompressBands(benchmark::State& state)
{
    ThePicture();
    RawBands raw;
    for (auto _ : state) {
        if (!raw.Write(Workers()))
            state.SkipWithError("write");
        // Deleting the files is inside the timed loop, and each iteration starts with none.
        raw.Remove();
    }
    state.counters["threads"] = Workers();
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

void BM_StoreReaders(benchmark::State& state)
{
    BitmapBuffer image(kW, kH, kW * 3, RGB, 300, 0, nullptr, false);
    FillFromPicture(image);
    // Every band in its file, none held: what a call finds after a fill.
    static_cast<const BitmapBuffer&>(image).Unlock(static_cast<const BitmapBuffer&>(image).Lock(0, 1));
    const unsigned workers = Workers();
    const std::vector<uint8_t>& picture = ThePicture();
    const size_t bpr = size_t(kW) * 3;
    std::atomic<bool> same{true};
    for (auto _ : state) {
        // Built anew in each iteration, so its setup is timed; each worker then has its own reader
        // over this shared source.
        bbImage::SourceRows source(image, workers);
        std::atomic<unsigned> next{0};
        OnThreads(workers, [&](unsigned) {
            bbImage::RowReader reader(source);
            // The shared counter hands each band to one worker, so faster workers take more. A
            // worker stops when it draws a row at or past kH.
            for (unsigned y; (y = next.fetch_add(kBand)) < kH;) {
                const unsigned n = std::min(kBand, kH - y);
                const uint8_t* rows = reader.Rows(y, n);
                // Checks only the last byte of each band to keep the cost small; for y = 3968 and
                // n = 32 that is byte 71,999,999, the picture's last. A null result counts as a
                // mismatch.
                if (!rows || rows[n * bpr - 1] != picture[(y + n) * bpr - 1])
                    same = false;
            }
        });
    }
    // Workers only clear the flag; the benchmark's own thread reports the failure once they have
    // all been joined.
    if (!same)
        state.SkipWithError("the readers gave other bytes");
    state.counters["threads"] = workers;
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

void BM_RawDecompressBands(benchmark::State& state)
{
    ThePicture();
    RawBands raw;
    // The files are written once, outside the timing, and every iteration reads the same set.
    if (!raw.Write(Workers()))
        state.SkipWithError("write");
    for (auto _ : state)
        if (!raw.Read(Workers()))
            state.SkipWithError("read");
    state.counters["threads"] = Workers();
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

void BM_StorePeakReaders(benchmark::State& state)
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
                const unsigned workers = Workers();
                // Declared after the image, so it is destroyed first, while the image it was built
                // from still exists.
                bbImage::SourceRows source(image, workers);
                std::atomic<unsigned> next{0};
                OnThreads(workers, [&](unsigned) {
                    bbImage::RowReader reader(source);
                    for (unsigned y; (y = next.fetch_add(kBand)) < side;)
                        benchmark::DoNotOptimize(reader.Rows(y, std::min(kBand, side - y)));
                });
            }
            // Taken after readers, source and image are gone, so the figure covers the fill, the
            // parallel reads and the teardown.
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
        state.counters["threads"] = Workers();
    }
}

}  // namespace

// UseRealTime bases the rates on elapsed time; the default, CPU time of the main thread, would
// leave out work done on other threads.
BENCHMARK(BM_StoreFill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawCompressBands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreReaders)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawDecompressBands)->Unit(benchmark::kMillisecond)->UseRealTime();
// Fixed at one iteration: the result is a memory figure, and a further pass would overwrite the
// counters.
BENCHMARK(BM_StorePeakReaders)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_StoreFillRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLz4Bands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryLockUnlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
