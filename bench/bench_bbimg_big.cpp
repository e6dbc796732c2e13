// Big pictures end to end: whole processes, wall time and peak resident
// memory, bbimg against its peers in the same run.
//
//   BM_Jpeg/picture/op/tool   picture 0: 6000 x 4000, 1: 20000 x 20000 JPEG
//                             (quality 90, a photo-like picture); op 0 resize to
//                             25 %, 1 rotate 90, 2 flip left to right, 3 rotate 30;
//                             tool 0 bbimg, 1 vips, 2 ImageMagick `convert` (6000 x
//                             4000 only: Debian's policy refuses 20000 pixels a
//                             side); the result is a JPEG at quality 90
//   BM_Gray/picture/tool      tool 0 `bbimg gray` (a whole process); tool 1
//                             libjpeg-turbo in this process, the reference: the
//                             decode to RGB and the encode of a grey result
//   BM_Handover/op/tool       a 20000 x 20000 Gray picture; op 0 flip, 1 rotate
//                             90, 2 resize to 25 % (bilinear); tool 0 this
//                             program as a child that Attaches a stored hand-over,
//                             transforms it and Detaches the result; tool 1 `vips
//                             flip`, `vips rot d90`, `vips resize 0.25 --kernel
//                             linear` on vips' own uncompressed .v file
//
// Every process runs under /usr/bin/time, whose %M is the process's own
// high-water mark: a child forked from this (large) benchmark would start
// with the parent's. Threads: BB_BENCH_THREADS, else min(8, nproc), for every
// side (OMP_NUM_THREADS, VIPS_CONCURRENCY, MAGICK_THREAD_LIMIT). Pictures
// are made once into BB_BENCH_DIR (default $TMPDIR/bbimg_big_bench) and kept
// for later runs; BB_BENCH_BBIMG names another bbimg to measure (the
// build before a change, run in the same session). Each case checks its result's size (and for the
// hand-over sample pixels) after timing.
#include <fcntl.h>
#include <omp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <benchmark/benchmark.h>

#include "bitmapbuffer/bitmapbuffer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr unsigned kHandoverSide = 20000;

unsigned Threads()
{
    if (const char* t = std::getenv("BB_BENCH_THREADS"))
        return static_cast<unsigned>(std::max(1, std::atoi(t)));
    return std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
}

// The bbimg measured: BB_BENCH_BBIMG (another build, for a before and
// after in the same session), else the one built beside this benchmark.
std::string Bbimg()
{
    const char* other = std::getenv("BB_BENCH_BBIMG");
    return other && *other ? other : BBIMG_PATH;
}

std::string Folder()
{
    if (const char* d = std::getenv("BB_BENCH_DIR"))
        return d;
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/bbimg_big_bench";
}

// ---- the picture ----

// Smooth gradients, a slow wave, hard-edged stripes and a little noise: it
// compresses like a photograph at quality 90 (0.5 to 1 bit per pixel) and
// gives the filters edges to work on.
void PictureRow(unsigned width, unsigned height, unsigned y, uint32_t& seed, unsigned char* row)
{
    const double fy = double(y) / height;
    for (unsigned x = 0; x < width; ++x) {
        const double fx = double(x) / width;
        const double wave = std::sin(fx * 37.0 + std::sin(fy * 11.0) * 3) * std::cos(fy * 29.0 - fx * 7) * 40;
        const double edge = (static_cast<int>(fx * 13 + fy * 7) & 1) ? 25 : -25;
        const double base[3] = {200 * fx + 30 + wave + edge, 180 * fy + 40 - wave * 0.5 + edge,
                                120 + 90 * std::sin(6.28318 * (fx + fy)) + wave * 0.3};
        for (int k = 0; k < 3; ++k) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            const double v = base[k] + double(int(seed % 7) - 3);
            row[x * 3 + k] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

// The grey picture of the hand-over cases, one byte per pixel.
inline uint8_t GrayValue(unsigned x, unsigned y)
{
    uint32_t h = x * 73856093u ^ y * 19349663u ^ 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return uint8_t((x + 700) / 24 + y / 16 + (h & 3));
}

bool JpegSize(const std::string& path, unsigned& width, unsigned& height)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);
    e.error_exit = [](j_common_ptr) { throw std::runtime_error("bad JPEG"); };
    bool ok = false;
    try {
        jpeg_create_decompress(&d);
        jpeg_stdio_src(&d, f);
        jpeg_read_header(&d, TRUE);
        width = d.image_width;
        height = d.image_height;
        ok = true;
    } catch (const std::exception&) {
    }
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    return ok;
}

// Writes the picture as a JPEG at quality 90, row by row.
void WritePicture(const std::string& path, unsigned width, unsigned height)
{
    const std::string part = path + ".part";
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + part);
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(size_t(width) * 3);
    uint32_t seed = 2463534242u;
    for (unsigned y = 0; y < height; ++y) {
        PictureRow(width, height, y, seed, row.data());
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
    fs::rename(part, path);
}

struct PictureSize {
    unsigned width, height;
};
constexpr PictureSize kPictures[] = {{6000, 4000}, {20000, 20000}};

std::string PicturePath(int picture)
{
    const PictureSize s = kPictures[picture];
    const std::string path = Folder() + "/picture_" + std::to_string(s.width) + "x" + std::to_string(s.height) + ".jpg";
    unsigned w = 0, h = 0;
    if (!JpegSize(path, w, h) || w != s.width || h != s.height) {
        fs::create_directories(Folder());
        WritePicture(path, s.width, s.height);
    }
    return path;
}

// ---- running a process ----

struct Outcome {
    int status = -1;
    double seconds = 0;
    double peakMiB = 0;
};

// Runs argv under /usr/bin/time with the thread settings of every side.
Outcome Run(const std::vector<std::string>& argv)
{
    const std::string report = Folder() + "/time.txt";
    std::vector<std::string> all = {"/usr/bin/time", "-f", "%M", "-o", report};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : all)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string n = std::to_string(Threads());
    std::vector<std::string> env = {"OMP_NUM_THREADS=" + n, "VIPS_CONCURRENCY=" + n, "MAGICK_THREAD_LIMIT=" + n};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("OMP_NUM_THREADS=", 0) && entry.rfind("VIPS_CONCURRENCY=", 0) &&
            entry.rfind("MAGICK_THREAD_LIMIT=", 0))
            env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // time prints "Command exited with non-zero status N" before %M on failure.
    std::ifstream in(report);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    out.peakMiB = std::atof(last.c_str()) / 1024.0;
    std::remove(report.c_str());
    return out;
}

void Record(benchmark::State& state, const Outcome& o)
{
    state.SetIterationTime(o.seconds);
    state.counters["peak_rss_MiB"] = o.peakMiB;
    state.counters["threads"] = Threads();
}

// ---- JPEG in, JPEG out ----

const char* const kOps[] = {"resize 25%", "rotate 90", "flip", "rotate 30"};
const char* const kTools[] = {"bbimg", "vips", "convert"};

std::vector<std::string> Command(int op, int tool, const std::string& in, const std::string& out)
{
    switch (tool) {
    case 0: {
        const std::vector<std::vector<std::string>> ops = {
            {"resize", "--scale", "25"}, {"rotate", "--angle", "90"}, {"flip", "--horizontal"}, {"rotate", "--angle", "30"}};
        std::vector<std::string> c = {Bbimg()};
        c.insert(c.end(), ops[op].begin(), ops[op].end());
        c.insert(c.end(), {in, out, "--quality", "90", "-q"});
        return c;
    }
    case 1: {
        const std::string q = out + "[Q=90]";
        const std::vector<std::vector<std::string>> ops = {{"vips", "resize", in, q, "0.25"},
                                                           {"vips", "rot", in, q, "d90"},
                                                           {"vips", "flip", in, q, "horizontal"},
                                                           {"vips", "rotate", in, q, "30"}};
        return ops[op];
    }
    default: {
        const std::vector<std::vector<std::string>> ops = {
            {"-resize", "25%"}, {"-rotate", "90"}, {"-flop"}, {"-rotate", "30"}};
        std::vector<std::string> c = {"convert", in};
        c.insert(c.end(), ops[op].begin(), ops[op].end());
        c.insert(c.end(), {"-quality", "90", out});
        return c;
    }
    }
}

void BM_Jpeg(benchmark::State& state)
{
    const int picture = static_cast<int>(state.range(0)), op = static_cast<int>(state.range(1)),
              tool = static_cast<int>(state.range(2));
    const std::string in = PicturePath(picture);
    const std::string out = Folder() + "/out.jpg";
    const PictureSize s = kPictures[picture];
    state.SetLabel(std::string(kTools[tool]) + " " + kOps[op] + " " + std::to_string(s.width) + "x" +
                   std::to_string(s.height));
    for (auto _ : state) {
        std::remove(out.c_str());
        const Outcome o = Run(Command(op, tool, in, out));
        unsigned w = 0, h = 0;
        if (o.status != 0 || !JpegSize(out, w, h)) {
            state.SkipWithError("the command failed or wrote no JPEG");
            break;
        }
        // Rotations by 30 degrees: bbimg keeps the frame, vips and
        // ImageMagick enlarge the canvas to the turned picture.
        const bool sizeRight = op == 0   ? w == (s.width + 2) / 4 || w == s.width / 4
                               : op == 1 ? w == s.height && h == s.width
                               : op == 2 ? w == s.width && h == s.height
                                         : w >= s.width && h >= s.height;
        if (!sizeRight) {
            state.SkipWithError("the result has another size");
            break;
        }
        Record(state, o);
    }
    std::remove(out.c_str());
}

// ---- grey conversion against libjpeg-turbo ----

// Decodes `in` to RGB and encodes a grey JPEG at quality 90 of the same
// size (the library's weights, rounded), 16 rows at a time.
bool TurboGray(const std::string& in, const std::string& out)
{
    std::FILE* f = std::fopen(in.c_str(), "rb");
    std::FILE* g = std::fopen(out.c_str(), "wb");
    if (!f || !g) {
        if (f)
            std::fclose(f);
        if (g)
            std::fclose(g);
        return false;
    }
    jpeg_decompress_struct d{};
    jpeg_compress_struct c{};
    jpeg_error_mgr de{}, ce{};
    d.err = jpeg_std_error(&de);
    c.err = jpeg_std_error(&ce);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, g);
    c.image_width = d.output_width;
    c.image_height = d.output_height;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    const unsigned w = d.output_width;
    std::vector<unsigned char> rgb(size_t(w) * 3 * 16), grey(size_t(w) * 16);
    while (d.output_scanline < d.output_height) {
        JSAMPROW in16[16], out16[16];
        for (int i = 0; i < 16; ++i) {
            in16[i] = rgb.data() + size_t(i) * w * 3;
            out16[i] = grey.data() + size_t(i) * w;
        }
        const unsigned n = jpeg_read_scanlines(&d, in16, 16);
        for (unsigned i = 0; i < n; ++i)
            for (unsigned x = 0; x < w; ++x) {
                const unsigned char* p = in16[i] + x * 3;
                out16[i][x] = static_cast<unsigned char>((p[0] * 77u + p[1] * 151u + p[2] * 28u + 128) >> 8);
            }
        jpeg_write_scanlines(&c, out16, n);
    }
    jpeg_finish_decompress(&d);
    jpeg_finish_compress(&c);
    jpeg_destroy_decompress(&d);
    jpeg_destroy_compress(&c);
    std::fclose(f);
    std::fclose(g);
    return true;
}

void BM_Gray(benchmark::State& state)
{
    const int picture = static_cast<int>(state.range(0)), tool = static_cast<int>(state.range(1));
    const std::string in = PicturePath(picture);
    const std::string out = Folder() + "/gray.jpg";
    const PictureSize s = kPictures[picture];
    state.SetLabel(std::string(tool == 0 ? "bbimg gray " : "libjpeg-turbo decode + grey encode ") +
                   std::to_string(s.width) + "x" + std::to_string(s.height));
    for (auto _ : state) {
        std::remove(out.c_str());
        Outcome o;
        if (tool == 0) {
            o = Run({Bbimg(), "gray", in, out, "--quality", "90", "-q"});
        } else {
            const auto start = std::chrono::steady_clock::now();
            o.status = TurboGray(in, out) ? 0 : 1;
            o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        unsigned w = 0, h = 0;
        if (o.status != 0 || !JpegSize(out, w, h) || w != s.width || h != s.height) {
            state.SkipWithError("no grey JPEG of the picture's size");
            break;
        }
        Record(state, o);
    }
    std::remove(out.c_str());
}

// ---- 20000 x 20000 Gray: hand-over against vips' .v ----

struct Release {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};
using Image = std::unique_ptr<BitmapBuffer, Release>;

Image NewStoreImage(unsigned width, unsigned height, ImageFormat format, unsigned bytesPerRow)
{
    return Image(new (bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer)))
                     BitmapBuffer(width, height, bytesPerRow, format, 300, 0, nullptr, false));
}

// The source hand-over (kept whole and copied before each run, since
// Attach takes it away) and vips' .v file of the same picture.
struct HandoverFixture {
    std::string pristine, vipsIn;
    bool ok = false;

    HandoverFixture()
    {
        const std::string dir = Folder();
        fs::create_directories(dir);
        vipsIn = dir + "/gray20000.v";
        const std::string keep = dir + "/gray20000.handover";
        const std::string pgm = dir + "/gray20000.pgm";
        std::error_code ec;
        if (!fs::exists(keep) || !fs::exists(vipsIn)) {
            Image image = NewStoreImage(kHandoverSide, kHandoverSide, Gray, kHandoverSide);
            std::FILE* f = std::fopen(pgm.c_str(), "wb");
            if (!f)
                return;
            std::fprintf(f, "P5\n%u %u\n255\n", kHandoverSide, kHandoverSide);
            for (unsigned y = 0; y < kHandoverSide; y += 128) {
                const unsigned n = std::min(128u, kHandoverSide - y);
                unsigned char* rows = image->Lock(y, n);
                for (unsigned r = 0; r < n; ++r)
                    for (unsigned x = 0; x < kHandoverSide; ++x)
                        rows[size_t(r) * kHandoverSide + x] = GrayValue(x, y + r);
                std::fwrite(rows, 1, size_t(n) * kHandoverSide, f);
                image->Unlock(rows);
            }
            std::fclose(f);
            const char* name = image->Detach();
            if (!name)
                return;
            fs::remove_all(keep, ec);
            fs::rename(name, keep, ec);
            bbPlatform::FreeText(name);
            if (ec)
                return;
            if (std::system(("vips copy '" + pgm + "' '" + vipsIn + "'").c_str()) != 0)
                return;
            std::remove(pgm.c_str());
        }
        pristine = keep;
        ok = true;
    }
};

HandoverFixture& Handover()
{
    static HandoverFixture f;
    return f;
}

// A fresh copy of the source hand-over, owned by this user and mode 0700 as
// a store directory must be.
std::string CopyHandover(const std::string& pristine)
{
    const std::string copy = Folder() + "/source.handover";
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::create_directory(copy, ec);
    fs::permissions(copy, fs::perms::owner_all, ec);
    for (const auto& entry : fs::directory_iterator(pristine))
        fs::copy_file(entry.path(), copy + "/" + entry.path().filename().string(), ec);
    return ec ? std::string() : copy;
}

const char* const kHandoverOps[] = {"flip", "rotate 90", "resize 25% bilinear"};

// The child: Attach, one transformation, Detach; the result's name goes to `nameFile`.
int HandoverChild(int op, const char* name, const char* nameFile)
{
    BitmapBuffer::SetPID(getpid());
    Image source = NewStoreImage(1, 1, Gray, 1);
    if (!source->Attach(name))
        return 1;
    BitmapBuffer* result = nullptr;
    switch (op) {
    case 0: result = bbTransformations::CreateFlipH(source.get(), nullptr); break;
    case 1: result = bbTransformations::CreateRotated(source.get(), 90, nullptr); break;
    default:
        result = bbTransformations::CreateResized(source.get(), source->Width() / 4, source->Height() / 4, bbTransformations::rtBilinear,
                                                  true, nullptr, false);
        break;
    }
    source.reset();
    if (!result)
        return 2;
    Image owned(result);
    const char* handed = owned->Detach();
    if (!handed)
        return 3;
    std::ofstream(nameFile) << handed;
    bbPlatform::FreeText(handed);
    return 0;
}

// Sample pixels of the result hand-over against the formula (the resize: its size only).
bool HandoverResultRight(int op, const std::string& name)
{
    Image image = NewStoreImage(1, 1, Gray, 1);
    if (!image->Attach(name.c_str()))
        return false;
    const unsigned W = kHandoverSide;
    if (op == 2)
        return image->Width() == W / 4 && image->Height() == W / 4;
    if (image->Width() != W || image->Height() != W)
        return false;
    for (unsigned y : {0u, 7777u, W - 1}) {
        const unsigned char* row = image->Lock(y, 1);
        bool right = row != nullptr;
        for (unsigned x = 0; right && x < W; x += 13)
            right = row[x] == (op == 0 ? GrayValue(W - 1 - x, y) : GrayValue(y, W - 1 - x));
        if (row)
            image->Unlock(row);
        if (!right)
            return false;
    }
    return true;
}

std::string SelfPath()
{
    return fs::read_symlink("/proc/self/exe").string();
}

void BM_Handover(benchmark::State& state)
{
    const int op = static_cast<int>(state.range(0)), tool = static_cast<int>(state.range(1));
    HandoverFixture& f = Handover();
    if (!f.ok) {
        state.SkipWithError("the hand-over or the .v file could not be made");
        return;
    }
    state.SetLabel(std::string(tool == 0 ? "Attach + " : "vips ") + kHandoverOps[op] + (tool == 0 ? " + Detach" : " .v"));
    const std::string nameFile = Folder() + "/result.name", vipsOut = Folder() + "/out.v";
    for (auto _ : state) {
        Outcome o;
        if (tool == 0) {
            const std::string source = CopyHandover(f.pristine);
            if (source.empty()) {
                state.SkipWithError("cannot copy the hand-over");
                break;
            }
            o = Run({SelfPath(), "--handover-child", std::to_string(op), source, nameFile});
            std::string result;
            std::ifstream(nameFile) >> result;
            std::remove(nameFile.c_str());
            if (o.status != 0 || result.empty() || !HandoverResultRight(op, result)) {
                state.SkipWithError("the child failed or its result is wrong");
                break;
            }
        } else {
            const std::vector<std::vector<std::string>> ops = {{"vips", "flip", f.vipsIn, vipsOut, "horizontal"},
                                                               {"vips", "rot", f.vipsIn, vipsOut, "d90"},
                                                               {"vips", "resize", f.vipsIn, vipsOut, "0.25", "--kernel", "linear"}};
            o = Run(ops[op]);
            std::error_code ec;
            const auto bytes = fs::file_size(vipsOut, ec);
            const unsigned long long want = op == 2 ? 5000ull * 5000 : 20000ull * 20000;
            std::remove(vipsOut.c_str());
            if (o.status != 0 || ec || bytes < want) {
                state.SkipWithError("vips failed or wrote another size");
                break;
            }
        }
        Record(state, o);
    }
}

void JpegArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"picture", "op", "tool"});
    for (int picture = 0; picture < 2; ++picture)
        for (int op = 0; op < 4; ++op)
            // Debian's ImageMagick policy refuses pictures wider than 16K pixels.
            for (int tool = 0; tool < (picture == 0 ? 3 : 2); ++tool)
                b->Args({picture, op, tool});
}

}  // namespace

BENCHMARK(BM_Jpeg)->Apply(JpegArgs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gray)
    ->ArgNames({"picture", "tool"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handover)
    ->ArgNames({"op", "tool"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--handover-child") == 0)
        return HandoverChild(std::atoi(argv[2]), argv[3], argv[4]);
    BitmapBuffer::SetPID(getpid());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
