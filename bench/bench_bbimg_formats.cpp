// Peak resident memory of whole `bbimg run` processes converting TIFF
// pictures of 100000 x 2000 and 2000 x 100000 RGB (572 MiB of pixels), in
// strips and in 256 x 256 tiles, against the same binary converting the
// same picture as PNG (its band-by-band reader and writer) in the same run.
//
//   BM_TiffRss/<shape>/<layout>   bbimg run in.tif -o out.tif --store [--tile]
//   BM_PngRss/<shape>             bbimg run in.png -o out.png --store
//   BM_WebpRss/<lossless>         bbimg run in.png -o out.webp [--lossless], then
//                                 bbimg run out.webp -o out.ppm --store, on 16000 x 2000
//                                 RGB (the left of the wide picture): libwebp holds
//                                 the whole picture, so these show that bound;
//                                 ImageMagick's `convert in.png out.webp` (libwebp's
//                                 encoder too) is run on the same file as reference
//
// Shape 0 is 100000 wide, 1 is 100000 tall. The peak is the child's
// ru_maxrss (wait4), so it counts everything the process ever held. Each
// run checks its output: the TIFF's layout and sample rows against the
// formula the input was made from.
//
// The bound checked: 64 MiB, plus four 128-row bands of the picture (the
// band being filled or written, the one locked ahead, the one being
// compressed into the store and its compressed copy), plus one row of the
// input's strips, or for tiles one row of tiles of the input and one of the
// output. The whole picture would be 572 MiB; the PNG runs show what the
// band machinery itself holds.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tiffio.h>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr unsigned kLong = 100000, kShort = 2000, kTile = 256;

unsigned WidthOf(int shape) { return shape == 0 ? kLong : kShort; }
unsigned HeightOf(int shape) { return shape == 0 ? kShort : kLong; }

// The picture: gradients and a product term, so LZW has something to do.
inline uint8_t Value(unsigned x, unsigned y, unsigned c)
{
    return static_cast<uint8_t>(x * 7 + y * 3 + ((x * y) >> 9) + c * 85);
}

void FillRow(std::vector<uint8_t>& row, unsigned width, unsigned y)
{
    for (unsigned x = 0; x < width; ++x)
        for (unsigned c = 0; c < 3; ++c)
            row[size_t(x) * 3 + c] = Value(x, y, c);
}

std::string Folder()
{
    const char* tmp = getenv("TMP");
    return std::string(tmp ? tmp : "/tmp") + "/bench_bbimg_formats_" + std::to_string(getpid());
}

// Writes the picture with libtiff, LZW, in strips or tiles, a row (or a row of tiles) at a time.
void WriteInput(const std::string& path, unsigned width, unsigned height, bool tiled)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        throw std::runtime_error("cannot write " + path);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    std::vector<uint8_t> row(size_t(width) * 3);
    if (!tiled) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max(1u, 65536u / (width * 3)));
        for (unsigned y = 0; y < height; ++y) {
            FillRow(row, width, y);
            if (TIFFWriteScanline(tif, row.data(), y, 0) < 0)
                throw std::runtime_error("libtiff cannot write " + path);
        }
    } else {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
        std::vector<uint8_t> tile(size_t(kTile) * kTile * 3);
        for (unsigned top = 0; top < height; top += kTile) {
            for (unsigned left = 0; left < width; left += kTile) {
                std::fill(tile.begin(), tile.end(), 0);
                for (unsigned y = top; y < std::min(height, top + kTile); ++y)
                    for (unsigned x = left; x < std::min(width, left + kTile); ++x)
                        for (unsigned c = 0; c < 3; ++c)
                            tile[(size_t(y - top) * kTile + (x - left)) * 3 + c] = Value(x, y, c);
                if (TIFFWriteTile(tif, tile.data(), left, top, 0, 0) < 0)
                    throw std::runtime_error("libtiff cannot write " + path);
            }
        }
    }
    TIFFClose(tif);
}

// Runs `program` (bbimg unless named; a bare name is looked up on PATH);
// returns its exit status and peak resident KiB.
int RunBbimg(const std::vector<std::string>& args, long& peakKiB, const char* program = BBIMG_PATH)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(program, argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when `path` is the picture, in tiles or strips as asked: rows 0, the
// middle and the last are compared with the formula.
bool OutputIsThePicture(const std::string& path, unsigned width, unsigned height, bool tiled)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return false;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    bool right = w == width && h == height && (TIFFIsTiled(tif) != 0) == tiled;
    std::vector<uint8_t> expected(size_t(width) * 3);
    if (right && !tiled) {
        std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
        for (unsigned y = 0; y < height && right; ++y) {
            right = TIFFReadScanline(tif, row.data(), y, 0) >= 0;
            if (right && (y == 0 || y == height / 2 || y == height - 1)) {
                FillRow(expected, width, y);
                right = memcmp(row.data(), expected.data(), expected.size()) == 0;
            }
        }
    } else if (right) {
        std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        for (unsigned y : {0u, height / 2, height - 1}) {
            FillRow(expected, width, y);
            for (unsigned x = 0; x < width && right; x += tw) {
                right = TIFFReadTile(tif, tile.data(), x, y, 0, 0) >= 0;
                const size_t bytes = size_t(std::min(tw, width - x)) * 3;
                right = right && memcmp(tile.data() + size_t(y % th) * tw * 3, expected.data() + size_t(x) * 3, bytes) == 0;
            }
        }
    }
    TIFFClose(tif);
    return right;
}

bool g_inputsMade = false;  // the inputs exist and must be removed at the end

struct Inputs {
    std::string dir;
    std::string Tiff(int shape, bool tiled) const
    {
        return dir + "/in-" + std::to_string(shape) + (tiled ? "-tiles" : "-strips") + ".tif";
    }
    std::string Png(int shape) const { return dir + "/in-" + std::to_string(shape) + ".png"; }
    std::string WebpSource() const { return dir + "/webp-source.png"; }
};

Inputs& Shared()
{
    static Inputs inputs = [] {
        Inputs in;
        in.dir = Folder();
        mkdir(in.dir.c_str(), 0700);
        for (int shape : {0, 1}) {
            WriteInput(in.Tiff(shape, false), WidthOf(shape), HeightOf(shape), false);
            WriteInput(in.Tiff(shape, true), WidthOf(shape), HeightOf(shape), true);
            long ignored = 0;
            if (RunBbimg({"run", in.Tiff(shape, false), "-o", in.Png(shape), "-q", "--store"}, ignored) != 0)
                throw std::runtime_error("bbimg cannot make the PNG input");
        }
        long ignored = 0;
        if (RunBbimg({"crop", in.Tiff(0, false), in.WebpSource(), "--rect", "0,0,16000,2000", "-q"}, ignored) != 0)
            throw std::runtime_error("bbimg cannot make the WebP source");
        g_inputsMade = true;
        return in;
    }();
    return inputs;
}

double BandsMiB(int shape)
{
    return 4.0 * 128 * WidthOf(shape) * 3 / kMiB;
}

void BM_TiffRss(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const bool tiled = state.range(1) != 0;
    const Inputs& in = Shared();
    const std::string out = in.dir + "/out.tif";
    const unsigned width = WidthOf(shape), height = HeightOf(shape);
    long peakKiB = 0;
    for (auto _ : state) {
        std::vector<std::string> args = {"run", in.Tiff(shape, tiled), "-o", out, "-q", "--store"};
        if (tiled)
            args.push_back("--tile");
        const auto start = std::chrono::steady_clock::now();
        const int status = RunBbimg(args, peakKiB);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (status != 0 || !OutputIsThePicture(out, width, height, tiled)) {
            state.SkipWithError("bbimg failed or wrote another picture");
            break;
        }
    }
    std::remove(out.c_str());
    // A row of 256-pixel tiles, or of the input's 64 KiB strips (one row here when 100000 wide).
    const double unitRowMiB = tiled ? double(kTile) * width * 3 / kMiB : double(std::max(1u, 65536u / (width * 3))) * width * 3 / kMiB;
    const double bound = 64 + BandsMiB(shape) + (tiled ? 2 : 1) * unitRowMiB;
    state.counters["peak_MiB"] = double(peakKiB) / 1024.0;
    state.counters["bound_MiB"] = bound;
    state.counters["picture_MiB"] = double(width) * height * 3 / kMiB;
    if (peakKiB / 1024.0 > bound)
        state.SkipWithError(("the peak of " + std::to_string(peakKiB / 1024) + " MiB passes the bound").c_str());
}
BENCHMARK(BM_TiffRss)
    ->ArgNames({"tall", "tiles"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PngRss(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const Inputs& in = Shared();
    const std::string out = in.dir + "/out.png";
    long peakKiB = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int status = RunBbimg({"run", in.Png(shape), "-o", out, "-q", "--store"}, peakKiB);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (status != 0) {
            state.SkipWithError("bbimg failed");
            break;
        }
    }
    std::remove(out.c_str());
    state.counters["peak_MiB"] = double(peakKiB) / 1024.0;
}
BENCHMARK(BM_PngRss)->ArgName("tall")->DenseRange(0, 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The time is the write's. The read's peak is checked against libwebp's
// whole decoded picture (3 bytes a pixel; a lossless file adds the 4-byte
// ARGB picture its decoder keeps for back-references), the file, four bands
// and 64 MiB.
void BM_WebpRss(benchmark::State& state)
{
    const bool lossless = state.range(0) != 0;
    const Inputs& in = Shared();
    const std::string webp = in.dir + "/out.webp", ppm = in.dir + "/out.ppm";
    constexpr unsigned width = 16000, height = kShort;
    long writeKiB = 0, readKiB = 0, magickKiB = 0;
    double fileMiB = 0;
    for (auto _ : state) {
        std::vector<std::string> args = {"run", in.WebpSource(), "-o", webp, "-q"};
        if (lossless)
            args.push_back("--lossless");
        const auto start = std::chrono::steady_clock::now();
        int status = RunBbimg(args, writeKiB);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        struct stat st {};
        stat(webp.c_str(), &st);
        fileMiB = double(st.st_size) / kMiB;
        if (status == 0)
            status = RunBbimg({"run", webp, "-o", ppm, "-q", "--store"}, readKiB);
        // The PPM is the decoded picture: its first row, when lossless, is the formula's.
        bool right = status == 0;
        if (right && lossless) {
            FILE* f = fopen(ppm.c_str(), "rb");
            std::vector<uint8_t> row(size_t(width) * 3), expected(size_t(width) * 3);
            char header[32] = {};
            right = f && fread(header, 1, strlen("P6\n16000 2000\n255\n"), f) > 0 &&
                    fread(row.data(), 1, row.size(), f) == row.size();
            if (f)
                fclose(f);
            std::vector<uint8_t> wide(size_t(kLong) * 3);
            FillRow(wide, kLong, 0);
            right = right && memcmp(row.data(), wide.data(), row.size()) == 0;
        }
        if (!right) {
            state.SkipWithError("bbimg failed or decoded another picture");
            break;
        }
        std::vector<std::string> magick = {in.WebpSource(), "-quality", "90"};
        if (lossless)
            magick.insert(magick.end(), {"-define", "webp:lossless=true"});
        magick.push_back(webp);
        if (RunBbimg(magick, magickKiB, "convert") != 0)
            magickKiB = -1024;  // not installed: shown as -1
    }
    std::remove(webp.c_str());
    std::remove(ppm.c_str());
    const double pictureMiB = double(width) * height * 3 / kMiB;
    const double bound = 64 + pictureMiB * (lossless ? 7.0 / 3 : 1) + fileMiB + 4.0 * 128 * width * 3 / kMiB;
    state.counters["write_peak_MiB"] = double(writeKiB) / 1024.0;
    state.counters["read_peak_MiB"] = double(readKiB) / 1024.0;
    state.counters["magick_write_peak_MiB"] = double(magickKiB) / 1024.0;
    state.counters["read_bound_MiB"] = bound;
    state.counters["picture_MiB"] = pictureMiB;
    state.counters["file_MiB"] = fileMiB;
    if (readKiB / 1024.0 > bound)
        state.SkipWithError(("the read's peak of " + std::to_string(readKiB / 1024) + " MiB passes the bound").c_str());
}
BENCHMARK(BM_WebpRss)->ArgName("lossless")->DenseRange(0, 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_inputsMade)
        return 0;
    const Inputs& in = Shared();
    for (int shape : {0, 1}) {
        std::remove(in.Tiff(shape, false).c_str());
        std::remove(in.Tiff(shape, true).c_str());
        std::remove(in.Png(shape).c_str());
    }
    std::remove(in.WebpSource().c_str());
    rmdir(in.dir.c_str());
    return 0;
}
