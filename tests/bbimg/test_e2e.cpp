// End-to-end tests of bbimg: the built program runs as a separate process on
// files written here with libpng, libjpeg or by hand; its outputs are
// decoded here and compared with the library called directly.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <regex>
#include <set>
#include <thread>

#include <png.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "e2e_images.h"
#include "e2e_support.h"
#include "store/sweep_internal.h"
#include "testsupport.h"

namespace {

using e2e::Picture;

// Fixture of the tests below. Files are named below m_tmp through P, and many tests end by
// checking that Leftovers is empty, so a command that leaves a store, a hand-over or a partial
// output behind fails there.
class Bbimg : public bbTest::TempFolderTest {
protected:
    std::string P(const std::string& name) const { return m_tmp + "/" + name; }

    // Entries of the temporary folder that a store or a partial output would leave.
    std::vector<std::string> Leftovers() const { return e2e::Leftovers(m_tmp); }
};

using e2e::ImagePtr;
using e2e::LineCount;
using e2e::MakePicture;
using e2e::ToImage;

// The pixels of a library image as bbimg writes them to PNG: Gray and RGB
// as stored, BW as grey 0/255.
Picture FromImage(const BitmapBuffer& image)
{
    Picture p;
    p.width = image.Width();
    p.height = image.Height();
    p.channels = image.Format() == RGB ? 3 : 1;
    // RGB images are locked as RGB and the others as grey, so a BW image arrives with one byte per
    // pixel and can be compared with a decoded 1-bit PNG.
    const unsigned char* rows = image.Format() == RGB ? image.LockRGB(0, p.height) : image.LockGray(0, p.height);
    // The copy relies on rows that follow each other without padding, and it has to be made before
    // Unlock gives the rows back.
    p.pixels.assign(rows, rows + static_cast<size_t>(p.width) * p.height * p.channels);
    image.Unlock(rows);
    return p;
}

// Where two output files first differ, or "" when they hold the same bytes.
std::string FileDifference(const std::string& a, const std::string& b)
{
    const std::string bytes = e2e::ReadFile(a), other = e2e::ReadFile(b);
    if (bytes == other)
        return "";
    // When one file is the beginning of the other, k stops at the shorter length: files of 10 and
    // 12 bytes with the same first 10 are reported as differing from byte 10.
    size_t k = 0;
    while (k < bytes.size() && k < other.size() && bytes[k] == other[k])
        ++k;
    return "the files differ from byte " + std::to_string(k) + " (" + std::to_string(bytes.size()) + " and " +
           std::to_string(other.size()) + " bytes)";
}

// Runs a one-pass command writing `out` and the usual way writing `usual`,
// and expects both to succeed with the same bytes; removes both files.
void ExpectTheUsualBytes(const std::vector<std::string>& onePass, const std::string& out,
                         const std::vector<std::string>& usualWay, const std::string& usual)
{
    // A failed ASSERT leaves only this helper, not the calling test, so the test goes on with its
    // next case.
    e2e::Result r = e2e::Run(onePass);
    ASSERT_EQ(r.status, 0) << r.err;
    e2e::Result u = e2e::Run(usualWay);
    ASSERT_EQ(u.status, 0) << u.err;
    // ReadFile gives an empty string for a missing file, so without this check two outputs that
    // were not written would count as equal.
    ASSERT_FALSE(e2e::ReadFile(out).empty());
    EXPECT_EQ(FileDifference(out, usual), "");
    unlink(out.c_str());
    unlink(usual.c_str());
}

// ---------------- files ----------------

struct PngCase {
    // One kind of PNG to write and read back. colorType and depth go to libpng as they stand, and
    // name also becomes part of the file names.
    const char* name;
    int colorType;
    int depth;
    // A palette image counts one sample, its index.
    unsigned channels;  // samples per pixel in the file
    bool interlaced = false;
};

// Each file is decoded twice, by bbimg on its way to the output and by libpng here, and the two
// results must agree. The comparison includes the channel count, so pictures with alpha must keep
// it.
TEST_F(Bbimg, ReadsEveryPngKindAsLibpngDecodesIt)
{
    const PngCase cases[] = {
        {"grey8", PNG_COLOR_TYPE_GRAY, 8, 1},       {"grey-alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, 3},         {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 4},
        {"palette", PNG_COLOR_TYPE_PALETTE, 8, 1},  {"grey1", PNG_COLOR_TYPE_GRAY, 1, 1},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16, 3},       {"grey16", PNG_COLOR_TYPE_GRAY, 16, 1},
        {"rgb8-interlaced", PNG_COLOR_TYPE_RGB, 8, 3, true},
    };
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned w = 131, h = 133;  // odd sizes, more than one band of rows
        // A 16-bit sample takes two bytes, so the pattern is made with twice the channels: rgb16
        // gets six bytes per pixel, and their pairs serve as big-endian samples.
        std::vector<uint8_t> pixels = e2e::Pattern(w, h, c.channels * (c.depth == 16 ? 2 : 1), 7);
        std::vector<uint8_t> palette;
        if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
            // The first byte of each entry is its index, so the 256 colours differ from one
            // another; the third wraps, as for entry 40, where 280 becomes 24.
            for (int i = 0; i < 256; ++i) {
                palette.push_back(static_cast<uint8_t>(i));
                palette.push_back(static_cast<uint8_t>(255 - i));
                palette.push_back(static_cast<uint8_t>(i * 7));
            }
        }
        if (c.depth == 1) {
            // WritePng expects 0 or 1 per pixel for depth 1, so the pattern is cut at 127 first.
            for (uint8_t& v : pixels)
                v = v > 127;
        }
        std::string in = P(std::string(c.name) + ".png"), out = P(std::string(c.name) + "-out.png");
        e2e::WritePng(in, w, h, c.colorType, c.depth, pixels, palette, 0, c.interlaced);
        e2e::Result r = e2e::Run({"run", in, "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.interlaced) {
            // Seven passes merged through the row locks of a store-mode image too.
            e2e::Result store = e2e::Run({"run", in, "-o", P("store.png"), "--store"});
            ASSERT_EQ(store.status, 0) << store.err;
            EXPECT_EQ(e2e::FirstDifference(e2e::ReadPng(in), e2e::ReadPng(P("store.png"))), "");
        }
        ASSERT_EQ(r.status, 0) << r.err;
        // Both files go through the same ReadPng, so 16-bit samples of the input are scaled to 8
        // bits and palettes turned into colours before the comparison.
        Picture expect = e2e::ReadPng(in), got = e2e::ReadPng(out);
        EXPECT_EQ(e2e::FirstDifference(expect, got), "");
        if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
            // Written back as a palette image with the same colours.
            Picture indices = e2e::ReadPng(out, true);
            EXPECT_TRUE(indices.paletted);
        }
        if (c.depth == 1) {
            EXPECT_EQ(got.bitDepth, 1) << "a BW image is written as a 1-bit PNG";
        }
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Bbimg, ReadsPnmAndJpegFiles)
{
    // A width of 77 is not a multiple of eight, so each PBM row ends in padding bits: (77 + 7) / 8
    // = 10 bytes hold 80 bits.
    const unsigned w = 77, h = 150;
    // PBM: 1 is black; the output PNG is 1-bit grey with 1 white.
    std::vector<uint8_t> bits = e2e::Pattern(w, h, 1, 3);
    std::string pbm = "P4\n# a comment\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    for (unsigned y = 0; y < h; ++y) {
        // Starts each row as zero bytes, which leaves the unused bits at its end 0; the leftmost
        // pixel goes into the highest bit.
        std::string row((w + 7) / 8, '\0');
        for (unsigned x = 0; x < w; ++x)
            if (bits[y * w + x] > 127)
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        pbm += row;
    }
    e2e::WriteFile(P("in.pbm"), pbm);
    e2e::Result r = e2e::Run({"run", P("in.pbm"), "-o", P("pbm.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    Picture got = e2e::ReadPng(P("pbm.png"));
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    // Black is 1 in the PBM and 0 in the decoded grey, so the expected values are turned round.
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            ASSERT_EQ(got.pixels[y * w + x], bits[y * w + x] > 127 ? 0 : 255) << "x " << x << ", y " << y;

    // PGM with a maximum of 1000 (two bytes a sample) is scaled to 0..255.
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n1000\n";
    std::vector<unsigned> levels(w * h);
    for (unsigned i = 0; i < w * h; ++i) {
        // 37 and 1001 have no common factor, so the 11550 samples run through every level from 0
        // to 1000, the maximum included.
        levels[i] = (i * 37) % 1001;
        pgm += static_cast<char>(levels[i] >> 8);
        pgm += static_cast<char>(levels[i] & 0xFF);
    }
    e2e::WriteFile(P("in.pgm"), pgm);
    r = e2e::Run({"run", P("in.pgm"), "-o", P("pgm.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    got = e2e::ReadPng(P("pgm.png"));
    // The + 500 rounds to the nearest value: level 1 gives 755 / 1000 = 0, level 2 gives 1010 /
    // 1000 = 1 and level 500 gives 128.
    for (unsigned i = 0; i < w * h; ++i)
        ASSERT_EQ(got.pixels[i], (levels[i] * 255 + 500) / 1000) << "sample " << i;

    // JPEG, grey and colour: the same pixels libjpeg decodes here.
    for (unsigned channels : {1u, 3u}) {
        SCOPED_TRACE(channels);
        Picture src = MakePicture(w, h, channels, 11);
        std::string jpg = P("in" + std::to_string(channels) + ".jpg"), png = P("jpg" + std::to_string(channels) + ".png");
        e2e::WriteJpeg(jpg, w, h, channels, src.pixels);
        r = e2e::Run({"run", jpg, "-o", png});
        ASSERT_EQ(r.status, 0) << r.err;
        // Both sides start from the same JPEG file, so what the compression lost is missing from
        // both and exact equality can be asked for.
        EXPECT_EQ(e2e::FirstDifference(e2e::ReadJpeg(jpg), e2e::ReadPng(png)), "");
    }
}

TEST_F(Bbimg, WritesPnmAndJpegThatDecodersRead)
{
    const unsigned w = 90, h = 130;
    Picture src = MakePicture(w, h, 3, 5);
    e2e::WritePng(P("in.png"), w, h, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    e2e::Result r = e2e::Run({"run", P("in.png"), "-o", P("out.ppm")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The header is compared as exact text, and the size check after it makes sure that the pixels
    // follow at once and nothing comes behind them.
    std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::string ppm = e2e::ReadFile(P("out.ppm"));
    ASSERT_EQ(ppm.substr(0, header.size()), header);
    ASSERT_EQ(ppm.size(), header.size() + src.pixels.size());
    EXPECT_EQ(memcmp(ppm.data() + header.size(), src.pixels.data(), src.pixels.size()), 0);

    // JPEG: the pixels libjpeg gives for the same picture at the same quality.
    r = e2e::Run({"run", P("in.png"), "-o", P("out.jpg"), "--quality", "95"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares decoded pixels rather than file bytes, so the two files may differ in their markers
    // while the coded picture must be the same.
    e2e::WriteJpeg(P("direct.jpg"), w, h, 3, src.pixels, 95);
    EXPECT_EQ(e2e::FirstDifference(e2e::ReadJpeg(P("direct.jpg")), e2e::ReadJpeg(P("out.jpg"))), "");

    // A BW image goes to PBM with 1 for black.
    r = e2e::Run({"bw", P("in.png"), P("bw.pbm")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The temporary source image lives until the end of the whole expression, so CreateBW can read
    // it; FromImage copies the pixels before the result is released.
    Picture library = FromImage(*ImagePtr(bbTransformations::CreateBW(ToImage(src).get(), nullptr)));
    std::string pbm = e2e::ReadFile(P("bw.pbm"));
    std::string pbmHeader = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    ASSERT_EQ(pbm.substr(0, pbmHeader.size()), pbmHeader);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            // Each row takes (90 + 7) / 8 = 12 bytes and starts on a byte. Pixel x 10 is in byte 1
            // and is moved down by 7 - 2 = 5 bits.
            bool black = (static_cast<uint8_t>(pbm[pbmHeader.size() + y * ((w + 7) / 8) + x / 8]) >> (7 - x % 8)) & 1;
            ASSERT_EQ(black, library.pixels[y * w + x] == 0) << "x " << x << ", y " << y;
        }
}

// ---------------- the library's results ----------------

struct LibraryCase {
    // A command line paired with the library call that must give the same pixels. The first
    // argument is the command, and the test puts the input and output paths right behind it.
    std::vector<std::string> args;  // between IN and OUT come first: command IN OUT args...
    // Returns a new image, which the test takes over in an ImagePtr.
    std::function<BitmapBuffer*(const BitmapBuffer*)> library;
};

// The picture has odd sides, 203 x 157, so the scaled cases also fix the rounding of halves: 250%
// gives 507.5 x 392.5 and expects 508 x 393, and 50% gives 101.5 x 78.5 and expects 102 x 79.
TEST_F(Bbimg, OutputsMatchTheLibraryCalledDirectly)
{
    using namespace bbTransformations;
    const unsigned w = 203, h = 157;
    for (unsigned channels : {1u, 3u}) {
        SCOPED_TRACE(channels == 1 ? "Gray" : "RGB");
        Picture src = MakePicture(w, h, channels, 21);
        std::string in = P("src.png");
        e2e::WritePng(in, w, h, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, 8, src.pixels);
        const LibraryCase cases[] = {
            {{"gray"}, [](const BitmapBuffer* s) { return CreateGray(s, nullptr); }},
            {{"bw"}, [](const BitmapBuffer* s) { return CreateBW(s, nullptr); }},
            {{"rgb"}, [](const BitmapBuffer* s) { return CreateRGB(s, nullptr); }},
            {{"resize", "--size", "101x77!", "--method", "bilinear"},
             [](const BitmapBuffer* s) { return CreateResized(s, 101, 77, rtBilinear, true, nullptr, true); }},
            {{"resize", "--scale", "250", "--method", "nearest"},
             [](const BitmapBuffer* s) { return CreateResized(s, 508, 393, rtNearest, true, nullptr, true); }},
            {{"resize", "--size", "300x50!", "--method", "corners", "--threads", "3"},
             [](const BitmapBuffer* s) { return CreateResized(s, 300, 50, rtBilinearCorners, false, nullptr, true); }},
            {{"resize", "--size", "101x77!", "--method", "area"},
             [](const BitmapBuffer* s) { return CreateReduced(s, 101, 77, rdArea, true, nullptr, true); }},
            // No method: a reduction is filtered by Lanczos-3, an enlargement
            // (or a change that enlarges one side) is bilinear.
            {{"resize", "--scale", "50"},
             [](const BitmapBuffer* s) { return CreateReduced(s, 102, 79, rdLanczos3, true, nullptr, true); }},
            {{"resize", "--size", "203x100!", "--threads", "2"},
             [](const BitmapBuffer* s) { return CreateReduced(s, 203, 100, rdLanczos3, false, nullptr, true); }},
            {{"resize", "--size", "300x100!"},
             [](const BitmapBuffer* s) { return CreateResized(s, 300, 100, rtBilinear, true, nullptr, true); }},
            {{"resize", "--size", "300x400!", "--method", "lanczos3"},
             [](const BitmapBuffer* s) { return CreateReduced(s, 300, 400, rdLanczos3, true, nullptr, true); }},
            {{"rotate", "--angle", "90"}, [](const BitmapBuffer* s) { return CreateRotated(s, 90, nullptr); }},
            {{"rotate", "--angle", "30"}, [](const BitmapBuffer* s) { return CreateRotated(s, 30, nullptr); }},
            {{"flip", "--horizontal"}, [](const BitmapBuffer* s) { return CreateFlipH(s, nullptr); }},
            {{"flip", "--vertical", "--store"}, [](const BitmapBuffer* s) { return CreateFlipV(s, nullptr); }},
            {{"crop", "--rect", "10,20,150,100"},
             [](const BitmapBuffer* s) {
                 RECT r{10, 20, 150, 100};
                 return CreateCrop(s, r, nullptr);
             }},
            {{"upscale", "--size", "406x314"},
             [](const BitmapBuffer* s) { return CreateUpScale(s, 406, 314, nullptr, true, true); }},
            {{"upscale", "--scale", "150", "--plain"},
             [](const BitmapBuffer* s) { return CreateUpScale(s, 305, 236, nullptr, false, true); }},
        };
        // One source image serves all cases, so the expected results rely on library calls that
        // leave their source unchanged.
        ImagePtr source = ToImage(src);
        for (const LibraryCase& c : cases) {
            std::string label;
            for (const std::string& a : c.args)
                label += a + " ";
            SCOPED_TRACE(label);
            std::string out = P("out.png");
            std::vector<std::string> args = {c.args[0], in, out};
            // Builds for example `resize IN OUT --size 101x77! --method bilinear`: the command
            // name was already placed in front of the paths, so copying starts at the second
            // argument.
            args.insert(args.end(), c.args.begin() + 1, c.args.end());
            e2e::Result r = e2e::Run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            ImagePtr expect(c.library(source.get()));
            ASSERT_TRUE(expect);
            // The BW case fits the same comparison, because FromImage turns its pixels into grey 0
            // or 255 and ReadPng expands the 1-bit file likewise.
            EXPECT_EQ(e2e::FirstDifference(FromImage(*expect), e2e::ReadPng(out)), "");
            // The next case writes to the same name, and a file left from this one could hide that
            // it wrote nothing.
            unlink(out.c_str());
        }
    }
    EXPECT_TRUE(Leftovers().empty());
}

// The band protocol of CImageResample run here directly: bands of `band`
// rows, fsFirst then fsMiddle, and fsLast for the exponent methods.
Picture ResampleDirect(const Picture& src, uint32_t method, uint32_t target, uint32_t targetHeight, unsigned band)
{
    // For custom resampling, target and targetHeight are the new size; for the exponent methods,
    // target carries the exponent and targetHeight is 0.
    tagRESAMPLEINFO info(method, src.width, src.height, target, targetHeight);
    CImageResample resampler;
    resampler.Create(&info);
    Picture out;
    out.channels = src.channels;
    const unsigned bits = src.channels == 1 ? 8 : 24;
    const size_t row = static_cast<size_t>(src.width) * src.channels;
    std::vector<uint8_t> buffer;
    // Feeds n rows from row y and appends what comes out. Each band takes two calls, the first
    // without a buffer to learn the size and the second to get the pixels, and both must name the
    // same number of bytes.
    auto apply = [&](unsigned y, unsigned n, FilterStage stage) {
        // The closing call has no rows to give, so it passes null instead of a pointer into the
        // picture.
        unsigned char* rows = n ? const_cast<unsigned char*>(src.pixels.data() + y * row) : nullptr;
        IMAGEtagSIZE size{0, 0};
        unsigned long need = resampler.Apply(src.width, n, bits, rows, stage, nullptr, &size);
        ASSERT_NE(need, static_cast<unsigned long>(-1));
        // At least one byte is allocated, so that the second call gets a real buffer even when the
        // band yields nothing; a null pointer would make it look like another question for the
        // size.
        buffer.assign(std::max<unsigned long>(need, 1), 0);
        unsigned long bytes = resampler.Apply(src.width, n, bits, rows, stage, buffer.data(), &size);
        ASSERT_EQ(bytes, need);
        // A band may produce no rows. Output rows are counted as they arrive, so the height of the
        // result is the sum over the bands.
        if (bytes && size.height) {
            out.width = size.width;
            out.height += size.height;
            out.pixels.insert(out.pixels.end(), buffer.begin(), buffer.begin() + bytes);
        }
    };
    // The last band takes what is left: 157 rows in bands of 37 are four full bands and one of 9.
    for (unsigned y = 0; y < src.height; y += band)
        apply(y, std::min(band, src.height - y), y == 0 ? fsFirst : fsMiddle);
    // These methods need the closing call to give out their remaining rows, which apply adds below
    // the others.
    if (method == 1 || method == 3 || method == 4)
        apply(0, 0, fsLast);
    return out;
}

TEST_F(Bbimg, ResampleStreamsBandsAsTheResamplerTakesThem)
{
    // args are the options for bbimg; the other members are the same request in the form
    // ResampleDirect takes.
    struct Case {
        std::vector<std::string> args;
        uint32_t method, target, targetHeight;
        unsigned band;
    };
    // `band` must match the --band option, or 128 where the option is absent, so that both sides
    // cut the picture at the same rows. Without --exponent the expected exponent is 1.
    const Case cases[] = {
        {{"--method", "custom", "--size", "70x50!", "--band", "37"}, 2, 70, 50, 37},
        {{"--method", "two-thirds"}, 0, 0, 0, 128},
        {{"--method", "double", "--band", "20"}, 1, 1, 0, 20},
        {{"--method", "double-h", "--exponent", "2"}, 3, 2, 0, 128},
        {{"--method", "double-v"}, 4, 1, 0, 128},
    };
    for (unsigned channels : {1u, 3u}) {
        Picture src = MakePicture(203, 157, channels, 13);
        e2e::WritePng(P("in.png"), src.width, src.height, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                      8, src.pixels);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[1] + (channels == 1 ? " Gray" : " RGB"));
            std::vector<std::string> args = {"resample", P("in.png"), P("out.png")};
            args.insert(args.end(), c.args.begin(), c.args.end());
            e2e::Result r = e2e::Run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // The expected picture is put together from the resampler's own bands, so a mistake in
            // how bbimg cuts, orders or ends its bands shows up as a difference in height or
            // pixels.
            Picture expect = ResampleDirect(src, c.method, c.target, c.targetHeight, c.band);
            EXPECT_EQ(e2e::FirstDifference(expect, e2e::ReadPng(P("out.png"))), "");
        }
    }
}

// Each resize step works on the size left by the one before, so 50% in the last step means half of
// 50 x 30. The method is chosen per step as well.
TEST_F(Bbimg, PipelineResizeChoosesLanczosForReductionsAndTakesEveryMethod)
{
    using namespace bbTransformations;
    const unsigned w = 160, h = 120;
    Picture src = MakePicture(w, h, 3, 19);
    e2e::WritePng(P("in.png"), w, h, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    // 160 x 120 -> 40 x 30 (a reduction: Lanczos-3) -> 50 x 30 (wider:
    // bilinear) -> 25 x 15 by area averaging.
    e2e::Result r = e2e::Run(
        {"run", P("in.png"), "-o", P("out.png"), "--resize", "25%", "--resize", "50x30!", "--resize", "50%:area"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The progress lines name the method that was chosen even where the command line gave none,
    // together with the step's place in the pipeline.
    EXPECT_NE(r.out.find("resize 25% lanczos3 (1/3)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("resize 50x30! bilinear (2/3)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("resize 50% area (3/3)"), std::string::npos) << r.out;
    ImagePtr source = ToImage(src);
    // The same chain with the library, each image feeding the next; only the last one is compared,
    // so an error in an earlier step has to show through the later ones.
    ImagePtr a(CreateReduced(source.get(), 40, 30, rdLanczos3, true, nullptr, true));
    ImagePtr b(CreateResized(a.get(), 50, 30, rtBilinear, true, nullptr, true));
    ImagePtr c(CreateReduced(b.get(), 25, 15, rdArea, true, nullptr, true));
    EXPECT_EQ(e2e::FirstDifference(FromImage(*c), e2e::ReadPng(P("out.png"))), "");

    // The whole message is checked, since the list of accepted names is what helps a user who
    // mistyped one.
    e2e::Result bad = e2e::Run({"run", P("in.png"), "-o", P("x.png"), "--resize", "50%:box"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("unknown resize method \"box\" (nearest, bilinear, corners, area or lanczos3)"),
              std::string::npos)
        << bad.err;
}

// The first run is cut to 100 x 50, turned to 50 x 100 and halved to 25 x 50. The second turns the
// picture to 120 x 160 first, so the same rectangle picks other pixels.
TEST_F(Bbimg, PipelineAppliesStepsInCommandLineOrder)
{
    using namespace bbTransformations;
    const unsigned w = 160, h = 120;
    Picture src = MakePicture(w, h, 3, 9);
    e2e::WritePng(P("in.png"), w, h, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    // Crop then rotate differs from rotate then crop; both orders are checked.
    e2e::Result a = e2e::Run({"run", P("in.png"), "-o", P("a.png"), "--crop", "0,0,100,50", "--rotate", "90",
                              "--resize", "50%:nearest", "--json"});
    ASSERT_EQ(a.status, 0) << a.err;
    e2e::Result b = e2e::Run({"run", P("in.png"), "-o", P("b.png"), "--rotate", "90", "--crop", "0,0,100,50"});
    ASSERT_EQ(b.status, 0) << b.err;

    ImagePtr source = ToImage(src);
    RECT r{0, 0, 100, 50};
    ImagePtr cropped(CreateCrop(source.get(), r, nullptr));
    ImagePtr turned(CreateRotated(cropped.get(), 90, nullptr));
    ImagePtr small(CreateResized(turned.get(), 25, 50, rtNearest, true, nullptr, true));
    EXPECT_EQ(e2e::FirstDifference(FromImage(*small), e2e::ReadPng(P("a.png"))), "");
    ImagePtr turned2(CreateRotated(source.get(), 90, nullptr));
    RECT r2{0, 0, 100, 50};
    ImagePtr cropped2(CreateCrop(turned2.get(), r2, nullptr));
    EXPECT_EQ(e2e::FirstDifference(FromImage(*cropped2), e2e::ReadPng(P("b.png"))), "");

    // The summary names each step with its result size, in order.
    std::regex steps("\"step\": \"crop\".*\"width\": 100, \"height\": 50.*\"step\": \"rotate\".*"
                     "\"width\": 50, \"height\": 100.*\"step\": \"resize\".*\"width\": 25, \"height\": 50");
    std::string json = a.out;
    // In this regular expression a dot does not match a line end, so the JSON is joined into one
    // line before the search.
    json.erase(std::remove(json.begin(), json.end(), '\n'), json.end());
    EXPECT_TRUE(std::regex_search(json, steps)) << a.out;
    EXPECT_NE(a.out.find("\"peak_resident_bytes\": "), std::string::npos);
    EXPECT_NE(a.out.find("\"total_seconds\": "), std::string::npos);
    // The text "run:" must be missing, so the JSON can be read from standard output without
    // removing anything first.
    EXPECT_EQ(a.out.find("run:"), std::string::npos) << "--json keeps standard output machine-readable";
}

TEST_F(Bbimg, ProgressIsDrawnFromTheLuaCallBackOnlyWhenAsked)
{
    Picture src = MakePicture(400, 300, 3, 6);
    e2e::WritePng(P("in.png"), 400, 300, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    // Standard error is a file here, not a terminal: no progress unless asked.
    e2e::Result quiet = e2e::Run({"resize", P("in.png"), P("a.png"), "--size", "2400x1800"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    // Nothing at all may reach standard error on success, since a script could take such text for
    // a problem.
    EXPECT_EQ(quiet.err, "");
    e2e::Result r = e2e::Run({"resize", P("in.png"), P("b.png"), "--size", "2400x1800", "--progress"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The library reports every 10 points through CallBack("<caption>:%<n>"),
    // which draws "<caption> [###...] <n>%".
    std::regex bar("resize 2400x1800 bilinear \\[#+\\.*\\] ([1-9][0-9]+)%");
    // The bar is drawn again and again into the same file, so percentages are collected in a set
    // and repeated drawings count once. The pattern wants two digits, so a bar at 0 is not picked
    // up.
    std::set<int> seen;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), bar); it != std::sregex_iterator(); ++it)
        seen.insert(std::stoi((*it)[1]));
    // Asks for five different values rather than all ten.
    EXPECT_GE(seen.size(), 5u) << r.err;
    for (int percent : seen)
        EXPECT_EQ(percent % 10, 0) << "reports come at whole tens";
    // The spinner of the steps without progress (reading, writing).
    EXPECT_NE(r.err.find("read " + P("in.png")), std::string::npos);
}

// The numbers follow from the picture: 300 x 200 x 3 is 180000 bytes, and 200 rows need two bands
// of 128. The file stores 11811 pixels per metre, which is 299.9994 dpi and must be shown as 300.
TEST_F(Bbimg, InfoGivesTheExactNumbers)
{
    Picture src = MakePicture(300, 200, 3, 1);
    e2e::WritePng(P("in.png"), 300, 200, PNG_COLOR_TYPE_RGB, 8, src.pixels, {}, 300);
    e2e::Result r = e2e::Run({"info", P("in.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("size:        300 x 200\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("format:      RGB (24 bits per pixel)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("resolution:  300 dpi\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bytes:       180000 raw"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bands:       2 of 128 rows"), std::string::npos) << r.out;
}

// ---------------- damaged input ----------------

TEST_F(Bbimg, CorruptAndTruncatedInputsGiveOneLineAndNoOutput)
{
    // With 300 rows the picture spans three bands of 128, so a file cut in half can fail after
    // output rows have already been passed on.
    Picture src = MakePicture(120, 300, 3, 4);
    e2e::WritePng(P("good.png"), 120, 300, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    e2e::WriteJpeg(P("good.jpg"), 120, 300, 3, src.pixels);
    std::string png = e2e::ReadFile(P("good.png")), jpg = e2e::ReadFile(P("good.jpg"));
    std::string flipped = png;
    // The exclusive or with a nonzero value is certain to change the byte, so the checksum of its
    // chunk no longer fits.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);
    std::string jpgFlipped = jpg;
    // Overwrites 64 bytes a third of the way in.
    for (size_t i = jpg.size() / 3; i < jpg.size() / 3 + 64; ++i)
        jpgFlipped[i] = static_cast<char>(0xFF);
    // The 40 bytes of the header-only file hold the 8-byte signature, the 25 bytes of IHDR and the
    // first 7 of the next chunk, so the size is known but no pixel follows.
    const std::pair<const char*, std::string> cases[] = {
        {"truncated.png", png.substr(0, png.size() / 2)},
        {"bad-crc.png", flipped},
        {"header-only.png", png.substr(0, 40)},
        {"truncated.jpg", jpg.substr(0, jpg.size() / 2)},
        // Every row there, the end marker missing: the read fails after its
        // last row, when a writer following it has written everything.
        {"no-end.jpg", jpg.substr(0, jpg.size() - 2)},
        {"damaged.jpg", jpgFlipped},
        {"truncated.ppm", "P6\n120 300\n255\n" + std::string(1000, 'x')},
        {"bad-header.ppm", "P6\n120 -3\n255\n"},
        {"zero.pgm", "P5\n0 10\n255\n"},
        {"ascii.ppm", "P3\n1 1\n255\n0 0 0\n"},
        {"not-an-image.png", "hello, world\n"},
        {"empty.png", ""},
    };
    // PNG is written after the read; JPEG and PGM follow the reader band by band.
    for (const char* outName : {"out.png", "out.jpg", "out.pgm"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.first) + " -> " + outName);
            std::string in = P(c.first);
            e2e::WriteFile(in, c.second);
            std::string out = P(outName);
            e2e::Result r = e2e::Run({"gray", in, out});
            // Three things are asked of each failure: an ordinary error exit, since a crash by
            // signal would give 128 or more; one line that names the input; and no output, not
            // even a partial one.
            EXPECT_NE(r.status, 0);
            EXPECT_LT(r.status, 128) << "an error exit, not a crash";
            EXPECT_EQ(LineCount(r.err), 1) << r.err;
            EXPECT_NE(r.err.find(in), std::string::npos) << "the line names the file: " << r.err;
            EXPECT_FALSE(e2e::Exists(out));
            EXPECT_TRUE(Leftovers().empty());
        }
    }
}

// A copy and a copy to grey are one pass (the writer follows the reader
// band by band); their files are byte for byte those of the usual way,
// which two flips that cancel force: the read image, then CreateGray, then
// the writer. Pictures tall enough for several bands in memory and several
// locks of whole bands in the store, and a short odd one.
TEST_F(Bbimg, OnePassCopiesAndGreyKeepTheUsualBytes)
{
    // A channel count of 0 marks inputs whose pixels are not plain samples, the palette PNG and
    // the PBM; their pixels are made from a one-channel pattern.
    struct Input {
        const char* name;
        unsigned width, height, channels;
    };
    const Input inputs[] = {
        {"rgb.jpg", 600, 1500, 3}, {"gray.jpg", 203, 157, 1}, {"rgb.png", 600, 1300, 3},
        {"palette.png", 203, 157, 0}, {"interlaced.png", 203, 157, 3}, {"in.ppm", 203, 1500, 3},
        // A width of whole bytes: the flips of the usual way move the
        // padding bits of a BW row, which PNG and TIFF store as they are.
        {"in.pbm", 208, 157, 0},
    };
    // Only the colour JPEG carries this profile, so for that input the byte comparison also covers
    // what each way does with an embedded profile.
    const std::vector<uint8_t> icc = e2e::IccProfile(false, 3);
    for (const Input& input : inputs) {
        const std::string in = P(input.name), name = input.name;
        Picture src = MakePicture(input.width, input.height, input.channels ? input.channels : 1, 17);
        if (name == "rgb.jpg" || name == "gray.jpg") {
            e2e::WriteJpeg(in, input.width, input.height, input.channels, src.pixels, 90,
                           input.channels == 3 ? icc : std::vector<uint8_t>{});
        } else if (name == "palette.png") {
            std::vector<uint8_t> palette(3 * 256);
            // The 768 palette bytes run on in steps of 7 and wrap at 256, so the first entries are
            // 0, 7, 14 and 21, 28, 35.
            for (size_t i = 0; i < palette.size(); ++i)
                palette[i] = static_cast<uint8_t>(i * 7);
            e2e::WritePng(in, input.width, input.height, PNG_COLOR_TYPE_PALETTE, 8, src.pixels, palette);
        } else if (name == "rgb.png" || name == "interlaced.png") {
            e2e::WritePng(in, input.width, input.height, PNG_COLOR_TYPE_RGB, 8, src.pixels, {}, 150,
                          name == "interlaced.png");
        } else if (name == "in.ppm") {
            e2e::WriteFile(in, "P6\n" + std::to_string(input.width) + " " + std::to_string(input.height) + "\n255\n" +
                                   std::string(src.pixels.begin(), src.pixels.end()));
        } else {
            std::string pbm = "P4\n" + std::to_string(input.width) + " " + std::to_string(input.height) + "\n";
            // Each PBM byte is taken from every eighth pixel and mixed with the row number, so
            // neighbouring rows differ; at 208 pixels a row is exactly 26 bytes.
            for (unsigned y = 0; y < input.height; ++y)
                for (unsigned x = 0; x < input.width; x += 8)
                    pbm += static_cast<char>(src.pixels[y * input.width + x] ^ (y * 31));
            e2e::WriteFile(in, pbm);
        }
        for (const char* storage : {"--memory", "--store"}) {
            // {one-pass command, output}: the usual way is `run IN -o OUT --flip h --flip h [--gray]`.
            struct Case {
                // gray asks for the grey conversion in both runs; without it the command is a
                // plain copy to another format.
                bool gray;
                bool single;  // `gray IN OUT` rather than `run IN -o OUT --gray`
                const char* out;
            };
            const Case cases[] = {{true, true, "g.jpg"},  {true, true, "g.pgm"},  {true, false, "g.pnm"},
                                  {true, false, "g.jpg"}, {false, false, "c.jpg"}, {false, false, "c.png"},
                                  {false, false, "c.tif"}, {false, false, "c.pnm"}};
            for (const Case& c : cases) {
                SCOPED_TRACE(name + " " + storage + (c.single ? " gray -> " : c.gray ? " run --gray -> " : " run -> ") + c.out);
                // The two outputs differ only in a prefix, so the ending, which selects the
                // format, is the same for both runs.
                const std::string out = P(c.out), usual = P(std::string("usual_") + c.out);
                std::vector<std::string> onePass = c.single ? std::vector<std::string>{"gray", in, out, storage}
                                                            : std::vector<std::string>{"run", in, "-o", out, storage};
                if (c.gray && !c.single)
                    onePass.push_back("--gray");
                // Two mirrors left to right restore the picture, so this longer way must end in
                // the same pixels as the one-pass command.
                std::vector<std::string> usualWay = {"run", in, "-o", usual, storage, "--flip", "h", "--flip", "h"};
                if (c.gray)
                    usualWay.push_back("--gray");
                ExpectTheUsualBytes(onePass, out, usualWay, usual);
            }
        }
    }
    EXPECT_TRUE(Leftovers().empty());
}

// The mirror left to right is one pass too (each row mirrored as the writer
// takes it): `flip --horizontal` and `run --flip h` to JPEG and PNM give
// the bytes of the usual way, which three flips force (the read image,
// CreateFlipH three times, the writer). Widths of one pixel and odd ones,
// heights of one row and of several bands and store locks; grey and colour
// read into grey, colour and RGB views (a grey picture as a PPM, a colour
// one as a PGM, which the usual way converts).
TEST_F(Bbimg, OnePassMirrorKeepsTheUsualBytes)
{
    // The sides of the inputs are chosen for the mirror: one pixel wide has nothing to swap, one
    // row high has a single short band, and 601 has a middle pixel that stays in place.
    struct Input {
        const char* name;
        unsigned width, height, channels;
    };
    const Input inputs[] = {{"rgb.jpg", 601, 1500, 3}, {"gray.jpg", 203, 157, 1}, {"one.ppm", 1, 300, 3},
                            {"row.pgm", 999, 1, 1},    {"tall.ppm", 203, 1300, 3}, {"rgb.png", 77, 300, 3}};
    for (const Input& input : inputs) {
        const std::string in = P(input.name), name = input.name;
        Picture src = MakePicture(input.width, input.height, input.channels, 23);
        // The ending decides how the input is written. The length is checked first, because
        // `size() - 4` would wrap round for a shorter name.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg")
            e2e::WriteJpeg(in, input.width, input.height, input.channels, src.pixels, 90);
        else if (name.size() > 4 && name.substr(name.size() - 4) == ".png")
            e2e::WritePng(in, input.width, input.height, PNG_COLOR_TYPE_RGB, 8, src.pixels);
        else
            e2e::WriteFile(in, std::string(input.channels == 3 ? "P6\n" : "P5\n") + std::to_string(input.width) +
                                   " " + std::to_string(input.height) + "\n255\n" +
                                   std::string(src.pixels.begin(), src.pixels.end()));
        for (const char* storage : {"--memory", "--store"}) {
            for (const char* outName : {"m.jpg", "m.pnm", "m.ppm", "m.pgm"}) {
                // The separate command and the pipeline form are run in turn against the same long
                // way, so both must take the picture to the same bytes.
                for (bool single : {true, false}) {
                    SCOPED_TRACE(name + " " + storage + (single ? " flip -> " : " run --flip h -> ") + outName);
                    const std::string out = P(outName), usual = P(std::string("usual_") + outName);
                    const std::vector<std::string> onePass =
                        single ? std::vector<std::string>{"flip", "--horizontal", in, out, storage}
                               : std::vector<std::string>{"run", in, "-o", out, storage, "--flip", "h"};
                    // Three mirrors leave the picture mirrored once, the same result as the single
                    // flip they are compared with.
                    ExpectTheUsualBytes(onePass, out,
                                        {"run", in, "-o", usual, storage, "--flip", "h", "--flip", "h", "--flip", "h"},
                                        usual);
                }
            }
        }
    }
    EXPECT_TRUE(Leftovers().empty());
}

// A one-pass mirror to PNM holds the library's CreateFlipH of the picture,
// pixel for pixel.
TEST_F(Bbimg, OnePassMirrorIsTheLibrarysFlip)
{
    // The odd width of 301 leaves a middle column that must stay where it is, and 700 rows run
    // over several bands.
    const unsigned w = 301, h = 700;
    for (unsigned channels : {1u, 3u}) {
        SCOPED_TRACE(channels);
        Picture src = MakePicture(w, h, channels, 31);
        const std::string in = P(channels == 3 ? "in.ppm" : "in.pgm"), out = P(channels == 3 ? "out.ppm" : "out.pgm");
        e2e::WriteFile(in, std::string(channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " +
                               std::to_string(h) + "\n255\n" + std::string(src.pixels.begin(), src.pixels.end()));
        // PPM and PGM keep the samples exactly, so the expected flip can be made from the source
        // pixels without decoding the file.
        ImagePtr decoded = ToImage(src);
        const Picture expect = FromImage(*ImagePtr(bbTransformations::CreateFlipH(decoded.get(), nullptr)));
        for (const char* storage : {"--memory", "--store"}) {
            SCOPED_TRACE(storage);
            e2e::Result r = e2e::Run({"flip", "--horizontal", in, out, storage});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string file = e2e::ReadFile(out);
            const std::string header =
                std::string(channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
            ASSERT_EQ(file.substr(0, header.size()), header);
            // The size is checked before the loop, which would otherwise read past the end of a
            // file that is too short.
            ASSERT_EQ(file.size(), header.size() + expect.pixels.size());
            // Goes by bytes instead of pixels: an RGB row has 301 x 3 = 903 bytes, so the message
            // gives the byte within that row.
            for (size_t i = 0; i < expect.pixels.size(); ++i)
                ASSERT_EQ(static_cast<uint8_t>(file[header.size() + i]), expect.pixels[i])
                    << "byte " << i % (w * channels) << ", row " << i / (w * channels);
            unlink(out.c_str());
        }
    }
    EXPECT_TRUE(Leftovers().empty());
}

// The grey a one-pass PGM holds is the library's CreateGray of the decoded
// picture, pixel for pixel.
TEST_F(Bbimg, OnePassGreyIsTheLibrarysGrey)
{
    // 1100 rows are eight bands of 128 and one of 76, so the conversion also meets an incomplete
    // last band.
    const unsigned w = 300, h = 1100;
    Picture src = MakePicture(w, h, 3, 29);
    e2e::WriteJpeg(P("in.jpg"), w, h, 3, src.pixels);
    // The source is decoded from the JPEG rather than taken from src, because the compression
    // changed the pixels and bbimg sees only the changed ones.
    ImagePtr decoded = ToImage(e2e::ReadJpeg(P("in.jpg")));
    const Picture expect = FromImage(*ImagePtr(bbTransformations::CreateGray(decoded.get(), nullptr)));
    for (const char* storage : {"--memory", "--store"}) {
        SCOPED_TRACE(storage);
        e2e::Result r = e2e::Run({"gray", P("in.jpg"), P("out.pgm"), storage});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string pgm = e2e::ReadFile(P("out.pgm"));
        const std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        ASSERT_EQ(pgm.substr(0, header.size()), header);
        ASSERT_EQ(pgm.size(), header.size() + expect.pixels.size());
        for (size_t i = 0; i < expect.pixels.size(); ++i)
            ASSERT_EQ(static_cast<uint8_t>(pgm[header.size() + i]), expect.pixels[i])
                << "x " << i % w << ", y " << i / w;
    }
}

// The folder of the output does not exist, so the input is fine and only the writing can fail. The
// message must then name the output path, and the exit status is exactly 1.
TEST_F(Bbimg, AFailedWriteLeavesNoFile)
{
    Picture src = MakePicture(64, 64, 1, 4);
    e2e::WritePng(P("in.png"), 64, 64, PNG_COLOR_TYPE_GRAY, 8, src.pixels);
    e2e::Result r = e2e::Run({"gray", P("in.png"), P("no-such-folder/out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("no-such-folder/out.png"), std::string::npos) << r.err;
    EXPECT_TRUE(Leftovers().empty());
}

// ---------------- Ctrl-C ----------------

// Ctrl-C while a one-pass grey conversion reads and writes at once: the
// writer stops behind the reader, the image is released only after it,
// and nothing is left.
TEST_F(Bbimg, CtrlCDuringAOnePassGreyExitsWith130AndLeavesNothing)
{
    // A picture of 75,000,000 raw bytes gives the interrupt time to arrive while rows are still
    // being read and written.
    const unsigned w = 5000, h = 5000;
    e2e::WriteJpeg(P("big.jpg"), w, h, 3, e2e::Pattern(w, h, 3, 5));
    for (const char* storage : {"--memory", "--store"}) {
        SCOPED_TRACE(storage);
        const std::string err = P("ctrl-c.err");
        pid_t child = e2e::Start({"gray", P("big.jpg"), P("out.jpg"), storage, "--progress"}, err);
        ASSERT_GT(child, 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits until the progress text shows that reading has begun; an earlier interrupt could
        // hit the start of the program instead. After 60 seconds the test goes on, so a missing
        // text cannot hang it.
        while (e2e::ReadFile(err).find("read ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(child, SIGINT);
        // 130 is 128 plus the number of SIGINT, 2. The child's error text is added to the message,
        // since it is the only trace of what it was doing.
        EXPECT_EQ(e2e::Wait(child), 130) << e2e::ReadFile(err);
        EXPECT_FALSE(e2e::Exists(P("out.jpg")));
        // The next round polls the same name, and text left from this one could look like its own
        // progress.
        unlink(err.c_str());
        EXPECT_TRUE(Leftovers().empty()) << "no store and no partial output stay behind";
    }
}

TEST_F(Bbimg, CtrlCDuringALongResizeExitsWith130AndLeavesNothing)
{
    // A PPM written by hand is read fast; the resize to 20000 x 20000 in
    // the store takes many seconds, so the interrupt lands inside it.
    const unsigned w = 1200, h = 1200;
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> pixels = e2e::Pattern(w, h, 3, 2);
    ppm.append(reinterpret_cast<const char*>(pixels.data()), pixels.size());
    e2e::WriteFile(P("big.ppm"), ppm);
    std::string err = P("ctrl-c.err");
    // The result would take 20000 x 20000 x 3 bytes, 1.2 GB. --store keeps it in the temporary
    // folder, so this test also shows that an interrupted store is removed.
    pid_t child = e2e::Start({"resize", P("big.ppm"), P("out.png"), "--size", "20000x20000", "--store", "--progress"}, err);
    ASSERT_GT(child, 0);
    // Wait for the resize's progress bar, so the interrupt reaches the library call.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (e2e::ReadFile(err).find("resize 20000x20000") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The bar can appear at the very start of the step; the short pause lets the resize get
    // properly under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Timed from just before the signal, so the limit below covers both the stop of the resize and
    // the cleaning up after it.
    auto interrupted = std::chrono::steady_clock::now();
    kill(child, SIGINT);
    int status = e2e::Wait(child);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
    EXPECT_EQ(status, 130) << e2e::ReadFile(err);
    EXPECT_LT(seconds, 20.0) << "the resize polls the cancel event and stops early";
    EXPECT_FALSE(e2e::Exists(P("out.png")));
    unlink(err.c_str());
    EXPECT_TRUE(Leftovers().empty()) << "no store and no partial output stay behind";
}

// ---------------- clean ----------------

pid_t DeadPid()
{
    // Gives a process id that no longer belongs to a process. The child has to be collected as
    // well, since a zombie would still hold its id. It leaves through _exit, so the exit handlers
    // of the test program do not run twice.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

void MakeStore(const std::string& path)
{
    // Makes a folder that looks like a store by its name and holds one file of 1000 bytes, the
    // amount that the reports of freed space are checked against.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    e2e::WriteFile(path + "/0", std::string(1000, 'b'));
}

// Builds one entry for each reason to keep something beside the single store that may go, so a
// rule that is dropped shows up as a missing folder. The change of owner below needs root.
TEST_F(Bbimg, CleanRemovesOnlyStoresOfDeadProcesses)
{
    const std::string dead = std::to_string(DeadPid());
    // The parent process is still running, so its id stands for a store in use by somebody else.
    const std::string live = std::to_string(getppid());  // runs longer than this test
    const std::string self = std::to_string(getpid());
    MakeStore(P("krot_" + dead + "_aaaaaa"));
    MakeStore(P("krot_" + live + "_bbbbbb"));
    MakeStore(P("krot_" + self + "_cccccc"));
    MakeStore(P("krot_dddddd"));  // no process id: unknown owner
    // A link that looks like a stale store, pointing at a folder to keep.
    ASSERT_EQ(mkdir(P("precious").c_str(), 0700), 0);
    e2e::WriteFile(P("precious/keep"), "keep");
    // The name carries a dead process id, so only the fact that it is a link protects it. The file
    // behind it is checked too, in case the link is followed.
    ASSERT_EQ(symlink(P("precious").c_str(), P("krot_" + dead + "_link").c_str()), 0);
    // A stale store of another user.
    MakeStore(P("krot_" + dead + "_other"));
    ASSERT_EQ(chown(P("krot_" + dead + "_other").c_str(), 65534, 65534), 0);
    // A hand-over (ages are tested below, with a staged clock).
    MakeStore(P("kro_file_11111111-1111-4111-8111-111111111111"));

    // A dry run changes nothing.
    e2e::Result dry = e2e::Run({"clean", "--dry-run", "--no-shm"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("would remove store " + P("krot_" + dead + "_aaaaaa")), std::string::npos) << dry.out;
    // The dry run must name the store it would remove and still leave it for the real run below.
    EXPECT_TRUE(e2e::Exists(P("krot_" + dead + "_aaaaaa")));

    e2e::Result r = e2e::Run({"clean", "--no-shm"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(e2e::Exists(P("krot_" + dead + "_aaaaaa"))) << r.out;
    EXPECT_TRUE(e2e::Exists(P("krot_" + live + "_bbbbbb")));
    EXPECT_TRUE(e2e::Exists(P("krot_" + self + "_cccccc/0")));
    EXPECT_TRUE(e2e::Exists(P("krot_dddddd")));
    EXPECT_TRUE(e2e::Exists(P("krot_" + dead + "_link")));
    EXPECT_TRUE(e2e::Exists(P("precious/keep"))) << "a symbolic link is never followed";
    EXPECT_TRUE(e2e::Exists(P("krot_" + dead + "_other/0"))) << "another user's entries are left alone";
    EXPECT_TRUE(e2e::Exists(P("kro_file_11111111-1111-4111-8111-111111111111"))) << "hand-overs only on request";
    // The seven entries are the six whose names begin with krot_, the link included, and the
    // hand-over; the folder named precious does not count. One store of 1000 bytes was removed.
    EXPECT_NE(r.out.find("removed 1 of 7 entries, 1000 B"), std::string::npos) << r.out;

    // Asking for hand-overs is not enough for one made a moment ago, because the age limit still
    // applies; the next run lowers that limit to zero and removes it.
    r = e2e::Run({"clean", "--no-shm", "--handovers"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(e2e::Exists(P("kro_file_11111111-1111-4111-8111-111111111111"))) << "younger than 7 days";
    r = e2e::Run({"clean", "--no-shm", "--handovers", "--older-than", "0s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(e2e::Exists(P("kro_file_11111111-1111-4111-8111-111111111111")));
    EXPECT_TRUE(e2e::Exists(P("krot_" + self + "_cccccc/0")));
}

// Starts as root, drops to another user in a child process and cleans the same folder from there.
// The change of user cannot be undone, so it must not happen in the test process itself.
TEST_F(Bbimg, CleanRunByAnotherUserLeavesOurStoresAlone)
{
    const std::string dead = std::to_string(DeadPid());
    MakeStore(P("krot_" + dead + "_rootsx"));
    // Opens the folder to everyone, so the other user can list it and write in it.
    ASSERT_EQ(chmod(m_tmp.c_str(), 0777), 0);
    pid_t child = fork();
    // The exit codes tell the parent what went wrong: 3 when the change of user failed, 4 when the
    // clean did. The group is changed first, because a process that has given up root may no
    // longer do so.
    if (child == 0) {
        // As another user, with the same temporary folder.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        e2e::Result r = e2e::Run({"clean", "--no-shm"});
        _exit(r.status == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(e2e::Exists(P("krot_" + dead + "_rootsx/0"))) << "another user's clean must not touch our store";
    // The second clean proves that the store was ripe for removal, so it was its owner and not its
    // age or name that kept it before.
    e2e::Result r = e2e::Run({"clean", "--no-shm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(e2e::Exists(P("krot_" + dead + "_rootsx"))) << "our own clean removes it";
}

// A reused process id and an old hand-over need times a test cannot set
// (a directory's ctime), so the sweep's clock is staged here.
TEST_F(Bbimg, SweepTreatsAReusedProcessIdAsDeadAndAgesHandovers)
{
    MakeStore(P("krot_4242_reused"));
    MakeStore(P("krot_4343_running"));
    MakeStore(P("kro_file_33333333-3333-4333-8333-333333333333"));
    struct stat st {};
    ASSERT_EQ(stat(P("krot_4242_reused").c_str(), &st), 0);
    // Either time may be the later one, so the larger serves as the moment of the last change, and
    // the staged times are counted from it.
    const long long changed = std::max<long long>(st.st_mtime, st.st_ctime);
    bbPlatform::SetSweepClockForTests(
        [changed](int pid) -> long long {
            // 4242 now belongs to a process started after the store last changed.
            return pid == 4242 ? changed + 100 : pid == 4343 ? changed - 100 : -1;
        },
        changed + 8 * 86400);
    // The same options are used twice, first as a dry run and then for real with hand-overs
    // included. Shared memory is left out, so the machine's own records are not touched.
    bbPlatform::SweepOptions options;
    options.sharedMemory = false;
    options.dryRun = true;
    bbPlatform::SweepReport report = bbPlatform::SweepStaleStores(options);
    EXPECT_TRUE(e2e::Exists(P("krot_4242_reused"))) << "a dry run removes nothing";
    options.dryRun = false;
    options.handovers = true;
    report = bbPlatform::SweepStaleStores(options);
    // The staged clock applies to the whole process, so it is taken back before the results are
    // checked and later tests see real times again.
    bbPlatform::SetSweepClockForTests(nullptr, 0);
    EXPECT_EQ(report.errors, 0u);
    EXPECT_FALSE(e2e::Exists(P("krot_4242_reused")));
    EXPECT_TRUE(e2e::Exists(P("krot_4343_running/0")));
    EXPECT_FALSE(e2e::Exists(P("kro_file_33333333-3333-4333-8333-333333333333"))) << "8 days old, the limit is 7";
    // Two folders of 1000 bytes went: the store with the reused id and the old hand-over.
    EXPECT_EQ(report.bytesFreed, 2000u);
    // The outcome alone would not show why the store was removed, so the entry's reason is checked
    // as well; a process found missing would have given another one.
    bool namedReuse = false;
    for (const bbPlatform::SweepEntry& e : report.entries)
        namedReuse |= e.removed && e.reason == "process id 4242 now belongs to a newer process";
    EXPECT_TRUE(namedReuse);
}

TEST_F(Bbimg, SweepRemovesCancelEventRecordsOfDeadProcessesOnly)
{
    // A private folder in the form of /dev/shm, with records in the event's layout.
    std::string shm = P("shm");
    ASSERT_EQ(mkdir(shm.c_str(), 0700), 0);
    // Writes a record of 32 bytes with the magic number at offset 0, the process id at 8 and the
    // start time at 16; the other bytes stay zero.
    auto record = [&](const std::string& name, int32_t pid, uint64_t start) {
        std::string bytes(32, '\0');
        uint32_t magic = 0x42424576;
        memcpy(&bytes[0], &magic, 4);
        memcpy(&bytes[8], &pid, 4);
        memcpy(&bytes[16], &start, 8);
        e2e::WriteFile(shm + "/" + name, bytes);
    };
    // This process's start time, from /proc/self/stat field 22.
    std::string stat = e2e::ReadFile("/proc/self/stat");
    // The second field of this file is the program's name in parentheses, which may itself contain
    // spaces or parentheses. Reading therefore begins after the last closing one and the space
    // behind it.
    std::string rest = stat.substr(stat.rfind(')') + 2);
    std::istringstream fields(rest);
    std::string field;
    // The first word read is field 3, so counting up to 22 leaves the start time in `field`.
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    uint64_t start = std::stoull(field);
    // This record's own process id is 0 and only its name carries a dead one, so the sweep has to
    // find the owner through the name.
    record("bbevent.Local_PIXLWORK_CANCELED_EVENT_" + std::to_string(DeadPid()), 0, 0);
    record("bbevent.live", getpid(), start);
    // The process is alive but its start time is off by one, which marks the id as used again by a
    // later process; this record has to go while the one above stays.
    record("bbevent.reused", getpid(), start + 1);
    e2e::WriteFile(shm + "/bbevent.foreign", "not an event record, 32 bytes..");
    bbPlatform::SweepOptions options;
    // Both folders are set to private ones, so neither the machine's shared memory nor another
    // temporary folder is swept.
    options.folder = m_tmp;
    options.sharedMemoryFolder = shm;
    bbPlatform::SweepReport report = bbPlatform::SweepStaleStores(options);
    EXPECT_EQ(report.errors, 0u);
    std::set<std::string> left;
    for (const std::string& name : e2e::Entries(shm))
        left.insert(name);
    // The live record and the file in a foreign layout must both remain: a name with the right
    // beginning is not enough to have a file removed.
    EXPECT_EQ(left, (std::set<std::string>{"bbevent.live", "bbevent.foreign"}));
}

// The Lua lock's objects, in the old machine-wide form and the per-user
// form, are recognised as the lock's and kept; names that only look alike
// are not the sweep's at all.
TEST_F(Bbimg, SweepKnowsBothFormsOfTheLuaLockAndKeepsThem)
{
    std::string shm = P("shm");
    ASSERT_EQ(mkdir(shm.c_str(), 0700), 0);
    // Both forms come as a pair, the semaphore and its holder record; the per-user form adds an
    // underscore and a number.
    const std::set<std::string> lock = {"sem.;ujr;axc;bie", ";ujr;axc;bie.holder", "sem.;ujr;axc;bie_0",
                                        ";ujr;axc;bie_0.holder", "sem.;ujr;axc;bie_65534",
                                        ";ujr;axc;bie_65534.holder"};
    // Near misses: no number after the underscore, a letter in its place, something behind
    // .holder, and a letter after the number.
    const std::set<std::string> other = {"sem.;ujr;axc;bie_", "sem.;ujr;axc;bie_x", ";ujr;axc;bie_1.holder.x",
                                         "sem.;ujr;axc;bie_1x"};
    for (const std::set<std::string>* names : {&lock, &other})
        for (const std::string& name : *names)
            e2e::WriteFile(shm + "/" + name, std::string(32, '\0'));
    bbPlatform::SweepOptions options;
    options.folder = m_tmp;
    options.sharedMemoryFolder = shm;
    bbPlatform::SweepReport report = bbPlatform::SweepStaleStores(options);
    EXPECT_EQ(report.errors, 0u);
    std::set<std::string> seen;
    // Entries of other kinds are passed over, so the set holds exactly what the sweep took for the
    // lock; a look-alike in it would fail the comparison below.
    for (const bbPlatform::SweepEntry& e : report.entries) {
        if (e.kind != bbPlatform::SweepEntry::LockRecord)
            continue;
        seen.insert(e.path.substr(shm.size() + 1));
        EXPECT_FALSE(e.removed) << e.path;
        EXPECT_EQ(e.reason, "kept: the Lua lock is never removed (it recovers from a dead holder itself)");
    }
    EXPECT_EQ(seen, lock);
    // All ten files must still be there, the six of the lock and the four others.
    EXPECT_EQ(e2e::Entries(shm).size(), lock.size() + other.size());
}

// A grey PNG of `width` x `height` zero pixels, written row by row (a
// picture far larger than the file).
void WriteBlankPng(const std::string& path, unsigned width, unsigned height)
{
    // The ASSERT and FAIL in here leave only this function, so a test that calls it goes on and
    // then fails on the missing or incomplete file.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        FAIL() << "libpng failed writing " << path;
    }
    png_init_io(png, f);
    // The lightest compression is enough, since rows of zeros shrink well at any level and the
    // large pictures are written sooner.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One row of zeros is written again and again, so even a picture of 20000 x 20000 needs only
    // 20000 bytes of pixels here.
    std::vector<png_byte> row(width, 0);
    for (unsigned y = 0; y < height; ++y)
        png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// A resize of an image held in the store puts its result in the store too,
// however small (the step already holds the source's bands); an image in
// memory keeps its result in memory, as --memory does for any. What each
// image is held in is read from run --json.
TEST_F(Bbimg, ResultsOfAStoredImageStayInTheStore)
{
    // 101,002,500 bytes of grey: above the 96 MiB an image may have in memory by default.
    WriteBlankPng(P("big.png"), 10050, 10050);
    WriteBlankPng(P("small.png"), 300, 200);
    struct Case {
        const char* in;
        std::vector<std::string> options;
        bool sourceInMemory, resultInMemory;
    };
    // The first and last cases show that a stored source keeps the small result in the store,
    // whether its size or an option put it there; the two between show that a source in memory
    // gives a result in memory.
    const Case cases[] = {
        {"big.png", {}, false, false},
        {"big.png", {"--memory"}, true, true},
        {"small.png", {}, true, true},
        {"small.png", {"--store"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + (c.options.empty() ? "" : " " + c.options[0]));
        std::vector<std::string> args = {"run", P(c.in), "-o", P("out.png"), "--resize", "10%:nearest", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        e2e::Result r = e2e::Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The summary describes the source before the list of steps, so the first in_memory in the
        // text belongs to the source and the first after this position to the result.
        const size_t steps = r.out.find("\"steps\"");
        ASSERT_NE(steps, std::string::npos) << r.out;
        const auto held = [](bool inMemory) { return std::string("\"in_memory\": ") + (inMemory ? "true" : "false"); };
        const size_t source = r.out.find("\"in_memory\": ");
        EXPECT_EQ(r.out.compare(source, held(c.sourceInMemory).size(), held(c.sourceInMemory)), 0) << r.out;
        const size_t result = r.out.find("\"in_memory\": ", steps);
        ASSERT_NE(result, std::string::npos) << r.out;
        EXPECT_EQ(r.out.compare(result, held(c.resultInMemory).size(), held(c.resultInMemory)), 0) << r.out;
        unlink(P("out.png").c_str());
    }
    EXPECT_TRUE(Leftovers().empty());
}

// When the image bbimg reads into cannot be held (no temporary folder, a
// full one, no memory for --memory), bbimg names that cause, never the
// input file; the library's report comes first.
TEST_F(Bbimg, ImageThatCannotBeHeldIsNotBlamedOnTheInput)
{
    Picture src = MakePicture(600, 400, 3, 21);
    e2e::WritePng(P("in.png"), 600, 400, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    e2e::WriteFile(P("in.ppm"), "P6\n600 400\n255\n" +
                                    std::string(reinterpret_cast<const char*>(src.pixels.data()), src.pixels.size()));
    // bbimg itself makes the TIFF and WebP inputs here, while the temporary folder still works.
    // Both must succeed, or the cases below would fail for want of an input.
    ASSERT_EQ(e2e::Run({"run", P("in.png"), "-o", P("in.tif")}).status, 0);
    ASSERT_EQ(e2e::Run({"run", P("in.png"), "-o", P("in.webp"), "--lossless"}).status, 0);
    // One whole band: the read's only unlock is the one that fails.
    Picture band = MakePicture(600, 128, 3, 22);
    e2e::WritePng(P("band.png"), 600, 128, PNG_COLOR_TYPE_RGB, 8, band.pixels);
    const bool sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        true;
#else
        false;
#endif
    // The huge picture is needed only by the case that limits memory, which is left out under a
    // sanitizer.
    if (!sanitized)
        WriteBlankPng(P("huge.png"), 20000, 20000);
    // One way of making the storage fail, with the two lines expected for it. `setup` tells the
    // child what to prepare before it starts bbimg.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* folder;  // TMP for bbimg
        int setup;           // 0 none, 1 a full tmpfs on `folder`, 2 a small address space
        const char* report;  // the library's line
        const char* says;    // bbimg's line
    };
    const std::string missing = P("missing");
    const std::string full = P("full");
    // The inputs cover several file readers, since each has to pass on the same cause. MISSING and
    // FULL stand for folders whose paths are known only at run time.
    const std::vector<Case> cases = {
        {"missing folder, PNG", {"--store", "gray", P("in.png"), P("out.png")}, "missing", 0,
         "Error:##err_write_temp_file## \"No such file or directory\"",
         "bbimg: in.png: cannot keep the 600x400 RGB image in the band store: the temporary folder "
         "MISSING cannot be used (No such file or directory)"},
        {"missing folder, PNM", {"--store", "gray", P("in.ppm"), P("out.png")}, "missing", 0,
         "Error:##err_write_temp_file## \"No such file or directory\"",
         "bbimg: in.ppm: cannot keep the 600x400 RGB image in the band store: the temporary folder "
         "MISSING cannot be used (No such file or directory)"},
        {"missing folder, TIFF", {"--store", "gray", P("in.tif"), P("out.png")}, "missing", 0,
         "Error:##err_write_temp_file## \"No such file or directory\"",
         "bbimg: in.tif: cannot keep the 600x400 RGB image in the band store: the temporary folder "
         "MISSING cannot be used (No such file or directory)"},
        {"missing folder, WebP", {"--store", "gray", P("in.webp"), P("out.png")}, "missing", 0,
         "Error:##err_write_temp_file## \"No such file or directory\"",
         "bbimg: in.webp: cannot keep the 600x400 RGB image in the band store: the temporary folder "
         "MISSING cannot be used (No such file or directory)"},
        {"full folder", {"--store", "gray", P("in.png"), P("out.png")}, "full", 1,
         "Error:##err_write_temp_file## \"No space left on device\"",
         "bbimg: in.png: cannot keep the 600x400 RGB image in the band store: the temporary folder FULL is full"},
        {"full folder, one band", {"--store", "gray", P("band.png"), P("out.jpg")}, "full", 1,
         "Error:##err_write_temp_file## \"No space left on device\"",
         "bbimg: band.png: cannot keep the 600x128 RGB image in the band store: the temporary folder FULL is full"},
        {"no memory for --memory", {"--memory", "gray", P("huge.png"), P("out.png")}, "", 2,
         "Error:##err_no_memory##",
         "bbimg: huge.png: no memory for the 20000x20000 Gray image (400000000 bytes; --store keeps it on disk)"},
    };
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup == 2 && sanitized)
            continue;  // the sanitizers need an unlimited address space
        if (c.setup == 1 && geteuid() != 0)
            continue;  // a tmpfs needs root
        const std::string errFile = P("case-err");
        // The folder, the mount and the memory limit are set up in a child process, so they end
        // with it and the next case starts from a clean state.
        pid_t pid = fork();
        if (pid == 0) {
            // Ends the child after 60 seconds if bbimg hangs; the check for a normal exit below
            // then fails instead of the test waiting on.
            alarm(60);
            if (c.setup == 1 && !bbTest::MountPrivateTmpfs(full, "size=32k,mode=0700"))
                _exit(77);
            if (c.setup == 2) {
                // 300 MiB are 314,572,800 bytes, too little for the 400,000,000 the grey picture
                // needs, yet enough for the program to start. The limit passes on to bbimg.
                rlimit limit{300ull << 20, 300ull << 20};
                setrlimit(RLIMIT_AS, &limit);
            }
            if (*c.folder) {
                // Both variables are set, so whichever is read leads to the folder that cannot be
                // used.
                setenv("TMP", P(c.folder).c_str(), 1);
                setenv("TMPDIR", P(c.folder).c_str(), 1);
            }
            // Start is used because Run captures through files in TMP, which is missing or full
            // here; errFile lies in the test's own folder instead.
            pid_t bbimg = e2e::Start(c.args, errFile);
            _exit(bbimg > 0 ? e2e::Wait(bbimg) : 76);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // 77 means that the mount failed and 76 that bbimg did not start; both are kept apart from
        // the status 1 expected of bbimg itself.
        ASSERT_NE(WEXITSTATUS(status), 77) << "no private mount namespace";
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // The file and folder names in the table stand for their full paths.
        std::string says = c.says;
        auto replace = [&says](const std::string& from, const std::string& to) {
            size_t at = says.find(from);
            if (at != std::string::npos)
                says.replace(at, from.size(), to);
        };
        replace("bbimg: ", "bbimg: " + m_tmp + "/");
        replace("MISSING", missing);
        replace("FULL", full);
        const std::string err = e2e::ReadFile(errFile);
        // The input is intact in all cases, so a message that calls it corrupt would send the user
        // after the wrong cause.
        EXPECT_EQ(err.find("corrupt"), std::string::npos) << err;
        EXPECT_NE(err.find(std::string(c.report) + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find(says + "\n"), std::string::npos) << err;
        // The library's line must stand before bbimg's, so the explanation is the last thing the
        // user reads.
        EXPECT_LT(err.find(c.report), err.find(says)) << err;
    }
}

// Without a cancel event (here: no shared memory to make it in), bbimg
// says so and still works; the Lua lock's lines go to standard error, and
// standard output carries only the command's own output.
TEST_F(Bbimg, NoCancelEventIsWarnedAbout)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    // The child runs bbimg inside a private mount, and its memory is not shared with the test, so
    // it hands the captured text back through these two files.
    const std::string errFile = P("case-err"), outFile = P("case-out");
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        if (!bbTest::MountPrivateTmpfs("/dev/shm", "mode=1777", MS_RDONLY))
            _exit(77);
        e2e::Result r = e2e::Run({"--version"});
        e2e::WriteFile(errFile, r.err);
        e2e::WriteFile(outFile, r.out);
        // Passes bbimg's own status on, with 77 reserved for a mount that could not be made; the
        // parent then skips the test, since the machine does not allow the setup.
        _exit(r.status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = e2e::ReadFile(errFile), out = e2e::ReadFile(outFile);
    EXPECT_EQ(out.rfind("bbimg ", 0), 0u) << out;
    // The first line end is also the last character, so standard output is a single complete line
    // without any of the warnings.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    // The warning names the cause and what the user loses by it; the lock's line below shows that
    // the program goes on without that too.
    EXPECT_NE(err.find("bbimg: warning: no cancel event (Read-only file system); Ctrl-C stops a running step "
                       "only when it ends\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("lock_for_Lua: /dev/shm/sem.;ujr;axc;bie_0: Read-only file system; going on without the lock\n"),
              std::string::npos)
        << err;
}

// ---------------- hand-over and demo ----------------

// bbimg turns PreviewNeverEnlarges on: a picture below the preview
// resolution (100 dpi) keeps its own size and resolution in its
// hand-over's preview, where it would be enlarged by 100 / 72; above it the
// preview is reduced as ever.
TEST_F(Bbimg, DetachPreviewIsNeverLargerThanThePicture)
{
    struct Case {
        int dpi;
        unsigned width, height;  // of the preview
        int density;             // its JFIF dots per inch
    };
    // At 72 dpi an enlarged preview would be 140 x 100 / 72 = 194 pixels wide, but the picture's
    // own size is expected. At 200 dpi the reduction to 100 dpi halves both sides to 70 x 150.
    const Case cases[] = {{72, 140, 300, 72}, {200, 70, 150, 100}};
    Picture src = MakePicture(140, 300, 3, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        e2e::WritePng(P("in.png"), 140, 300, PNG_COLOR_TYPE_RGB, 8, src.pixels, {}, c.dpi);
        e2e::Result d = e2e::Run({"detach", P("in.png")});
        ASSERT_EQ(d.status, 0) << d.err;
        // The first line that detach prints is the path of the hand-over's folder.
        const std::string name = d.out.substr(0, d.out.find('\n'));
        const std::string jpeg = e2e::ReadFile(name + "/preview.jpg");
        ASSERT_GT(jpeg.size(), 20u);
        // The name JFIF starts at byte 6, behind two markers of two bytes and a length of two.
        // Byte 13 is the unit, where 1 means dots per inch, and bytes 14 and 15 are the horizontal
        // density.
        ASSERT_EQ(jpeg.compare(6, 5, std::string("JFIF\0", 5)), 0);
        EXPECT_EQ(jpeg[13], 1) << "dots per inch";
        // The bytes are made unsigned before they are joined, because a plain char of 128 or more
        // could count as negative.
        EXPECT_EQ((static_cast<uint8_t>(jpeg[14]) << 8) | static_cast<uint8_t>(jpeg[15]), c.density);
        const Picture preview = e2e::ReadJpeg(name + "/preview.jpg");
        EXPECT_EQ(preview.width, c.width);
        EXPECT_EQ(preview.height, c.height);
        // Attaching takes the hand-over away again, which the check for leftovers at the end
        // depends on.
        ASSERT_EQ(e2e::Run({"attach", name, P("back.png")}).status, 0);
    }
    EXPECT_TRUE(Leftovers().empty());
}

// The two commands run as separate processes, so everything attach needs must be in the
// hand-over's folder. The picture has to come back without a changed pixel, and the folder has to
// be gone afterwards.
TEST_F(Bbimg, DetachInOneProcessAttachInAnother)
{
    Picture src = MakePicture(140, 300, 3, 8);
    e2e::WritePng(P("in.png"), 140, 300, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    e2e::Result d = e2e::Run({"detach", P("in.png")});
    ASSERT_EQ(d.status, 0) << d.err;
    std::string name = d.out.substr(0, d.out.find('\n'));
    // rfind with position 0 looks only at the beginning, so this checks that the path starts in
    // the test's folder with the hand-over prefix.
    EXPECT_EQ(name.rfind(P("kro_file_"), 0), 0u) << name;
    EXPECT_TRUE(e2e::Exists(name + "/preview.jpg"));
    e2e::Result a = e2e::Run({"attach", name, P("back.png")});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(e2e::FirstDifference(src, e2e::ReadPng(P("back.png"))), "");
    EXPECT_FALSE(e2e::Exists(name));
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Bbimg, DemoWritesEveryFileItsIndexNames)
{
    std::string dir = P("demo");
    e2e::Result r = e2e::Run({"demo", dir, "--width", "480", "--height", "320"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string html = e2e::ReadFile(dir + "/index.html");
    ASSERT_FALSE(html.empty());
    std::regex ref("(?:src|href)=\"([^\"]+)\"");
    // A set, because the page may both show a picture and link to it; each file is then checked
    // once.
    std::set<std::string> files;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it)
        files.insert((*it)[1]);
    // A lower bound guards against a page that names next to nothing, for which the loop below
    // would pass without checking much.
    EXPECT_GT(files.size(), 15u);
    EXPECT_TRUE(files.count("contact.png"));
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        std::string bytes = e2e::ReadFile(dir + "/" + f);
        ASSERT_GT(bytes.size(), 8u);
        // Only the first bytes are looked at, four for PNG and two for JPEG, so this shows the
        // kind of file and not that it decodes; the contact sheet is decoded in full below.
        bool png = bytes.compare(0, 4, "\x89PNG") == 0, jpeg = bytes.compare(0, 2, "\xFF\xD8") == 0;
        EXPECT_TRUE(png || jpeg);
    }
    Picture contact = e2e::ReadPng(dir + "/contact.png");
    EXPECT_GT(contact.width, 600u);
    EXPECT_EQ(html.find("class=\"bad\""), std::string::npos) << "both storage modes gave the same bytes";
    EXPECT_NE(r.out.find(dir + "/index.html"), std::string::npos) << "it says where the files are";
    EXPECT_TRUE(Leftovers().empty());
}

// ---------------- the command line ----------------

TEST_F(Bbimg, HelpAnswersEveryCommandAndVersionNamesTheLibrary)
{
    // Every command has to answer --help by itself with status 0 and without an input; the
    // --threads option serves as the sign that a real option list was printed.
    for (const char* command : {"info", "gray", "bw", "palette", "rgb", "resize", "rotate", "flip", "crop", "upscale",
                                "resample", "preview", "detach", "attach", "clean", "run", "demo"}) {
        SCOPED_TRACE(command);
        e2e::Result r = e2e::Run({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("--threads"), std::string::npos) << r.out;
    }
    e2e::Result v = e2e::Run({"--version"});
    EXPECT_EQ(v.status, 0);
    // The expected version is a macro from the build, so the program has to name the same library
    // version the tests were built for.
    EXPECT_NE(v.out.find(std::string("library ") + BB_EXPECTED_VERSION), std::string::npos) << v.out;
    // The size lacks its second number and the input does not exist, so the command must fail on
    // one or the other.
    e2e::Result bad = e2e::Run({"resize", "nope.png", "x.png", "--size", "3x"});
    EXPECT_NE(bad.status, 0);
}

}  // namespace
