// bbimg copying a 4000 x 3000 PNG (`bbimg run in.png -o out.png`) with and
// without alpha, as a separate process. An RGBA picture is parted into its
// colour and alpha planes as it is decoded and interleaved again as it is
// encoded; the RGB case is the same file without the alpha channel. The
// environment variable BBIMG names another bbimg to run instead of this
// build's (the parent commit's, for a before-and-after comparison).
//
// Each iteration checks the command's output: libpng decodes it to the
// input's pixels (outside the timed part).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>

extern char** environ;

namespace {

constexpr unsigned kWidth = 4000, kHeight = 3000;

std::string Bbimg()
{
    const char* other = getenv("BBIMG");
    return other && *other ? other : BBIMG_PATH;
}

// Textured colour; alpha in bands of transparent, partial and opaque.
std::vector<uint8_t> Pixels(unsigned channels)
{
    std::vector<uint8_t> p(size_t(kWidth) * kHeight * channels);
    uint32_t s = 12345;
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x) {
            s = s * 1664525u + 1013904223u;
            uint8_t* px = &p[(size_t(y) * kWidth + x) * channels];
            px[0] = uint8_t((x + y) ^ (s >> 28));
            px[1] = uint8_t(x * 3 + (s >> 29));
            px[2] = uint8_t(y * 5);
            if (channels == 4)
                px[3] = x < 500 ? 0 : x > 3500 ? 255 : uint8_t(y);
        }
    return p;
}

void WritePng(const std::string& path, unsigned channels, const std::vector<uint8_t>& pixels)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, kWidth, kHeight, 8, channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < kHeight; ++y)
        png_write_row(png, const_cast<uint8_t*>(&pixels[size_t(y) * kWidth * channels]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

std::vector<uint8_t> ReadPng(const std::string& path, unsigned& channels)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("cannot read " + path);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_info(png, info);
    channels = png_get_channels(png, info);
    const unsigned width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    std::vector<uint8_t> pixels(size_t(width) * height * channels);
    for (unsigned y = 0; y < height; ++y)
        png_read_row(png, &pixels[size_t(y) * width * channels], nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return pixels;
}

int Run(const std::vector<std::string>& args)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string program = Bbimg();
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// state.range(0): 4 (RGBA) or 3 (RGB) channels.
void BM_BbimgCopyPng(benchmark::State& state)
{
    const unsigned channels = unsigned(state.range(0));
    const std::string tag = std::to_string(getpid()) + "_" + std::to_string(channels);
    const std::string in = "/tmp/bench_bbimg_alpha_in_" + tag + ".png";
    const std::string out = "/tmp/bench_bbimg_alpha_out_" + tag + ".png";
    const std::vector<uint8_t> pixels = Pixels(channels);
    WritePng(in, channels, pixels);
    for (auto _ : state) {
        if (Run({"run", in, "-o", out, "--threads", "8", "--quiet"}) != 0) {
            state.SkipWithError("bbimg failed");
            break;
        }
        state.PauseTiming();
        unsigned got = 0;
        if (ReadPng(out, got) != pixels || got != channels) {
            state.SkipWithError("the copy differs from its input");
            break;
        }
        state.ResumeTiming();
    }
    unlink(in.c_str());
    unlink(out.c_str());
    state.SetLabel(channels == 4 ? "RGBA" : "RGB");
}
BENCHMARK(BM_BbimgCopyPng)->Arg(4)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
