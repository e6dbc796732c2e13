// What a band file costs the kernel, apart from the LZ4 call: writing and
// reading 2,000,000 bytes (a 6000-pixel RGB band that barely compresses) in
// the store's way and in the ways it could take instead, on N threads, so
// the store-to-store figures can be read against the file system's floor.
//
//   BM_BandFileWrite/way/threads   256 files written in parallel:
//     way 0  a new "<name>.part", written and renamed over its name (the store)
//     way 1  a new file written under its name (no rename)
//     way 2  the same bytes written over an existing file of that length
//            (its page-cache pages reused, no new pages)
//     way 3  the bytes copied into fresh heap memory (a band kept in memory)
//   BM_BandFileRead/way/threads    256 such files read in parallel:
//     way 0  open, fstat, one pread into the worker's buffer, close (the store)
//     way 1  a copy from memory into the worker's buffer (no file)
//
// Files lie in a folder of the temporary folder (TMPDIR or /tmp), as the
// store's do; the files a timed run makes are removed outside its timing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

namespace {

constexpr size_t kBytes = 2000000;
constexpr int kFiles = 256;

const std::vector<char>& Bytes()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> b(kBytes);
        std::mt19937 random(7);
        for (char& c : b)
            c = char(random());
        return b;
    }();
    return bytes;
}

// The scratch folder, made on first use and removed (empty) at exit.
char g_folder[4096];

std::string Folder()
{
    static const std::string dir = [] {
        const char* t = std::getenv("TMPDIR");
        std::string pattern = std::string(t && *t ? t : "/tmp") + "/bbbench_bandfiles_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (!mkdtemp(name.data()) || name.size() > sizeof g_folder)
            return std::string();
        std::memcpy(g_folder, name.data(), name.size());
        std::atexit([] { ::rmdir(g_folder); });
        return std::string(g_folder);
    }();
    return dir;
}

std::string Name(int i)
{
    return Folder() + "/b" + std::to_string(i);
}

bool WriteNew(const std::string& name, const char* bytes)
{
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes, kBytes) == ssize_t(kBytes);
    return ::close(fd) == 0 && ok;
}

void RemoveAll()
{
    for (int i = 0; i < kFiles; ++i) {
        ::unlink(Name(i).c_str());
        ::unlink((Name(i) + ".part").c_str());
    }
}

// An empty scratch folder, or one with the kFiles files of Bytes() when
// `filled`; false (the run skipped) when it cannot be had.
bool Prepare(benchmark::State& state, bool filled)
{
    if (Folder().empty()) {
        state.SkipWithError("no scratch folder");
        return false;
    }
    RemoveAll();
    for (int i = 0; filled && i < kFiles; ++i)
        if (!WriteNew(Name(i), Bytes().data())) {
            state.SkipWithError("cannot write a file");
            return false;
        }
    return true;
}

// args: way, threads
void BM_BandFileWrite(benchmark::State& state)
{
    const int way = int(state.range(0));
    const int threads = int(state.range(1));
    const char* bytes = Bytes().data();
    if (!Prepare(state, way == 2))
        return;
    std::atomic<bool> bad{false};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = Name(i);
            bool ok = true;
            switch (way) {
            case 0: {
                const std::string part = name + ".part";
                ok = WriteNew(part, bytes) && ::rename(part.c_str(), name.c_str()) == 0;
                break;
            }
            case 1: ok = WriteNew(name, bytes); break;
            case 2: {
                const int fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                ok = fd >= 0 && ::pwrite(fd, bytes, kBytes, 0) == ssize_t(kBytes);
                ok = fd >= 0 && ::close(fd) == 0 && ok;
                break;
            }
            default: {
                std::unique_ptr<char[]> copy(new char[kBytes]);
                std::memcpy(copy.get(), bytes, kBytes);
                benchmark::DoNotOptimize(copy.get());
                break;
            }
            }
            if (!ok)
                bad = true;
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (way < 2) {
            state.PauseTiming();
            RemoveAll();
            state.ResumeTiming();
        }
    }
    RemoveAll();
    if (bad)
        state.SkipWithError("a write failed");
    static const char* const kWays[] = {"new .part + rename", "new file", "over an existing file", "heap copy"};
    state.SetLabel(kWays[way]);
}

// args: way, threads
void BM_BandFileRead(benchmark::State& state)
{
    const int way = int(state.range(0));
    const int threads = int(state.range(1));
    const char* bytes = Bytes().data();
    if (!Prepare(state, true))
        return;
    std::vector<std::vector<char>> buffers{size_t(threads), std::vector<char>(kBytes)};
    std::atomic<bool> bad{false};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
        for (int i = 0; i < kFiles; ++i) {
            char* buffer = buffers[size_t(omp_get_thread_num())].data();
            if (way == 0) {
                const int fd = ::open(Name(i).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                struct stat st {};
                if (fd < 0 || ::fstat(fd, &st) != 0 || ::pread(fd, buffer, kBytes, 0) != ssize_t(kBytes))
                    bad = true;
                if (fd >= 0)
                    ::close(fd);
            } else {
                std::memcpy(buffer, bytes, kBytes);
            }
            // What was read is the file's bytes (a cheap look at both ends).
            if (std::memcmp(buffer, bytes, 64) != 0 || std::memcmp(buffer + kBytes - 64, bytes + kBytes - 64, 64) != 0)
                bad = true;
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    RemoveAll();
    if (bad)
        state.SkipWithError("a read failed");
    static const char* const kWays[] = {"open + pread", "memory copy"};
    state.SetLabel(kWays[way]);
}

void Threads(benchmark::internal::Benchmark* b, int ways)
{
    const int n = int(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
    for (int way = 0; way < ways; ++way)
        for (int t : {4, n})
            b->Args({way, t});
}

BENCHMARK(BM_BandFileWrite)
    ->ArgNames({"way", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { Threads(b, 4); })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandFileRead)
    ->ArgNames({"way", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { Threads(b, 2); })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
