// The antialiased resize (CreateReduced) against OpenCV and libvips,
// measured in the same run.
//
//   BM_Reduce/<area|lanczos3>/<threads>/<vector>  6000 x 4000 RGB -> 1500 x 1000 in memory,
//                                                 vector kernels on (1) or the plain loops (0)
//   BM_CvResize/<area|lanczos4>/<threads>         cv::resize INTER_AREA / INTER_LANCZOS4, same sizes
//   BM_WholeProcess/<side>                        per iteration, one after the other:
//                                                 `bbimg resize --scale 25 --method lanczos3`,
//                                                 `vips resize 0.25`, `bbimg ... --method bilinear` and
//                                                 the parent commit's bbimg (BB_BASE_BBIMG) with no method,
//                                                 of a 6000 x 4000 and a 20000 x 20000 JPEG to JPEG,
//                                                 the same threads; each command's peak memory
//   BM_PeakStore/<area|lanczos3>                  20000 x 20000 Gray store -> 5000 x 5000 store,
//                                                 8 threads: the peak resident memory the call adds
//   BM_Quality/<photo>                            PSNR of lanczos3 (and of vips resize 0.25 and of
//                                                 CreateResized's bilinear) 4x
//                                                 reductions against the rounded 4 x 4 block means,
//                                                 on the photographs of python3-skimage
//
// Every benchmark checks what it produced: the area reduction against the
// block means it must equal exactly, Lanczos-3 within a small distance of
// them, OpenCV's result size, each process's output size and status.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_memory.h"
#include "bitmapbuffer/bitmapbuffer.h"
#include "transform/geometry_internal.h"

#if defined(BB_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

// Times and checks four-to-one reductions of one computed picture, and scores the same reduction
// on photographs. PictureValue supplies the pixels of the in-memory source, of the large gray
// store and of the JPEG files, so results can be recomputed from the position alone. In-memory
// results are compared with BlockMean, while whole commands run through Spawn, which returns their
// status, time and peak memory. A benchmark that finds a wrong result reports it with
// SkipWithError, so its numbers are not shown as valid. The vector kernel switch and the thread
// counts are process-wide, so a benchmark's setting stays in force until something sets it again.
extern char** environ;

namespace {

using bbBench::ResetPeak;
using bbBench::StatusKiB;

// Both sides shrink by exactly 4 (6000 / 4 = 1500, 4000 / 4 = 1000), which BlockMean takes for
// granted. The large sizes are also the period at which PictureValue is repeated for bigger
// images.
constexpr unsigned kW = 6000, kH = 4000, kSmallW = 1500, kSmallH = 1000;
// Indexed by the same benchmark argument that is cast to reduceType, so the order has to follow
// that enum's values.
const char* const kMethods[] = {"area", "lanczos3"};

// The images here are built by placement new in a block from GlobalAlloc, so they must be given
// back through ReleaseImage and not by delete.
struct Release {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};
using Image = std::unique_ptr<BitmapBuffer, Release>;

// A photo-like picture: gradients with hashed texture, a pure function of
// the position.
inline uint8_t PictureValue(unsigned x, unsigned y, unsigned c)
{
    // Unsigned products wrap around by definition, so the hash gives the same texture on every
    // run.
    uint32_t h = x * 73856093u ^ y * 19349663u ^ c * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The gradient wraps at 256 instead of saturating. At x = 3000, y = 2000, c = 1 it is 127 + 64
    // + 40 = 231; near the far corner in channel 2, 254 + 127 + 80 = 461 becomes 205.
    const int base = int((x * 255u) / kW + (y * 128u) / kH + c * 40u) % 256;
    // The noise runs from -8 to 7, so the sum can leave the byte range. Without the clamp 262
    // would turn into 6 in the cast, a hard speck in a smooth area.
    return uint8_t(std::min(255, std::max(0, base + int(h & 15u) - 8)));
}

// Built on the first call and kept for the rest of the process, 72,000,000 bytes. Callers have to
// touch it before their timed loop, or the first iteration would also pay for the building.
const std::vector<uint8_t>& Large()
{
    static const std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(size_t(kW) * kH * 3);
        for (unsigned y = 0; y < kH; ++y)
            for (unsigned x = 0; x < kW; ++x)
                for (unsigned c = 0; c < 3; ++c)
                    v[(size_t(y) * kW + x) * 3 + c] = PictureValue(x, y, c);
        return v;
    }();
    return p;
}

// Copies tightly packed RGB rows into a new in-memory image. `rgb` must hold w * h * 3 bytes and
// need not outlive the call.
Image FromRgb(const uint8_t* rgb, unsigned w, unsigned h)
{
    void* block = bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer));
    Image image(new (block) BitmapBuffer(w, h, w * 3, RGB, 300, 0, nullptr, true));
    unsigned char* rows = image->Lock(0, h);
    std::memcpy(rows, rgb, size_t(w) * h * 3);
    image->Unlock(rows);
    return image;
}

// The rounded mean of the 4 x 4 block of (x, y), channel c.
int BlockMean(const uint8_t* rgb, unsigned w, unsigned x, unsigned y, unsigned c)
{
    // Sixteen bytes add up to at most 4080, far inside an int. The caller must keep x and y within
    // the reduced size, since the block is read without a bounds check.
    int sum = 0;
    for (unsigned j = 0; j < 4; ++j)
        for (unsigned i = 0; i < 4; ++i)
            sum += rgb[((size_t(y) * 4 + j) * w + x * 4 + i) * 3 + c];
    // Adding half the divisor rounds halves up: a sum of 40 (mean 2.5) gives 48 / 16 = 3, a sum of
    // 39 gives 47 / 16 = 2.
    return (sum + 8) / 16;
}

// Area must equal the block means exactly; Lanczos-3 must stay near them
// (mean absolute difference on sampled rows below 4).
bool CheckAgainstBlocks(const BitmapBuffer& out, const uint8_t* rgb, unsigned w, bool area)
{
    const unsigned char* rows = out.Lock(0, out.Height());
    // A failed lock clears `ok`, which skips the loops and the unlock below.
    bool ok = rows != nullptr;
    double diff = 0;
    size_t n = 0;
    // Every 37th row keeps the check short: 1000 output rows give the 28 rows 0, 37, ... 999, each
    // compared over its full width.
    for (unsigned y = 0; ok && y < out.Height(); y += 37)
        for (unsigned x = 0; x < out.Width(); ++x)
            for (unsigned c = 0; c < 3; ++c) {
                // The index takes output rows to be Width() * 3 bytes apart with no padding
                // between them.
                const int d = std::abs(int(rows[(size_t(y) * out.Width() + x) * 3 + c]) - BlockMean(rgb, w, x, y, c));
                if (area && d != 0)
                    ok = false;
                diff += d;
                ++n;
            }
    if (rows)
        out.Unlock(rows);
    // `ok` has to be tested first: after a failed lock n is 0 and the division would be 0 / 0.
    return ok && diff / double(n) < 4.0;
}

// The source is built before the loop, so an iteration covers the reduction and the release of its
// result, which goes out of scope at the end of the body.
void BM_Reduce(benchmark::State& state)
{
    const auto type = bbTransformations::reduceType(state.range(0));
    const int threads = int(state.range(1));
    // This switch outlives the benchmark. It is set back to true after the loop, also when the
    // loop breaks off, so that the store and quality benchmarks do not inherit the plain loops.
    bbGeometry::SetVectorKernelsForTests(state.range(2) != 0);
    omp_set_num_threads(threads);
    Image source = FromRgb(Large().data(), kW, kH);
    bool checked = false;
    for (auto _ : state) {
        Image out(bbTransformations::CreateReduced(source.get(), kSmallW, kSmallH, type, threads > 1, nullptr, true));
        if (!out) {
            state.SkipWithError("no result");
            break;
        }
        // The check needs a real result, so it runs inside the loop, but once and with the clock
        // stopped.
        if (!checked) {
            state.PauseTiming();
            checked = true;
            if (!CheckAgainstBlocks(*out, Large().data(), kW, type == bbTransformations::rdArea))
                state.SkipWithError("the reduction is not the block means");
            state.ResumeTiming();
        }
    }
    bbGeometry::SetVectorKernelsForTests(true);
    state.SetLabel(std::string(kMethods[state.range(0)]) + (state.range(2) ? " vector" : " plain"));
    state.counters["threads"] = threads;
}
// The product gives four vector runs, both methods on 1 and 8 threads; the two Args lines add the
// plain loops on one thread. Wall time is used because the CPU time of the main thread would leave
// out the work of the other threads.
BENCHMARK(BM_Reduce)
    ->ArgsProduct({{0, 1}, {1, 8}, {1}})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#if defined(BB_HAVE_OPENCV)
// The Mat wraps the shared picture without copying it, hence the const_cast; resize only reads its
// source. `dst` is allocated in the first iteration and reused afterwards because its size stays
// the same, whereas BM_Reduce makes a new image each time.
void BM_CvResize(benchmark::State& state)
{
    const int interpolation = state.range(0) == 0 ? cv::INTER_AREA : cv::INTER_LANCZOS4;
    const int threads = int(state.range(1));
    cv::setNumThreads(threads);
    const cv::Mat src(kH, kW, CV_8UC3, const_cast<uint8_t*>(Large().data()));
    cv::Mat dst;
    for (auto _ : state) {
        cv::resize(src, dst, cv::Size(kSmallW, kSmallH), 0, 0, interpolation);
        benchmark::DoNotOptimize(dst.data);
    }
    if (dst.cols != int(kSmallW) || dst.rows != int(kSmallH))
        state.SkipWithError("cv::resize gave another size");
    state.SetLabel(state.range(0) == 0 ? "INTER_AREA" : "INTER_LANCZOS4");
    state.counters["threads"] = threads;
}
BENCHMARK(BM_CvResize)->ArgsProduct({{0, 1}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ------------------------------------------------------------ memory


void BM_PeakStore(benchmark::State& state)
{
    // One byte per pixel makes this source 400,000,000 bytes. It is created with the last
    // constructor argument false, unlike the images of FromRgb, and the result is required not to
    // be in memory either.
    constexpr unsigned side = 20000, small = 5000;
    omp_set_num_threads(8);
    void* block = bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer));
    Image source(new (block) BitmapBuffer(side, side, side, Gray, 300, 0, nullptr, false));
    // Locking 128 rows at a time asks for 2,560,000 bytes instead of the whole picture. The last
    // strip is shorter: 20000 - 156 * 128 = 32 rows.
    for (unsigned y = 0; y < side; y += 128) {
        const unsigned n = std::min(128u, side - y);
        unsigned char* rows = source->Lock(y, n);
        for (unsigned j = 0; j < n; ++j)
            for (unsigned x = 0; x < side; ++x)
                rows[size_t(j) * side + x] = PictureValue(x % kW, (y + j) % kH, 1);
        source->Unlock(rows);
    }
    double added = 0;
    for (auto _ : state) {
        // Reset the high-water mark to the resident memory now.
        ResetPeak();
        // The order matters: the mark is reset, the present size is read, and only then does the
        // reduction run. Memory used earlier, such as by the filling above, would otherwise count
        // as the call's own.
        const long before = StatusKiB("VmRSS:");
        Image out(bbTransformations::CreateReduced(source.get(), small, small,
                                                   bbTransformations::reduceType(state.range(0)), true, nullptr,
                                                   false));
        // Read while the result is still alive. The values are in KiB: a mark 51,200 above the
        // starting size is reported as 50 MiB.
        added = double(StatusKiB("VmHWM:") - before) / 1024.0;
        if (!out || out->Width() != small || out->InMemory()) {
            state.SkipWithError("no store result");
            break;
        }
    }
    state.SetLabel(kMethods[state.range(0)]);
    state.counters["peak_added_MiB"] = added;
    state.counters["threads"] = 8;
}
// A single iteration is enough because the counter keeps only the last reading; the elapsed time
// is secondary here.
BENCHMARK(BM_PeakStore)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------------ processes

struct Child {
    // Stays -1 when the command could not be started or ended without an exit code, so a test
    // against 0 covers those cases too.
    int status = -1;
    double seconds = 0;
    // 0 stands for no reading.
    long peakKiB = 0;
};

// Runs `args` under /usr/bin/time, which reports the command's own peak
// resident memory: the rusage of a child spawned from here would include
// this process's resident memory at the spawn, which the kernel carries
// over an exec.
Child Spawn(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv)
{
    // The name is the same for each call in this process. That works because Spawn waits for the
    // child and removes the file before it returns, so two calls must not overlap.
    const std::string peakFile = "/tmp/bench_reduce_peak_" + std::to_string(getpid()) + ".txt";
    // The figure goes to a file because the child's standard error is sent to /dev/null below. %M
    // prints the peak in KiB.
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
    args.insert(args.end(), command.begin(), command.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv holds pointers into these strings, so `all` must neither grow nor go away before the
    // spawn. The same holds for `env` and envp.
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra settings come first because a lookup such as getenv takes the first match; an
    // inherited VIPS_CONCURRENCY further back is then ignored.
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    Child c;
    // The clock covers the start of /usr/bin/time as well as the command. That small cost is the
    // same for the commands being compared.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawnp returns an error number rather than -1, so anything but 0 is a failure, and `c`
    // goes back with its default status.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return c;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (FILE* f = fopen(peakFile.c_str(), "r")) {
        // If the file does not begin with a number, as when time puts a message about a failed
        // command first, the peak is left at 0.
        if (fscanf(f, "%ld", &c.peakKiB) != 1)
            c.peakKiB = 0;
        fclose(f);
    }
    unlink(peakFile.c_str());
    return c;
}

// A JPEG of the picture function (quality 90), written row by row so a
// 20000 x 20000 one needs no whole-image buffer.
std::string MakeJpeg(unsigned w, unsigned h)
{
    // Size and process id in the name keep runs side by side from sharing a file. The caller has
    // to delete it.
    const std::string path = "/tmp/bench_reduce_" + std::to_string(w) + "x" + std::to_string(h) + "_" +
                             std::to_string(getpid()) + ".jpg";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own. Beyond
    // 6000 x 4000 the picture repeats.
    while (cinfo.next_scanline < h) {
        const unsigned y = cinfo.next_scanline;
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c)
                row[size_t(x) * 3 + c] = PictureValue(x % kW, y % kH, c);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    // Finishing writes the remaining compressed data through `f`, so it must come before the file
    // is closed.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    fclose(f);
    return path;
}

// Reads only the header, which is enough for the size and keeps the check cheap for large files.
// Returns false, with w and h untouched, if the file cannot be opened.
bool JpegSize(const std::string& path, unsigned& w, unsigned& h)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    w = cinfo.image_width;
    h = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return true;
}

// The four commands of one iteration, run one after the other so that each
// iteration's ratio compares runs made under the same machine load. Times
// are means over the iterations; the ratio is the median of the
// iterations' ratios.
void BM_WholeProcess(benchmark::State& state)
{
    const unsigned w = state.range(0) == 0 ? kW : 20000, h = state.range(0) == 0 ? kH : 20000;
    const char* base = std::getenv("BB_BASE_BBIMG");
    const int threads = std::min(8, omp_get_num_procs());
    const std::string in = MakeJpeg(w, h);
    const std::string out = "/tmp/bench_reduce_out_" + std::to_string(getpid()) + ".jpg";
    const std::string t = std::to_string(threads);
    struct Command {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // The first two positions are fixed: the reported time is taken from index 0 and the ratio
    // divides index 0 by index 1. New commands belong at the end.
    std::vector<Command> commands = {
        {"lanczos3", {BBIMG_PATH, "resize", in, out, "--scale", "25", "--method", "lanczos3", "--threads", t, "--quiet"}, {}},
        {"vips", {"vips", "resize", in, out + "[Q=90]", "0.25"}, {"VIPS_CONCURRENCY=" + t}},
        {"bilinear", {BBIMG_PATH, "resize", in, out, "--scale", "25", "--method", "bilinear", "--threads", t, "--quiet"}, {}},
    };
    // The parent commit's bbimg, whose default for every resize is bilinear.
    if (base)
        commands.push_back({"before", {base, "resize", in, out, "--scale", "25", "--threads", t, "--quiet"}, {}});
    std::vector<double> seconds(commands.size(), 0.0);
    std::vector<long> peak(commands.size(), 0);
    std::vector<double> ratios;
    size_t round = 0;
    for (auto _ : state) {
        // Indexed by command and not by running order, so the rotation below does not mix up the
        // results.
        std::vector<double> now(commands.size(), 0.0);
        // Each iteration starts with the next command, so no command always
        // runs first (cold caches) or after the same one.
        for (size_t i = 0; i < commands.size(); ++i) {
            // With four commands, round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0.
            const size_t k = (i + round) % commands.size();
            const Child c = Spawn(commands[k].args, commands[k].env);
            unsigned ow = 0, oh = 0;
            if (c.status != 0 || !JpegSize(out, ow, oh) || ow != w / 4 || oh != h / 4) {
                state.SkipWithError((std::string(commands[k].name) + " failed or wrote another size").c_str());
                break;
            }
            now[k] = c.seconds;
            seconds[k] += c.seconds;
            peak[k] = std::max(peak[k], c.peakKiB);
        }
        ++round;
        // Only the lanczos3 command counts as the benchmark's own time; the other commands appear
        // in the counters.
        state.SetIterationTime(now[0]);
        // The lower bound keeps a time of 0 from dividing by zero.
        ratios.push_back(now[0] / std::max(now[1], 1e-9));
    }
    unlink(out.c_str());
    unlink(in.c_str());
    const double n = double(state.iterations());
    for (size_t k = 0; k < commands.size(); ++k) {
        // Times are averaged over the iterations, while the peak is the highest one seen.
        state.counters[std::string(commands[k].name) + "_s"] = seconds[k] / n;
        state.counters[std::string(commands[k].name) + "_peak_MiB"] = double(peak[k]) / 1024.0;
    }
    std::sort(ratios.begin(), ratios.end());
    // With an even count this takes the upper of the two middle values: index 4 of 8 ratios, index
    // 2 of 4.
    if (!ratios.empty())
        state.counters["median_lanczos3_per_vips"] = ratios[ratios.size() / 2];
    state.counters["threads"] = threads;
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (base ? "" : " (no BB_BASE_BBIMG)"));
}
// With four commands, 8 iterations let each one go first twice, and the 4 iterations of the larger
// picture once.
BENCHMARK(BM_WholeProcess)->Arg(0)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeProcess)->Arg(1)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ quality

struct Rgb {
    // Rows are packed: `bytes` holds w * h * 3 values with no padding.
    unsigned w = 0, h = 0;
    std::vector<uint8_t> bytes;
};

// The order follows libpng's simplified interface: the version is set before the header is read,
// and the format after it, because reading the header fills in the file's own. PNG_IMAGE_SIZE
// depends on that format, so the buffer is sized last.
bool ReadPng(const std::string& path, Rgb& p)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    p.w = image.width;
    p.h = image.height;
    p.bytes.assign(PNG_IMAGE_SIZE(image), 0);
    return png_image_finish_read(&image, nullptr, p.bytes.data(), 0, nullptr) != 0;
}

bool WritePng(const std::string& path, const Rgb& p)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = p.w;
    image.height = p.h;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, p.bytes.data(), 0, nullptr) != 0;
}

// `b` must hold as many bytes as `a`. A mean squared error of 1 gives 48.13 dB and one of 4 gives
// 42.11 dB; identical pictures give infinity.
double Psnr(const Rgb& a, const uint8_t* b)
{
    double se = 0;
    for (size_t i = 0; i < a.bytes.size(); ++i) {
        const double d = double(a.bytes[i]) - double(b[i]);
        se += d * d;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (se / double(a.bytes.size())));
}

const char* const kPhotos[] = {"astronaut", "coffee", "chelsea"};

void BM_Quality(benchmark::State& state)
{
    const std::string name = kPhotos[state.range(0)];
    Rgb photo;
    if (!ReadPng("/usr/lib/python3/dist-packages/skimage/data/" + name + ".png", photo)) {
        state.SkipWithError("photo missing: install python3-skimage (scripts/deps.sh --bench)");
        return;
    }
    // Whole 4 x 4 blocks only: the source cut to multiples of four.
    Rgb cut;
    // Integer division drops the remainder: a width of 451 becomes 448. Otherwise the last output
    // column would have no full block to be compared with.
    cut.w = photo.w / 4 * 4;
    cut.h = photo.h / 4 * 4;
    cut.bytes.resize(size_t(cut.w) * cut.h * 3);
    // Copied row by row because the photograph's rows can be longer than those of the cut.
    for (unsigned y = 0; y < cut.h; ++y)
        std::memcpy(&cut.bytes[size_t(y) * cut.w * 3], &photo.bytes[size_t(y) * photo.w * 3], size_t(cut.w) * 3);
    Rgb means;
    means.w = cut.w / 4;
    means.h = cut.h / 4;
    means.bytes.resize(size_t(means.w) * means.h * 3);
    for (unsigned y = 0; y < means.h; ++y)
        for (unsigned x = 0; x < means.w; ++x)
            for (unsigned c = 0; c < 3; ++c)
                means.bytes[(size_t(y) * means.w + x) * 3 + c] = uint8_t(BlockMean(cut.bytes.data(), cut.w, x, y, c));

    // vips gets the same cut pixels through a lossless PNG, so the file format adds no error to
    // its score.
    const std::string in = "/tmp/bench_reduce_q_" + std::to_string(getpid()) + ".png";
    const std::string out = "/tmp/bench_reduce_qv_" + std::to_string(getpid()) + ".png";
    WritePng(in, cut);
    double ours = 0, vips = 0, bilinear = 0;
    for (auto _ : state) {
        Image source = FromRgb(cut.bytes.data(), cut.w, cut.h);
        Image r(bbTransformations::CreateReduced(source.get(), means.w, means.h, bbTransformations::rdLanczos3, true,
                                                 nullptr, true));
        if (!r) {
            state.SkipWithError("no result");
            break;
        }
        const unsigned char* rows = r->Lock(0, r->Height());
        ours = Psnr(means, rows);
        r->Unlock(rows);
        // The timed part is the copy into an image, the Lanczos-3 reduction and its score.
        // Bilinear and vips are measured for quality only, with the clock stopped.
        state.PauseTiming();
        Image b(bbTransformations::CreateResized(source.get(), means.w, means.h, bbTransformations::rtBilinear, true,
                                                 nullptr, true));
        if (b) {
            const unsigned char* brows = b->Lock(0, b->Height());
            bilinear = Psnr(means, brows);
            b->Unlock(brows);
        }
        state.ResumeTiming();
        state.PauseTiming();
        Rgb v;
        if (Spawn({"vips", "resize", in, out, "0.25"}, {}).status != 0 || !ReadPng(out, v) || v.w != means.w ||
            v.h != means.h) {
            state.SkipWithError("vips resize failed or gave another size");
            break;
        }
        vips = Psnr(means, v.bytes.data());
        state.ResumeTiming();
    }
    unlink(in.c_str());
    unlink(out.c_str());
    state.SetLabel(name + " " + std::to_string(cut.w) + "x" + std::to_string(cut.h));
    state.counters["psnr_lanczos3_dB"] = ours;
    state.counters["psnr_vips_dB"] = vips;
    state.counters["psnr_bilinear_dB"] = bilinear;
    state.counters["margin_dB"] = ours - vips;
    // If the loop broke off early, `vips` is still 0 and `ours` is not below -1, so the earlier
    // error message is not replaced by this one.
    if (ours < vips - 1.0)
        state.SkipWithError("lanczos3 is more than 1 dB below vips resize");
}
// The range has to match the entries of kPhotos, since the argument indexes that array unchecked.
BENCHMARK(BM_Quality)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
