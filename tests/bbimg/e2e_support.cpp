/*
 * Runs the built program as a child process, and reads and writes the picture files the tests give
 * it and get back. Run goes through RunTool, which sends a child's streams to temporary files,
 * waits for it and returns its status and text; Start only hands back a pid, which Wait or
 * WaitAtMost must collect later. Both ways meet in Spawn, which gives the child plain signal
 * settings. The PNG and JPEG functions call libpng and libjpeg directly, so a test gets reference
 * pixels that have not passed through bbimg. The remaining helpers make repeatable pixels and
 * profiles and report folder contents and differences.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <jpeglib.h>
#include <png.h>

extern char** environ;

namespace e2e {

namespace {

std::string TempName(const char* what)
{
    // The process id and a counter keep names apart: a forked test child that calls Run has
    // another process id, so its capture files do not collide with those of its parent.
    const char* tmp = getenv("TMP");
    static int counter = 0;
    return std::string(tmp ? tmp : "/tmp") + "/.e2e-" + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++);
}

}  // namespace

namespace {

// The child starts with the signals that end a run at their defaults (a
// test runner may ignore SIGPIPE or SIGHUP, which a child would inherit).
// posix_spawnp looks a bare `program` name up on PATH; a path is taken as it is.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, posix_spawn_file_actions_t* actions)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTERM})
        sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    // The empty mask matters as much as the default actions: a SIGINT blocked in the test process
    // would stay blocked in the child, and an interrupt sent to it would not be delivered.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    // argv holds pointers into the strings of `all`, so that vector must be complete before the
    // first pointer is taken; a later insertion could move the strings.
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns an error number rather than -1, so a nonzero result is turned into pid
    // -1 for the callers to test.
    if (posix_spawnp(&pid, program.c_str(), actions, &attributes, argv.data(), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    return pid;
}

}  // namespace

// Returns as soon as the child is spawned. A started child has to be collected with Wait or
// WaitAtMost, or it stays behind as a zombie. errFile is emptied first and can be read while the
// child runs, which is how the interrupt tests follow its progress.
pid_t Start(const std::vector<std::string>& args, const std::string& errFile, int stdoutFd, int stdinFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = Spawn(BBIMG_PATH, args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

namespace {

// A wait status as a shell gives it: the exit status, or 128 + the signal.
int ShellStatus(int status)
{
    // SIGINT (2) becomes 130 and SIGKILL (9) becomes 137. A program that exits with 130 by itself
    // looks the same as one ended by SIGINT.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int Wait(pid_t pid)
{
    int status = 0;
    // A signal handled in the test process can interrupt waitpid before the child ends, so EINTR
    // is retried; another error gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return ShellStatus(status);
}

int WaitAtMost(pid_t pid, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    pid_t done = 0;
    // With WNOHANG waitpid returns 0 while the child still runs, so this polls every 10 ms. The
    // child is looked at before the clock, so even a limit of 0 seconds checks it once.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(pid, SIGKILL);
        // The blocking wait after SIGKILL reaps the child, and -2 keeps a timeout apart from the
        // -1 of a failed wait.
        waitpid(pid, &status, 0);
        return -2;
    }
    return done < 0 ? -1 : ShellStatus(status);
}

Result Run(const std::vector<std::string>& args)
{
    return RunTool(BBIMG_PATH, args, RunOptions{});
}

Result Run(const std::vector<std::string>& args, const RunOptions& options)
{
    return RunTool(BBIMG_PATH, args, options);
}

Result RunTool(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    std::string outFile = TempName("out"), errFile = TempName("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they were added. The change of folder comes
    // first, so a relative stdinFile is looked up in the child's working folder.
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, options.stdinFile.empty() ? "/dev/null" : options.stdinFile.c_str(),
                                     O_RDONLY, 0);
    if (options.stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Result r;
    pid_t pid = Spawn(program, args, &actions);
    if (pid > 0)
        r.status = Wait(pid);
    posix_spawn_file_actions_destroy(&actions);
    // When stdoutFd was given, outFile was not created here; ReadFile then returns an empty string
    // and the unlink below has nothing to remove.
    r.out = ReadFile(outFile);
    r.err = ReadFile(errFile);
    unlink(outFile.c_str());
    unlink(errFile.c_str());
    return r;
}

// ---- PNG ----

void WritePng(const std::string& path, unsigned width, unsigned height, int colorType, int depth,
              const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& palette, int dpi, bool interlaced,
              const PngExtras& extras)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, because no error handler was passed
    // to it. The branch releases libpng's structs and the file before it throws, since nothing
    // else owns them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, depth, colorType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> colors;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        // Three bytes make one entry, and the bound `i + 2` leaves out an incomplete last triple.
        for (size_t i = 0; i + 2 < palette.size(); i += 3)
            colors.push_back(png_color{palette[i], palette[i + 1], palette[i + 2]});
        png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
        if (!extras.transparency.empty())
            png_set_tRNS(png, info, extras.transparency.data(), static_cast<int>(extras.transparency.size()), nullptr);
    }
    if (!extras.icc.empty())
        png_set_iCCP(png, info, "test profile", PNG_COMPRESSION_TYPE_BASE, extras.icc.data(),
                     static_cast<png_uint_32>(extras.icc.size()));
    if (dpi > 0) {
        // PNG stores pixels per metre, rounded here: 300 dpi is 11811.02 and is stored as 11811,
        // 72 dpi is 2834.6 and is stored as 2835.
        auto ppm = static_cast<png_uint_32>(dpi / 0.0254 + 0.5);
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    unsigned channels = colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_PALETTE ? 1
                        : colorType == PNG_COLOR_TYPE_GRAY_ALPHA                               ? 2
                        : colorType == PNG_COLOR_TYPE_RGB                                      ? 3
                                                                                               : 4;
    size_t rowBytes = depth == 16 ? width * channels * 2u : static_cast<size_t>(width) * channels;
    std::vector<uint8_t> packed((width + 7) / 8);
    // Interlaced files take every row once per pass; libpng picks each pass's pixels.
    for (int pass = 0; pass < passes; ++pass) {
        for (unsigned y = 0; y < height; ++y) {
            const uint8_t* row = pixels.data() + y * rowBytes;
            if (depth == 1) {
                // The buffer is reused, so bits of the row before must be cleared first. PNG puts
                // the leftmost pixel in the highest bit: x 10 sets 0x80 >> 2 = 0x20 in byte 1.
                std::fill(packed.begin(), packed.end(), 0);
                for (unsigned x = 0; x < width; ++x)
                    if (row[x])
                        packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                png_write_row(png, packed.data());
            } else {
                png_write_row(png, const_cast<uint8_t*>(row));
            }
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

Picture ReadPng(const std::string& path, bool keepIndices)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("cannot read " + path);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Picture p;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        throw std::runtime_error("libpng failed reading " + path);
    }
    png_init_io(png, f);
    png_read_info(png, info);
    {
        // The profile's memory belongs to libpng's info struct, so the bytes are copied before
        // that struct is destroyed.
        png_charp name = nullptr;
        int compression = 0;
        png_bytep profile = nullptr;
        png_uint_32 length = 0;
        if (png_get_iCCP(png, info, &name, &compression, &profile, &length))
            p.icc.assign(profile, profile + length);
    }
    int colorType = png_get_color_type(png, info);
    // Read before the transformations below, so it tells what the file stores: a 1-bit grey file
    // reports 1 although its samples arrive as 0 or 255.
    p.bitDepth = png_get_bit_depth(png, info);
    if (p.bitDepth == 16)
        png_set_scale_16(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        if (keepIndices) {
            p.paletted = true;
            png_colorp colors = nullptr;
            int count = 0;
            png_get_PLTE(png, info, &colors, &count);
            for (int i = 0; i < count; ++i) {
                p.palette.push_back(colors[i].red);
                p.palette.push_back(colors[i].green);
                p.palette.push_back(colors[i].blue);
            }
            // Spreads indices of 1, 2 or 4 bits to one byte each without changing their values, so
            // a pixel can index the palette directly.
            png_set_packing(png);
        } else {
            png_set_palette_to_rgb(png);
            if (png_get_valid(png, info, PNG_INFO_tRNS))
                png_set_tRNS_to_alpha(png);
        }
    }
    if (colorType == PNG_COLOR_TYPE_GRAY && p.bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    const int passes = png_set_interlace_handling(png);
    // The info struct shows the requested transformations only after this call, so the channel
    // count and the buffer size must be read below it; a palette file would still report one
    // channel above.
    png_read_update_info(png, info);
    p.width = png_get_image_width(png, info);
    p.height = png_get_image_height(png, info);
    p.channels = png_get_channels(png, info);
    p.pixels.resize(static_cast<size_t>(p.width) * p.height * p.channels);
    // Each pass of an interlaced file fills its own pixels into the same rows, so the buffer has
    // to keep what earlier passes wrote.
    for (int pass = 0; pass < passes; ++pass)
        for (unsigned y = 0; y < p.height; ++y)
            png_read_row(png, p.pixels.data() + static_cast<size_t>(y) * p.width * p.channels, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return p;
}

// ---- JPEG ----

namespace {
// libjpeg knows only the `pub` part. It must stay the first member, because JpegExit casts the
// pointer to it back to the whole struct to find the jump buffer.
struct JpegErr {
    jpeg_error_mgr pub;
    jmp_buf jump;
};
// Stands in for libjpeg's own error_exit, which would end the whole test process. libjpeg requires
// that this handler does not return, hence the jump.
void JpegExit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
}
}  // namespace

void WriteJpeg(const std::string& path, unsigned width, unsigned height, unsigned channels,
               const std::vector<uint8_t>& pixels, int quality, const std::vector<uint8_t>& icc)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    jpeg_compress_struct cinfo{};
    JpegErr err{};
    // The error manager is set before jpeg_create_compress, because that call can already report
    // an error.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JpegExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        fclose(f);
        throw std::runtime_error("libjpeg failed writing " + path);
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = static_cast<int>(channels);
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // The profile's markers belong between jpeg_start_compress and the first scanline.
    if (!icc.empty())
        jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned>(icc.size()));
    while (cinfo.next_scanline < height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels.data() + static_cast<size_t>(cinfo.next_scanline) * width * channels);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    fclose(f);
}

Picture ReadJpeg(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("cannot read " + path);
    jpeg_decompress_struct cinfo{};
    JpegErr err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JpegExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        fclose(f);
        throw std::runtime_error("libjpeg failed reading " + path);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    // An ICC profile travels in APP2 markers, which libjpeg drops unless it is told before the
    // header is read to keep them.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    Picture p;
    JOCTET* profile = nullptr;
    unsigned length = 0;
    if (jpeg_read_icc_profile(&cinfo, &profile, &length))
        p.icc.assign(profile, profile + length);
    // The joined profile comes from malloc and is the caller's to release; without a profile the
    // pointer is null and free does nothing.
    free(profile);
    cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    p.width = cinfo.output_width;
    p.height = cinfo.output_height;
    p.channels = static_cast<unsigned>(cinfo.output_components);
    p.pixels.resize(static_cast<size_t>(p.width) * p.height * p.channels);
    while (cinfo.output_scanline < p.height) {
        JSAMPROW row = p.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * p.width * p.channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return p;
}

// ---- files ----

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path)
{
    // A missing file reads as an empty string instead of failing, so tests can poll a file that is
    // yet to be written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path)
{
    // lstat looks at a symbolic link itself, so a link counts as existing even when its target is
    // gone.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<std::string> Leftovers(const std::string& folder)
{
    std::vector<std::string> left;
    // The two prefixes must start the name, while .part may stand anywhere in it. RunTool's own
    // .e2e- files match none of the three.
    for (const std::string& name : Entries(folder))
        if (name.rfind("krot_", 0) == 0 || name.rfind("kro_file_", 0) == 0 || name.find(".part") != std::string::npos)
            left.push_back(name);
    return left;
}

std::vector<uint8_t> Pattern(unsigned width, unsigned height, unsigned channels, uint32_t seed)
{
    std::vector<uint8_t> v(static_cast<size_t>(width) * height * channels);
    // A 32-bit xorshift generator stepped once per sample, so equal arguments give equal bytes.
    // The + 1 turns seed 0 into state 1; a state of zero would stay zero.
    uint32_t s = seed * 2654435761u + 1;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            for (unsigned c = 0; c < channels; ++c) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                // Gradients, a hard vertical edge and a little noise.
                unsigned base = (x * 255 / std::max(1u, width - 1) + y * 97 / std::max(1u, height)) & 0xFF;
                // The right half is inverted, which makes the edge grow down the picture. At 131 x
                // 133 the base goes from 127 to 126 between x 65 and x 66 in the first row, but
                // from 223 to 30 in the last.
                if (x > width / 2)
                    base = 255 - base;
                v[(static_cast<size_t>(y) * width + x) * channels + c] =
                    static_cast<uint8_t>((base + c * 60 + (s & 15)) & 0xFF);
            }
        }
    }
    return v;
}

std::vector<uint8_t> IccProfile(bool gray, uint8_t seed)
{
    // Header (128 bytes), a tag table of one entry, and that tag: an XYZ
    // white point. Numbers are big-endian, as the format has them.
    std::vector<uint8_t> icc(128 + 4 + 12 + 20, 0);
    auto put32 = [&icc](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            icc[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    auto put4 = [&icc](size_t at, const char* text) { memcpy(icc.data() + at, text, 4); };
    put32(0, static_cast<uint32_t>(icc.size()));
    put32(8, 0x02100000);  // version 2.1
    put4(12, "mntr");
    put4(16, gray ? "GRAY" : "RGB ");
    put4(20, "XYZ ");
    put32(24, 2026u << 16 | 1);  // date: 2026-01-01
    // The date consists of 16-bit numbers, so the day takes the upper half of this word and the
    // hour, 0, the lower.
    put32(28, 1u << 16);
    put4(36, "acsp");
    put32(64, 0);  // perceptual
    put32(68, 0x0000F6D6);  // the D50 illuminant
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    put4(80, "bbt ");  // the profile's creator
    // Overwrites the fourth byte of the creator written just above, so it has to come after that
    // line.
    icc[83] = seed;
    put32(128, 1);
    put4(132, "wtpt");
    // The tag's data starts behind the header, the count and the one table entry: 128 + 4 + 12 =
    // 144. Its 20 bytes are a type, four reserved bytes and three numbers.
    put32(136, 144);
    put32(140, 20);
    put4(144, "XYZ ");
    put32(152, 0x0000F351);
    put32(156, 0x00010000);
    put32(160, 0x000116CC);
    return icc;
}

Picture MakePicture(unsigned width, unsigned height, unsigned channels, uint32_t seed)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    p.pixels = Pattern(width, height, channels, seed);
    return p;
}

int LineCount(const std::string& text)
{
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

std::string FirstDifference(const Picture& a, const Picture& b)
{
    if (a.width != b.width || a.height != b.height || a.channels != b.channels)
        return "geometry " + std::to_string(a.width) + "x" + std::to_string(a.height) + "x" +
               std::to_string(a.channels) + " vs " + std::to_string(b.width) + "x" + std::to_string(b.height) +
               "x" + std::to_string(b.channels);
    // Only the pixels are compared from here on, not the bit depth, palette or profile. In an RGB
    // picture 203 wide, index 1000 is pixel 333, reported as x 130, y 1, channel 1.
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        if (a.pixels[i] != b.pixels[i]) {
            size_t pixel = i / a.channels;
            return "(x " + std::to_string(pixel % a.width) + ", y " + std::to_string(pixel / a.width) +
                   ", channel " + std::to_string(i % a.channels) + "): " + std::to_string(a.pixels[i]) + " vs " +
                   std::to_string(b.pixels[i]);
        }
    }
    return "";
}

}  // namespace e2e
