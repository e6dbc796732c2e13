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
//   BM_StoreToStore/op/threads     the 6000 x 4000 RGB picture of picture.h in the
//                                  store through a flip (op 0, 1), a turn by 90 or
//                                  180 (2, 3), a crop of 5000 x 3000 (4) or CreateGray
//                                  (5) into the store, on 4 and min(8, nproc) threads;
//                                  the result is checked byte for byte
//   BM_MemoryToStoreRot90/threads  the picture in memory turned by 90 into the store
//   BM_StoreToStoreLz4/op/threads  its reference: decompressing every source band the
//                                  operation reads once and compressing every result
//                                  band once, raw LZ4 as the store calls it, in one
//                                  parallel region on the same threads
//   BM_StoreToStoreFiles/op/threads the same with the band files' cost: each
//                                  source band read from its own file, each
//                                  result band written to a new ".part" file
//                                  and renamed, as the store does
//
// The child runs on min(8, nproc) threads. The bound checked for it is one
// 2,000-row band of the source, one of the result and 64 MiB. The forking benchmarks run first: the parent starts
// OpenMP only in the store-to-store ones after them, so each child starts
// its own worker pool after the fork.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <omp.h>

#include "bench_memory.h"
#include "bitmapbuffer/bitmapbuffer.h"
#include "picture.h"

namespace {

using bbBench::ResetPeak;
using bbBench::StatusKiB;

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


struct ChildReport {
    long baselineKiB;
    long peakKiB;
    int checked;   // 1 when the sample pixels were right
};

// The child: one transformation of the shared store image.
[[noreturn]] void RunChild(int op, int fd)
{
    ChildReport report{StatusKiB("VmRSS:"), 0, 0};
    omp_set_num_threads(int(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))));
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
    if (double(report.peakKiB) / 1024.0 > kBoundMiB) {
        static std::string message;
        message = "peak resident memory " + std::to_string(report.peakKiB / 1024) + " MiB above the bound";
        state.SkipWithError(message.c_str());
    }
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

// ---- store to store on 4 and N threads, against raw LZ4 on the same threads

// The 6000 x 4000 RGB picture of bench/picture.h in the store, and what each
// operation makes of it in the store: the library's call against
// decompressing every source band it reads once plus compressing every
// result band once (LZ4, as the store calls it), on the same threads.
constexpr unsigned kPicW = 6000, kPicH = 4000;
enum StoreOp { kFlipH, kFlipV, kRot90, kRot180, kCrop, kGray, kStoreOps };
const char* const kOpNames[kStoreOps] = {"flipH", "flipV", "rot90", "rot180", "crop", "gray"};
// The crop's rectangle: no edge on a band boundary.
constexpr RECT kCropRect = {500, 500, 5500, 3500};

const std::vector<uint8_t>& PictureBytes()
{
    static const std::vector<uint8_t> p = bbBench::Picture(kPicW, kPicH);
    return p;
}

BitmapBuffer* StorePicture()
{
    static std::unique_ptr<BitmapBuffer, Release> image = [] {
        std::unique_ptr<BitmapBuffer, Release> im(new (bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer)))
                                                      BitmapBuffer(kPicW, kPicH, kPicW * 3, RGB, 300, 0, nullptr, false));
        const size_t bpr = size_t(kPicW) * 3;
        for (unsigned y = 0; y < kPicH; y += kBand) {
            const unsigned n = std::min(kBand, kPicH - y);
            unsigned char* rows = im->Lock(y, n);
            std::memcpy(rows, PictureBytes().data() + y * bpr, n * bpr);
            im->Unlock(rows);
        }
        return im;
    }();
    return image.get();
}

// The expected result: width, height, bytes per row, bytes.
struct Expected {
    unsigned width = 0, height = 0;
    size_t bpr = 0;
    std::vector<uint8_t> bytes;
    unsigned firstSourceRow = 0, sourceRows = kPicH;   // the source rows the operation reads
};

Expected Expect(int op)
{
    Expected e;
    const std::vector<uint8_t>& p = PictureBytes();
    const size_t sbpr = size_t(kPicW) * 3;
    const bool quarter = op == kRot90;
    e.width = quarter ? kPicH : op == kCrop ? unsigned(kCropRect.right - kCropRect.left) : kPicW;
    e.height = quarter ? kPicW : op == kCrop ? unsigned(kCropRect.bottom - kCropRect.top) : kPicH;
    e.bpr = size_t(e.width) * (op == kGray ? 1 : 3);
    e.bytes.resize(e.bpr * e.height);
    if (op == kCrop) {
        e.firstSourceRow = unsigned(kCropRect.top);
        e.sourceRows = e.height;
    }
    for (unsigned y = 0; y < e.height; ++y) {
        uint8_t* out = e.bytes.data() + y * e.bpr;
        for (unsigned x = 0; x < e.width; ++x) {
            unsigned sx = x, sy = y;
            switch (op) {
            case kFlipH: sx = kPicW - 1 - x; break;
            case kFlipV: sy = kPicH - 1 - y; break;
            case kRot90: sx = y, sy = kPicH - 1 - x; break;
            case kRot180: sx = kPicW - 1 - x, sy = kPicH - 1 - y; break;
            case kCrop: sx = x + unsigned(kCropRect.left), sy = y + unsigned(kCropRect.top); break;
            default: break;
            }
            const uint8_t* in = p.data() + sy * sbpr + size_t(sx) * 3;
            if (op == kGray)
                out[x] = uint8_t((77 * in[0] + 150 * in[1] + 29 * in[2] + 128) >> 8);
            else
                std::memcpy(out + size_t(x) * 3, in, 3);
        }
    }
    return e;
}

BitmapBuffer* RunOp(int op, const BitmapBuffer* src)
{
    switch (op) {
    case kFlipH: return bbTransformations::CreateFlipH(src, nullptr);
    case kFlipV: return bbTransformations::CreateFlipV(src, nullptr);
    case kRot90: return bbTransformations::CreateRotated(src, 90, nullptr);
    case kRot180: return bbTransformations::CreateRotated(src, 180, nullptr);
    case kCrop: {
        RECT r = kCropRect;
        return bbTransformations::CreateCrop(src, r, nullptr);
    }
    default: return bbTransformations::CreateGray(src, nullptr);
    }
}

bool SameAsExpected(const BitmapBuffer& image, const Expected& e)
{
    if (image.Width() != e.width || image.Height() != e.height || image.BytesPerRow() != e.bpr || image.InMemory())
        return false;
    for (unsigned y = 0; y < e.height; y += kBand) {
        const unsigned n = std::min(kBand, e.height - y);
        const unsigned char* rows = image.Lock(y, n);
        const bool same = rows && std::memcmp(rows, e.bytes.data() + y * e.bpr, n * e.bpr) == 0;
        image.Unlock(rows);
        if (!same)
            return false;
    }
    return true;
}

// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds()
{
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times operation `op` of `src` on `threads` threads and checks the last
// result against the expected bytes.
void TimeOp(benchmark::State& state, int op, const BitmapBuffer* src, int threads)
{
    const Expected e = Expect(op);
    omp_set_num_threads(threads);
    std::unique_ptr<BitmapBuffer, Release> last;
    double cpu = 0;
    for (auto _ : state) {
        last.reset();
        const double cpu0 = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        BitmapBuffer* out = RunOp(op, src);
        const auto end = std::chrono::steady_clock::now();
        cpu += ProcessCpuSeconds() - cpu0;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        last.reset(out);
    }
    // Every thread's CPU time per call: the work, whatever the waits.
    state.counters["cpu_all_ms"] = cpu * 1e3 / double(state.iterations());
    if (!last || !SameAsExpected(*last, e))
        state.SkipWithError("no result, or other bytes than expected");
}

// args: operation, threads
void BM_StoreToStore(benchmark::State& state)
{
    const int op = int(state.range(0));
    TimeOp(state, op, StorePicture(), int(state.range(1)));
    state.SetLabel(kOpNames[op]);
}

// The reference: the source bands the operation reads, LZ4-compressed as
// the store holds them, decompressed once each, and the expected result's
// bands compressed once each, in one parallel region on the same threads.
// With `files`, the same loop also pays what a band file costs the store and
// nothing else: each source band is read from a file of its own (open, fstat,
// one pread, close) before it is decompressed, and each compressed result
// band is written to a new "<name>.part" and renamed over its name, in a
// folder of the temporary folder. Result files are removed between the timed
// calls, as the library's result is released outside its timing.
void TimeLz4Reference(benchmark::State& state, bool files)
{
    const int op = int(state.range(0));
    const int threads = int(state.range(1));
    const Expected e = Expect(op);
    const size_t sbpr = size_t(kPicW) * 3;
    const unsigned firstBand = e.firstSourceRow / kBand;
    const unsigned endBand = (e.firstSourceRow + e.sourceRows + kBand - 1) / kBand;
    std::vector<std::vector<char>> packed;
    std::vector<int> rawSize;
    for (unsigned b = firstBand; b < endBand; ++b) {
        const unsigned n = std::min(kBand, kPicH - b * kBand);
        const int raw = int(n * sbpr);
        std::vector<char> out(size_t(LZ4_compressBound(raw)) + 4);
        const int got = LZ4_compress_default(reinterpret_cast<const char*>(PictureBytes().data() + b * kBand * sbpr),
                                             out.data() + 4, raw, int(out.size() - 4));
        const uint32_t length = uint32_t(got);
        std::memcpy(out.data(), &length, 4);  // little-endian hosts, as the band files
        out.resize(size_t(got) + 4);
        packed.push_back(std::move(out));
        rawSize.push_back(raw);
    }
    const unsigned resultBands = (e.height + kBand - 1) / kBand;
    std::string dir;
    if (files) {
        const char* t = std::getenv("TMPDIR");
        std::string pattern = std::string(t && *t ? t : "/tmp") + "/bbbench_files_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (!mkdtemp(name.data())) {
            state.SkipWithError("no scratch folder");
            return;
        }
        dir = name.data();
        for (size_t b = 0; b < packed.size(); ++b) {
            std::FILE* f = std::fopen((dir + "/s" + std::to_string(b)).c_str(), "wb");
            const bool ok = f && std::fwrite(packed[b].data(), 1, packed[b].size(), f) == packed[b].size();
            if (f)
                std::fclose(f);
            if (!ok) {
                state.SkipWithError("cannot write a source band file");
                return;
            }
        }
    }
    const size_t bandBytes = kBand * std::max(sbpr, e.bpr);
    const size_t workBytes = size_t(LZ4_compressBound(int(bandBytes))) + 4;
    std::vector<std::vector<char>> work(static_cast<size_t>(threads), std::vector<char>(workBytes));
    std::vector<std::vector<char>> in(static_cast<size_t>(threads), std::vector<char>(workBytes));
    std::atomic<bool> bad{false};
    double cpu = 0;
    for (auto _ : state) {
        const double cpu0 = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads)
        {
            char* buf = work[size_t(omp_get_thread_num())].data();
            char* read = in[size_t(omp_get_thread_num())].data();
#pragma omp for schedule(dynamic, 1)
            for (size_t b = 0; b < packed.size(); ++b) {
                const char* bytes = packed[b].data();
                if (files) {
                    const int fd = ::open((dir + "/s" + std::to_string(b)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                    struct stat st {};
                    if (fd < 0 || ::fstat(fd, &st) != 0 || size_t(st.st_size) != packed[b].size() ||
                        ::pread(fd, read, packed[b].size(), 0) != ssize_t(packed[b].size()))
                        bad = true;
                    if (fd >= 0)
                        ::close(fd);
                    bytes = read;
                }
                if (LZ4_decompress_safe(bytes + 4, buf, int(packed[b].size() - 4), rawSize[b]) != rawSize[b])
                    bad = true;
            }
#pragma omp for schedule(dynamic, 1)
            for (unsigned b = 0; b < resultBands; ++b) {
                const unsigned n = std::min(kBand, e.height - b * kBand);
                const int got = LZ4_compress_default(reinterpret_cast<const char*>(e.bytes.data() + b * kBand * e.bpr),
                                                     buf + 4, int(n * e.bpr), int(workBytes - 4));
                if (got <= 0) {
                    bad = true;
                    continue;
                }
                if (files) {
                    const uint32_t length = uint32_t(got);
                    std::memcpy(buf, &length, 4);
                    const std::string name = dir + "/r" + std::to_string(b);
                    const std::string part = name + ".part";
                    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                    const bool ok = fd >= 0 && ::write(fd, buf, size_t(got) + 4) == ssize_t(got) + 4;
                    if (fd >= 0 && ::close(fd) != 0)
                        bad = true;
                    if (!ok || ::rename(part.c_str(), name.c_str()) != 0)
                        bad = true;
                }
            }
        }
        const auto end = std::chrono::steady_clock::now();
        cpu += ProcessCpuSeconds() - cpu0;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (files) {
            state.PauseTiming();
            for (unsigned b = 0; b < resultBands; ++b)
                ::unlink((dir + "/r" + std::to_string(b)).c_str());
            state.ResumeTiming();
        }
    }
    state.counters["cpu_all_ms"] = cpu * 1e3 / double(state.iterations());
    if (files) {
        for (size_t b = 0; b < packed.size(); ++b)
            ::unlink((dir + "/s" + std::to_string(b)).c_str());
        ::rmdir(dir.c_str());
    }
    if (bad)
        state.SkipWithError("LZ4 or a band file failed");
    state.SetLabel(kOpNames[op]);
}

void BM_StoreToStoreLz4(benchmark::State& state)
{
    TimeLz4Reference(state, false);
}

// The reference with the band files' cost: how near the library comes to
// what LZ4 and the file system alone take.
void BM_StoreToStoreFiles(benchmark::State& state)
{
    TimeLz4Reference(state, true);
}

void StoreOpArgs(benchmark::internal::Benchmark* b)
{
    const int n = int(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
    for (int op = 0; op < kStoreOps; ++op)
        for (int t : {4, n})
            b->Args({op, t});
}
BENCHMARK(BM_StoreToStore)->ArgNames({"op", "threads"})->Apply(StoreOpArgs)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same picture in memory turned by 90 into the store (the result of a
// right-angle turn is always in the store), on 4 and N threads.
void BM_MemoryToStoreRot90(benchmark::State& state)
{
    static std::unique_ptr<BitmapBuffer, Release> src = [] {
        std::unique_ptr<BitmapBuffer, Release> im(new (bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer)))
                                                      BitmapBuffer(kPicW, kPicH, kPicW * 3, RGB, 300, 0, nullptr, true));
        unsigned char* rows = im->Lock(0, kPicH);
        std::memcpy(rows, PictureBytes().data(), PictureBytes().size());
        im->Unlock(rows);
        return im;
    }();
    TimeOp(state, kRot90, src.get(), int(state.range(0)));
}
BENCHMARK(BM_MemoryToStoreRot90)
    ->ArgName("threads")
    ->Arg(4)
    ->Arg(int(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreToStoreLz4)->ArgNames({"op", "threads"})->Apply(StoreOpArgs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreToStoreFiles)->ArgNames({"op", "threads"})->Apply(StoreOpArgs)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
