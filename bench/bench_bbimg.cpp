// `bbimg run` on a 6000 x 4000 JPEG with a resize and a rotation, against
// the sum of its parts measured separately in the same iteration: libjpeg-
// turbo decoding the file into a plain buffer, the library's CreateResized
// and CreateRotated called directly, and libjpeg-turbo encoding the result.
// The ratio shows what the command line adds (process start, the band-wise
// reading into the image, progress, writing through a temporary name).
//
// Each iteration checks the command's output: its size, and its pixels
// against the in-process pipeline's (the same encoder settings give the
// same JPEG pixels).
#include <benchmark/benchmark.h>
#include <omp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "picture.h"

// Each round times a JPEG through decode, resize, rotation and encode in this process, then times
// a child process doing the same work on the same input. The input is encoded once, on first
// request, and its path is shared until main deletes it after the runs. The in-process result
// becomes the reference file. The child's file is decoded and compared with it, and the child's
// JSON summary supplies its own phase times. The child's wall time is the reported iteration time,
// while the parts appear as counters.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows are packed without padding, so row y starts at y * width * 3.
struct Raw {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

Raw Decode(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("cannot open " + path);
    jpeg_decompress_struct cinfo{};
    // The standard handler prints a message and ends the process on a fatal libjpeg error, so the
    // calls below need no result checks.
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // Must stand between the two calls: reading the header sets a default output colour space, and
    // starting the decompression fixes it.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    Raw raw;
    raw.width = cinfo.output_width;
    raw.height = cinfo.output_height;
    raw.rgb.resize(size_t(raw.width) * raw.height * 3);
    // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out afresh from
    // it on each pass.
    while (cinfo.output_scanline < raw.height) {
        JSAMPROW row = raw.rgb.data() + size_t(cinfo.output_scanline) * raw.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return raw;
}

// Quality 90 and the resolution in dots per inch, as bbimg writes JPEG.
void Encode(const std::string& path, const uint8_t* rgb, unsigned width, unsigned height, int dpi)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs the input colour space set first, and overwrites the other parameters, so quality and
    // density have to follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (dpi > 0) {
        // Unit 1 means dots per inch. With dpi at 0 or below, the density set by jpeg_set_defaults
        // stays.
        cinfo.density_unit = 1;
        cinfo.X_density = cinfo.Y_density = UINT16(dpi);
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < height) {
        // The libjpeg row type is not const, though compression just reads the samples.
        JSAMPROW row = const_cast<uint8_t*>(rgb + size_t(cinfo.next_scanline) * width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    fclose(f);
}

// The source image is built by placement new in a GlobalAlloc block, so a plain delete would not
// match its allocation.
struct Releaser {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};
using ImagePtr = std::unique_ptr<BitmapBuffer, Releaser>;

// Runs bbimg; its standard output (the --json summary) goes to `out`.
int RunBbimg(const std::vector<std::string>& args, const std::string& out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirection happens in the child, leaving this process's output alone. O_TRUNC drops the
    // summary of the iteration before.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {BBIMG_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers reach into the strings of `all`, which must stay unchanged until the spawn
    // has returned.
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, BBIMG_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number instead of setting errno. The -1 here, also used for a
    // child ended by a signal, cannot be confused with an exit status of 0 to 255.
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value after "key": in bbimg's --json summary (the first occurrence
// at or after `from`), or -1.
double JsonNumber(const std::string& json, const std::string& key, size_t from = 0)
{
    // The opening quote keeps "seconds" from matching inside "read_seconds". The 4 skips two
    // quotes, a colon and a space: for "seconds" the number starts 7 + 4 = 11 characters after the
    // match.
    size_t at = json.find("\"" + key + "\": ", from);
    return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 4);
}

const std::string& InputJpeg()
{
    // Built on the first call and reused after that. The process id keeps simultaneous runs from
    // sharing a file.
    static const std::string path = [] {
        std::string p = "/tmp/bench_bbimg_6000x4000_" + std::to_string(getpid()) + ".jpg";
        std::vector<uint8_t> picture = bbBench::Picture(6000, 4000);
        Encode(p, picture.data(), 6000, 4000, 300);
        return p;
    }();
    return path;
}

void BM_BbimgRunVsParts(benchmark::State& state)
{
    const std::string& in = InputJpeg();
    const std::string cliOut = "/tmp/bench_bbimg_cli_" + std::to_string(getpid()) + ".jpg";
    const std::string refOut = "/tmp/bench_bbimg_ref_" + std::to_string(getpid()) + ".jpg";
    const std::string jsonOut = "/tmp/bench_bbimg_json_" + std::to_string(getpid()) + ".txt";
    double decode = 0, transform = 0, encode = 0, cli = 0;
    double cliRead = 0, cliSteps = 0, cliWrite = 0;  // bbimg's own account of its phases
    int n = 0;
    for (auto _ : state) {
        // The parts, one after the other.
        auto t = Clock::now();
        Raw raw = Decode(in);
        double td = Since(t);

        void* block = bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer));
        ImagePtr source(new (block) BitmapBuffer(raw.width, raw.height, raw.width * 3, RGB, 300, 0, nullptr, true));
        unsigned char* rows = source->Lock(0, raw.height);
        // One copy is enough because the image was given width * 3 bytes per row, the same packing
        // as Raw: 6000 * 4000 * 3 = 72,000,000 bytes.
        memcpy(rows, raw.rgb.data(), raw.rgb.size());
        source->Unlock(rows);
        raw.rgb = {};
        // Restarted here so that filling the image counts towards none of the parts.
        t = Clock::now();
        ImagePtr resized(bbTransformations::CreateResized(source.get(), 3000, 2000, bbTransformations::rtBilinear,
                                                          true, nullptr, true));
        ImagePtr rotated(bbTransformations::CreateRotated(resized.get(), 90, nullptr));
        double tt = Since(t);
        if (!rotated)
            throw std::runtime_error("the library's pipeline failed");
        const unsigned char* result = rotated->LockRGB(0, rotated->Height());
        t = Clock::now();
        // Encode steps width * 3 bytes per row, so the locked rows must be contiguous. They stay
        // locked until it has read them.
        Encode(refOut, result, rotated->Width(), rotated->Height(), rotated->Resolution());
        double te = Since(t);
        rotated->Unlock(result);

        // The command line, as a separate process.
        t = Clock::now();
        // Size, filter, angle and order must match the calls above, or the pixel comparison below
        // fails.
        int status = RunBbimg({"run", in, "-o", cliOut, "--resize", "3000x2000:bilinear", "--rotate", "90", "--json"},
                              jsonOut);
        // Taken before the summary is read, so parsing it is not charged to the command.
        double tc = Since(t);
        std::ifstream jsonFile(jsonOut);
        std::stringstream text;
        text << jsonFile.rdbuf();
        const std::string json = text.str();
        // The first "seconds" is taken as the resize's. The rotation's is looked up from its step
        // name onwards; if that name is absent, find gives npos and JsonNumber returns -1.
        double stepResize = JsonNumber(json, "seconds");
        double stepRotate = JsonNumber(json, "seconds", json.find("\"step\": \"rotate\""));
        cliRead += JsonNumber(json, "read_seconds");
        cliSteps += stepResize + stepRotate;
        cliWrite += JsonNumber(json, "write_seconds");
        state.SetIterationTime(tc);
        if (status != 0)
            throw std::runtime_error("bbimg run failed");
        // Both sides are decoded from JPEG so that they carry the same encoding loss. The turn by
        // 90 degrees makes 3000 x 2000 into 2000 x 3000.
        Raw a = Decode(cliOut), b = Decode(refOut);
        if (a.width != 2000 || a.height != 3000 || a.rgb != b.rgb)
            throw std::runtime_error("bbimg run gave other pixels than the library's pipeline");
        decode += td, transform += tt, encode += te, cli += tc, ++n;
    }
    state.counters["decode_s"] = decode / n;
    state.counters["transform_s"] = transform / n;
    state.counters["encode_s"] = encode / n;
    state.counters["parts_s"] = (decode + transform + encode) / n;
    state.counters["cli_s"] = cli / n;
    // A ratio of totals, not a mean of ratios: 6 s against 4 s over the whole run gives 1.5.
    state.counters["ratio"] = cli / (decode + transform + encode);
    state.counters["cli_read_s"] = cliRead / n;
    state.counters["cli_steps_s"] = cliSteps / n;
    state.counters["cli_write_s"] = cliWrite / n;
    state.counters["threads"] = omp_get_max_threads();
    unlink(jsonOut.c_str());
    unlink(cliOut.c_str());
    unlink(refOut.c_str());
}
// Manual time makes the benchmark report what SetIterationTime was given, leaving out the parts
// and the checks.
BENCHMARK(BM_BbimgRunVsParts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must follow the runs, since every iteration reads this file.
    unlink(InputJpeg().c_str());
    return 0;
}
