// End-to-end tests of how bbimg carries whole pictures: alpha planes,
// palettes and ICC profiles through every step, the hand-over's side file
// and its sweep. The program runs as a separate process on PNG and JPEG
// files written here with libpng and libjpeg; its outputs are decoded here
// and compared with the library called directly on the planes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <thread>
#include <utility>

#include <png.h>
#include <tiffio.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "e2e_support.h"
#include "testsupport.h"

namespace {

using e2e::Picture;

// Files are made in the fixture's temporary folder and the program's results are read back from
// there. Many tests end by asking for an empty Leftovers(), so a store, side file or partial
// output left behind by a successful run fails the test too.
class Pictures : public bbTest::TempFolderTest {
protected:
    std::string P(const std::string& name) const { return m_tmp + "/" + name; }

    std::vector<std::string> Leftovers() const { return e2e::Leftovers(m_tmp); }
};

// Releases an image through the platform layer, not with delete, because ToImage places its object
// in a block from GlobalAlloc. The library's results are held by the same ImagePtr, so a thrown
// exception or an early return still releases them.
struct ImageDeleter {
    void operator()(BitmapBuffer* image) const { bbPlatform::ReleaseImage(image); }
};
using ImagePtr = std::unique_ptr<BitmapBuffer, ImageDeleter>;

// ---- the planes, computed plainly ----

Picture Make(unsigned width, unsigned height, unsigned channels, std::vector<uint8_t> pixels = {})
{
    // Callers that leave pixels out get an empty vector, not a zeroed one, and append the samples
    // themselves in row order. Resizing it here would put their samples behind the zeros.
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    p.pixels = std::move(pixels);
    return p;
}

// Takes a picture of 1 or 3 channels: any count but 1 is labelled RGB, so a picture with alpha
// must be parted with ColorOf and AlphaOf first. The rows are packed without padding, at width
// times channels bytes, which is why one memcpy fills the whole image.
ImagePtr ToImage(const Picture& p)
{
    ImageFormat format = p.channels == 1 ? Gray : RGB;
    void* block = bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer));
    auto* image = new (block) BitmapBuffer(p.width, p.height, p.width * p.channels, format, 72, 0, nullptr, true);
    unsigned char* rows = image->Lock(0, p.height);
    memcpy(rows, p.pixels.data(), p.pixels.size());
    image->Unlock(rows);
    return ImagePtr(image);
}

// A library image as bbimg writes it: grey or colour samples (palettes expanded, BW as 0/255).
Picture FromImage(const BitmapBuffer& image)
{
    Picture p;
    p.width = image.Width();
    p.height = image.Height();
    const bool color = image.Format() == RGB || image.Format() == RGB256;
    p.channels = color ? 3 : 1;
    // The lock is chosen to match the channel count set above, so the copy of width * height *
    // channels bytes fits the rows handed out. The samples are copied before Unlock, as the
    // pointer is of no use after it.
    const unsigned char* rows = color ? image.LockRGB(0, p.height) : image.LockGray(0, p.height);
    p.pixels.assign(rows, rows + static_cast<size_t>(p.width) * p.height * p.channels);
    image.Unlock(rows);
    return p;
}

// Picks count neighbouring samples out of each pixel, starting at first. For an RGBA pixel 10, 20,
// 30, 40 the call with (0, 3) gives 10, 20, 30 and the call with (3, 1) gives 40.
Picture Plane(const Picture& p, unsigned first, unsigned count)
{
    Picture out = Make(p.width, p.height, count);
    for (size_t i = 0; i < static_cast<size_t>(p.width) * p.height; ++i)
        for (unsigned k = 0; k < count; ++k)
            out.pixels.push_back(p.pixels[i * p.channels + first + k]);
    return out;
}
// Alpha is taken to be the last channel, so grey with alpha leaves one colour channel and RGBA
// three. On a picture without alpha this would cut off a real colour channel.
Picture ColorOf(const Picture& p) { return Plane(p, 0, p.channels - 1); }
Picture AlphaOf(const Picture& p) { return Plane(p, p.channels - 1, 1); }

// The reverse of ColorOf and AlphaOf. Both pictures must have the same size and alpha must have a
// single channel, since it is indexed by pixel and not by sample.
Picture Merge(const Picture& color, const Picture& alpha)
{
    Picture out = Make(color.width, color.height, color.channels + 1);
    for (size_t i = 0; i < static_cast<size_t>(color.width) * color.height; ++i) {
        for (unsigned k = 0; k < color.channels; ++k)
            out.pixels.push_back(color.pixels[i * color.channels + k]);
        out.pixels.push_back(alpha.pixels[i]);
    }
    return out;
}

// Each colour sample with the alpha of its pixel.
template <class F>
void EachSample(Picture& color, const Picture& alpha, F f)
{
    // Dividing the sample index by the channel count gives the pixel: with three channels, samples
    // 3, 4 and 5 all take alpha 1. The colour must therefore hold no alpha of its own, or that
    // would be scaled as well.
    for (size_t i = 0; i < color.pixels.size(); ++i)
        color.pixels[i] = f(color.pixels[i], alpha.pixels[i / color.channels]);
}
// Scales colour by its alpha, rounded to nearest: 200 under alpha 128 becomes 25600 / 255 =
// 100.39, so 100. Under alpha 0 it becomes 0, which is how invisible pixels lose their influence
// on a filter.
void Premultiply(Picture& c, const Picture& a)
{
    EachSample(c, a, [](unsigned v, unsigned al) { return static_cast<uint8_t>(std::lround(v * al / 255.0)); });
}
// Divides by alpha with rounding to nearest in whole numbers: 100 under alpha 128 gives (25500 +
// 64) / 128 = 199. That is not the 200 which premultiplied to 100, so the round trip loses a
// little and the expected planes have to go through it as well.
void Unpremultiply(Picture& c, const Picture& a)
{
    EachSample(c, a, [](unsigned v, unsigned al) {
        // Alpha 0 has no colour to recover and would divide by zero, so it gives black. The cap
        // matters because the planes are filtered and rounded apart, and colour may end above its
        // alpha: 130 under 128 would give 259 and wrap to 3 in a byte.
        return al == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (v * 255 + al / 2) / al));
    });
}
// Lays the colour over white: 100 under alpha 128 gives (12800 + 255 * 127) / 255 = 177.2, so 177.
// Alpha 255 leaves the sample as it is and alpha 0 gives 255, whatever the colour was.
void Composite(Picture& c, const Picture& a)
{
    EachSample(c, a, [](unsigned v, unsigned al) {
        return static_cast<uint8_t>(std::lround((v * al + 255.0 * (255 - al)) / 255.0));
    });
}
void Invert(Picture& p)
{
    for (uint8_t& v : p.pixels)
        v = static_cast<uint8_t>(255 - v);
}

using Library = std::function<BitmapBuffer*(const BitmapBuffer*)>;

// Runs one library call on a plain picture of 1 or 3 channels. A null result becomes an exception,
// so that a refused call is reported as such and FromImage never sees a null image.
Picture Call(const Library& library, const Picture& p)
{
    ImagePtr source = ToImage(p);
    ImagePtr result(library(source.get()));
    if (!result)
        throw std::runtime_error("the library refused the call");
    return FromImage(*result);
}

// Copy stands for steps that move or repeat pixels without mixing them, so colour can stay
// straight. Filter stands for steps that blend neighbours and need premultiplied colour.
// FreeRotation blends too and also fills the corners, which calls for the inversion in Expected.
enum class Rule { Copy, Filter, FreeRotation };

// What a step must make of a picture with alpha: the same call on both
// planes, premultiplied where it filters, inverted around the free rotation
// (whose white edge is then transparent black).
Picture Expected(const Picture& source, Rule rule, const Library& library)
{
    Picture color = ColorOf(source), alpha = AlphaOf(source);
    // Premultiplying uses the source's alpha, so it has to come before alpha is inverted below.
    if (rule != Rule::Copy)
        Premultiply(color, alpha);
    // The library fills uncovered corners with white, 255. Both planes are inverted before the
    // call and again after it, so that 255 ends as 0 in colour and in alpha. Inverting one plane
    // alone would give opaque black or transparent white corners.
    if (rule == Rule::FreeRotation) {
        Invert(color);
        Invert(alpha);
    }
    Picture c = Call(library, color), a = Call(library, alpha);
    if (rule == Rule::FreeRotation) {
        Invert(c);
        Invert(a);
    }
    // The division uses the alpha that came out of the call, not the source's: the result may
    // differ in size, and its colour was blended with the same weights as this plane. The
    // inversion has to be undone before this, since the division needs true alpha values.
    if (rule != Rule::Copy)
        Unpremultiply(c, a);
    return Merge(c, a);
}

// Colour with texture; alpha with transparent, opaque and partial columns.
Picture MakeAlphaPicture(unsigned w, unsigned h, unsigned channels, uint32_t seed)
{
    // The pattern fills the alpha channel too, and the loop then overwrites parts of it. With w =
    // 203, w / 8 is 25: columns 0 to 24 get alpha 0, columns 179 to 202 get 255, and in between
    // rows 0, 17, 34 and so on get 1. The other pixels keep the pattern's alpha.
    Picture p = Make(w, h, channels, e2e::Pattern(w, h, channels, seed));
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            uint8_t& a = p.pixels[(static_cast<size_t>(y) * w + x) * channels + channels - 1];
            if (x < w / 8)
                a = 0;
            else if (x > w - w / 8)
                a = 255;
            else if (y % 17 == 0)
                a = 1;
        }
    return p;
}

int ColorType(unsigned channels)
{
    return channels == 1   ? PNG_COLOR_TYPE_GRAY
           : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
           : channels == 3 ? PNG_COLOR_TYPE_RGB
                           : PNG_COLOR_TYPE_RGB_ALPHA;
}

// Writes 8-bit samples without a palette and not interlaced; the colour type follows from the
// channel count. Tests that need 16 bits, a palette or interlacing call WritePng themselves.
void Write(const std::string& path, const Picture& p, const e2e::PngExtras& extras = {})
{
    e2e::WritePng(path, p.width, p.height, ColorType(p.channels), 8, p.pixels, {}, 0, false, extras);
}

std::vector<std::string> Command(const std::vector<std::string>& args, const std::string& in, const std::string& out)
{
    std::vector<std::string> all = {args[0], in, out};
    all.insert(all.end(), args.begin() + 1, args.end());
    return all;
}

std::string Joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args)
        text += a + " ";
    return text;
}

// Counts occurrences that do not overlap, not lines as such: with "\n" it gives the number of
// finished lines, which the tests use to insist on a single note. The text sought must not be
// empty, or the search would never move on.
int Lines(const std::string& text, const std::string& containing)
{
    int n = 0;
    for (size_t at = 0; (at = text.find(containing, at)) != std::string::npos; at += containing.size())
        ++n;
    return n;
}

// Red alone tells the entries apart, so a wrong index shows as a wrong colour. Blue wraps round at
// 256: entry 40 is 40, 215 and 280 - 256 = 24.
std::vector<uint8_t> TestPalette()
{
    std::vector<uint8_t> palette;
    for (int i = 0; i < 256; ++i)
        palette.insert(palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    return palette;
}

// ---------------- alpha ----------------

TEST_F(Pictures, EveryPngKindWithAlphaIsPartedIntoPlanesAndWrittenBackAsLibpngDecodesIt)
{
    // One input format. The file's bytes per pixel follow from samples and depth, for example 4 *
    // 16 / 8 = 8 for rgba16.
    struct Case {
        const char* name;
        int colorType;
        int depth;
        unsigned samples;  // per pixel in the file
        bool interlaced;
    };
    const Case cases[] = {
        {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, false},  {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, false},
        {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, false}, {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, false},
        {"rgba8-interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, true},
        {"grey-alpha8-interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, true},
        {"palette-transparent-interlaced", PNG_COLOR_TYPE_PALETTE, 8, 1, true},
    };
    const unsigned w = 131, h = 133;  // odd sizes, more than one band of rows
    // One alpha per palette entry, wrapping round at 256: entry 0 is transparent, entry 85 is
    // opaque and entry 86 gets 258 - 256 = 2. The picture thus has transparent, opaque and partial
    // pixels.
    std::vector<uint8_t> transparency(256);
    for (int i = 0; i < 256; ++i)
        transparency[i] = static_cast<uint8_t>(i * 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = P(std::string(c.name) + ".png");
        const bool palette = c.colorType == PNG_COLOR_TYPE_PALETTE;
        e2e::WritePng(in, w, h, c.colorType, c.depth, e2e::Pattern(w, h, c.samples * (c.depth / 8), 13),
                      palette ? TestPalette() : std::vector<uint8_t>{}, 0, c.interlaced,
                      e2e::PngExtras{palette ? transparency : std::vector<uint8_t>{}, {}});
        // The same file goes through both kinds of storage, and run is given no step, so whatever
        // differs in the output comes from reading, storing or writing.
        for (const char* storage : {"--memory", "--store"}) {
            SCOPED_TRACE(storage);
            e2e::Result r = e2e::Run({"run", in, "-o", P("out.png"), storage});
            ASSERT_EQ(r.status, 0) << r.err;
            // The input is decoded by the same helper as the output, which makes libpng's own
            // reading the standard. A palette with transparency has one sample per pixel in the
            // file but has to come out as four channels.
            Picture expect = e2e::ReadPng(in), got = e2e::ReadPng(P("out.png"));
            EXPECT_EQ(expect.channels, palette ? 4u : c.samples);
            EXPECT_EQ(e2e::FirstDifference(expect, got), "");
        }
    }
    EXPECT_TRUE(Leftovers().empty());
}

// One command line paired with the library call that should give the same planes. The rule tells
// Expected how to prepare the colour and alpha for that call.
struct AlphaCase {
    std::vector<std::string> args;  // command, then its options (IN and OUT are put after the command)
    Rule rule;
    Library library;
};

// Compares bbimg's output sample for sample with the library run on the two planes apart. A step
// that treated alpha by another method, or at another size, than the colour would show up here.
TEST_F(Pictures, AlphaPlaneTakesTheColoursCallInEveryGeometricStep)
{
    using namespace bbTransformations;
    const unsigned w = 203, h = 157;  // odd sizes, two bands of rows
    // The sizes in the library calls are the percentages worked out and rounded to nearest: 40 %
    // of 203x157 is 81.2x62.8, so 81x63, and 250 % is 507.5x392.5, so 508x393. A change to w or h
    // means working out these numbers again. Nearest counts as Copy because it repeats pixels
    // unmixed, while -180 degrees takes the free rotation although 180 does not.
    const AlphaCase cases[] = {
        {{"resize", "--size", "101x77!", "--method", "bilinear"}, Rule::Filter,
         [](const BitmapBuffer* s) { return CreateResized(s, 101, 77, rtBilinear, true, nullptr, true); }},
        {{"resize", "--size", "101x77!"}, Rule::Filter,  // a reduction: Lanczos-3 by default
         [](const BitmapBuffer* s) { return CreateReduced(s, 101, 77, rdLanczos3, true, nullptr, true); }},
        {{"resize", "--scale", "40", "--method", "area", "--store"}, Rule::Filter,
         [](const BitmapBuffer* s) { return CreateReduced(s, 81, 63, rdArea, true, nullptr, true); }},
        {{"resize", "--scale", "250", "--method", "nearest"}, Rule::Copy,
         [](const BitmapBuffer* s) { return CreateResized(s, 508, 393, rtNearest, true, nullptr, true); }},
        {{"resize", "--size", "300x50!", "--method", "corners", "--store"}, Rule::Filter,
         [](const BitmapBuffer* s) { return CreateResized(s, 300, 50, rtBilinearCorners, true, nullptr, true); }},
        {{"rotate", "--angle", "90"}, Rule::Copy, [](const BitmapBuffer* s) { return CreateRotated(s, 90, nullptr); }},
        {{"rotate", "--angle", "-90", "--store"}, Rule::Copy,
         [](const BitmapBuffer* s) { return CreateRotated(s, -90, nullptr); }},
        {{"rotate", "--angle", "180"}, Rule::Copy, [](const BitmapBuffer* s) { return CreateRotated(s, 180, nullptr); }},
        {{"rotate", "--angle", "30"}, Rule::FreeRotation,
         [](const BitmapBuffer* s) { return CreateRotated(s, 30, nullptr); }},
        {{"rotate", "--angle", "-180"}, Rule::FreeRotation,
         [](const BitmapBuffer* s) { return CreateRotated(s, -180, nullptr); }},
        {{"flip", "--horizontal"}, Rule::Copy, [](const BitmapBuffer* s) { return CreateFlipH(s, nullptr); }},
        {{"flip", "--vertical", "--store"}, Rule::Copy, [](const BitmapBuffer* s) { return CreateFlipV(s, nullptr); }},
        {{"crop", "--rect", "10,20,150,140"}, Rule::Copy,
         [](const BitmapBuffer* s) {
             // The four numbers are those of --rect in the same order; the two have to be changed
             // together.
             RECT r{10, 20, 150, 140};
             return CreateCrop(s, r, nullptr);
         }},
        {{"upscale", "--size", "406x314"}, Rule::Filter,
         [](const BitmapBuffer* s) { return CreateUpScale(s, 406, 314, nullptr, true, true); }},
        {{"upscale", "--scale", "150", "--plain"}, Rule::Filter,
         [](const BitmapBuffer* s) { return CreateUpScale(s, 305, 236, nullptr, false, true); }},
    };
    for (unsigned channels : {4u, 2u}) {
        SCOPED_TRACE(channels == 4 ? "RGBA" : "grey + alpha");
        const Picture source = MakeAlphaPicture(w, h, channels, 31);
        Write(P("in.png"), source);
        for (const AlphaCase& c : cases) {
            SCOPED_TRACE(Joined(c.args));
            e2e::Result r = e2e::Run(Command(c.args, P("in.png"), P("out.png")));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "") << "no note: PNG keeps alpha";
            // There is no tolerance: Expected repeats the rounding of premultiplying and dividing
            // back, so even a difference of one is a failure.
            EXPECT_EQ(e2e::FirstDifference(Expected(source, c.rule, c.library), e2e::ReadPng(P("out.png"))), "");
        }
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Pictures, ResampleAndPipelinesGiveThePlanesTheSameSteps)
{
    // The resampler streams bands; its planes are checked against bbimg
    // itself on a premultiplied colour file and an alpha file.
    const unsigned w = 150, h = 140;
    const Picture source = MakeAlphaPicture(w, h, 4, 5);
    Write(P("in.png"), source);
    Picture color = ColorOf(source), alpha = AlphaOf(source);
    // The colour file is premultiplied by hand because bbimg sees it as an ordinary RGB picture
    // and would not do it. The alpha file is written as it is.
    Premultiply(color, alpha);
    Write(P("color.png"), color);
    Write(P("alpha.png"), alpha);
    const std::vector<std::vector<std::string>> cases = {
        {"resample", "--method", "two-thirds"},
        {"resample", "--method", "double", "--exponent", "1", "--band", "50"},
        {"resample", "--method", "custom", "--size", "77x201"},
    };
    // The same command runs on the whole picture and on its two planes as files of their own. The
    // planes' results, put together again, must equal the result for the whole.
    for (const auto& args : cases) {
        SCOPED_TRACE(Joined(args));
        for (const char* name : {"in", "color", "alpha"}) {
            e2e::Result r = e2e::Run(Command(args, P(std::string(name) + ".png"), P(std::string(name) + "-out.png")));
            ASSERT_EQ(r.status, 0) << r.err;
        }
        Picture c = e2e::ReadPng(P("color-out.png")), a = e2e::ReadPng(P("alpha-out.png"));
        // Only the whole picture was divided back by bbimg. The colour file's result is still
        // premultiplied, so it is divided here by the resampled alpha before the comparison.
        Unpremultiply(c, a);
        EXPECT_EQ(e2e::FirstDifference(Merge(c, a), e2e::ReadPng(P("in-out.png"))), "");
    }
    // A pipeline gives every step both planes: crop, turn, then the
    // corner-free filter; the same three commands one by one agree.
    e2e::Result run = e2e::Run({"run", P("in.png"), "-o", P("run.png"), "--crop", "5,5,120,130", "--rotate", "90",
                                "--resize", "60x50"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(e2e::Run({"crop", P("in.png"), P("s1.png"), "--rect", "5,5,120,130"}).status, 0);
    ASSERT_EQ(e2e::Run({"rotate", P("s1.png"), P("s2.png"), "--angle", "90"}).status, 0);
    ASSERT_EQ(e2e::Run({"resize", P("s2.png"), P("s3.png"), "--size", "60x50"}).status, 0);
    // The pipeline's steps follow the order of the single commands, s1 to s3. Equal results also
    // mean that going through 8-bit files between the steps changes nothing.
    EXPECT_EQ(e2e::FirstDifference(e2e::ReadPng(P("s3.png")), e2e::ReadPng(P("run.png"))), "");
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Pictures, TransparentPixelsLendNoColourAndTheFreeRotationsCornersAreTransparent)
{
    // Left half transparent red, right half opaque blue: a filter that
    // mixed straight colour would carry red into the visible pixels.
    const unsigned w = 96, h = 80;
    Picture p = Make(w, h, 4);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const bool left = x < w / 2;
            // Red is 255 just where alpha is 0. Premultiplied, it becomes 0 across the whole
            // picture, so no mixture of pixels can contain red, and the check below can ask for
            // exactly 0.
            p.pixels.insert(p.pixels.end(), {uint8_t(left ? 255 : 0), 0, uint8_t(left ? 0 : 255), uint8_t(left ? 0 : 255)});
        }
    Write(P("in.png"), p);
    const std::vector<std::vector<std::string>> cases = {
        {"resize", "--size", "37x29"}, {"resize", "--scale", "300", "--method", "corners"},
        {"rotate", "--angle", "30"},   {"upscale", "--scale", "200"},
        {"resample", "--method", "two-thirds"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(Joined(args));
        ASSERT_EQ(e2e::Run(Command(args, P("in.png"), P("out.png"))).status, 0);
        Picture out = e2e::ReadPng(P("out.png"));
        ASSERT_EQ(out.channels, 4u);
        unsigned visible = 0;
        for (size_t i = 0; i < out.pixels.size(); i += 4) {
            // A pixel with alpha 0 shows no colour, so its samples are not judged.
            if (out.pixels[i + 3] == 0)
                continue;
            ++visible;
            ASSERT_EQ(out.pixels[i], 0) << "red at pixel " << i / 4 << " with alpha " << int(out.pixels[i + 3]);
        }
        // Without this a wholly transparent result would pass, as the loop above would have
        // checked nothing.
        EXPECT_GT(visible, 0u);
    }
    // An opaque picture turned by a free angle: the corners outside it are
    // transparent, its middle stays opaque.
    Picture opaque = MakeAlphaPicture(w, h, 4, 3);
    // Alpha is the fourth sample of each pixel, so the index starts at 3 and goes on by 4.
    for (size_t i = 3; i < opaque.pixels.size(); i += 4)
        opaque.pixels[i] = 255;
    Write(P("opaque.png"), opaque);
    ASSERT_EQ(e2e::Run({"rotate", P("opaque.png"), P("turned.png"), "--angle", "30"}).status, 0);
    Picture turned = e2e::ReadPng(P("turned.png"));
    auto alphaAt = [&turned](unsigned x, unsigned y) { return turned.pixels[(y * turned.width + x) * 4 + 3]; };
    // Opposite corners of the result lie outside the turned picture, so their alpha comes from the
    // fill. The centre lies far enough inside for the filter to meet nothing but opaque pixels.
    EXPECT_EQ(alphaAt(0, 0), 0);
    EXPECT_EQ(alphaAt(turned.width - 1, turned.height - 1), 0);
    EXPECT_EQ(alphaAt(turned.width / 2, turned.height / 2), 255);
    // Without alpha the library's white corners stay.
    ASSERT_EQ(e2e::Run({"rgb", P("opaque.png"), P("rgb.ppm")}).status, 0);
    ASSERT_EQ(e2e::Run({"rotate", P("rgb.ppm"), P("turned-rgb.png"), "--angle", "30"}).status, 0);
    Picture white = e2e::ReadPng(P("turned-rgb.png"));
    EXPECT_EQ(white.channels, 3u);
    EXPECT_EQ(white.pixels[0], 255);
}

TEST_F(Pictures, ExpandedRotationOfAlphaIsTransparentOutsideAndKeepsItsAlphaOnABackground)
{
    const unsigned w = 96, h = 80;
    Picture opaque = MakeAlphaPicture(w, h, 4, 5);
    for (size_t i = 3; i < opaque.pixels.size(); i += 4)
        opaque.pixels[i] = 255;
    // The picture is turned twice, with alpha and as plain RGB from the PPM. The RGB result is the
    // reference for the canvas size and for the colours in the middle.
    Write(P("opaque.png"), opaque);
    ASSERT_EQ(e2e::Run({"rgb", P("opaque.png"), P("rgb.ppm")}).status, 0);
    ASSERT_EQ(e2e::Run({"rotate", P("rgb.ppm"), P("rgb.png"), "--angle", "30", "--expand"}).status, 0);
    const Picture rgb = e2e::ReadPng(P("rgb.png"));
    // The canvas holds the whole picture; what is outside it is transparent.
    e2e::Result r = e2e::Run({"rotate", P("opaque.png"), P("out.png"), "--angle", "30", "--expand"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Picture out = e2e::ReadPng(P("out.png"));
    ASSERT_EQ(out.channels, 4u);
    ASSERT_EQ(out.width, rgb.width);
    ASSERT_EQ(out.height, rgb.height);
    // At 30 degrees a 96x80 picture needs about 96 * 0.866 + 80 * 0.5 = 123 columns, so a result
    // no wider than the source would mean that --expand had no effect.
    EXPECT_GT(out.width, w);
    // Returns int and not a byte, so that a failed check prints a number instead of a character,
    // and so that the tolerance checks work on plain differences.
    auto at = [](const Picture& p, unsigned x, unsigned y, unsigned c) {
        return int(p.pixels[(static_cast<size_t>(y) * p.width + x) * p.channels + c]);
    };
    for (auto [x, y] : {std::pair<unsigned, unsigned>{0, 0}, {out.width - 1, 0}, {0, out.height - 1},
                        {out.width - 1, out.height - 1}})
        EXPECT_EQ(at(out, x, y, 3), 0) << x << "," << y;
    const unsigned cx = out.width / 2, cy = out.height / 2;
    EXPECT_EQ(at(out, cx, cy, 3), 255);
    // One step of difference is allowed, because the colour with alpha and the plain colour go
    // through different roundings on their way.
    for (unsigned c = 0; c < 3; ++c)
        EXPECT_NEAR(at(out, cx, cy, c), at(rgb, cx, cy, c), 1) << "channel " << c;
    // On a background colour the picture keeps its alpha: inside it colour
    // and alpha are the transparent result's, the uncovered corners are the
    // opaque colour, and there is no note.
    const Picture source = MakeAlphaPicture(w, h, 4, 5);
    Write(P("alpha.png"), source);
    r = e2e::Run({"rotate", P("alpha.png"), P("clear.png"), "--angle", "30", "--expand"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture clear = e2e::ReadPng(P("clear.png"));
    r = e2e::Run({"rotate", P("alpha.png"), P("red.png"), "--angle", "30", "--expand", "--background", "red"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no note: the alpha is kept";
    const Picture red = e2e::ReadPng(P("red.png"));
    ASSERT_EQ(red.channels, 4u);
    ASSERT_EQ(red.width, clear.width);
    ASSERT_EQ(red.height, clear.height);
    // The uncovered corners take the background as an opaque colour: red 255, green and blue 0,
    // alpha 255. In clear.png the same places are transparent.
    for (auto [x, y] : {std::pair<unsigned, unsigned>{0, 0}, {red.width - 1, 0}, {0, red.height - 1},
                        {red.width - 1, red.height - 1}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        EXPECT_EQ(at(red, x, y, 0), 255);
        EXPECT_EQ(at(red, x, y, 1), 0);
        EXPECT_EQ(at(red, x, y, 2), 0);
        EXPECT_EQ(at(red, x, y, 3), 255);
    }
    for (unsigned c = 0; c < 4; ++c)
        EXPECT_NEAR(at(red, cx, cy, c), at(clear, cx, cy, c), 1) << "centre, channel " << c;
    // A partly transparent pixel well inside the picture (on a row of alpha
    // 1 of the source) keeps its alpha.
    unsigned partial = 0;
    // Looks at 40x40 pixels around the centre. The canvas is about 123x117, so cx and cy are near
    // 60 and the unsigned subtraction of 20 stays above zero; a much smaller picture would make it
    // wrap round.
    for (unsigned y = cy - 20; y < cy + 20; ++y)
        for (unsigned x = cx - 20; x < cx + 20; ++x) {
            const int a = at(clear, x, y, 3);
            // Pixels with no alpha or with 200 and more are passed over. What remains has at most
            // 199, so with the tolerance of 1 it cannot reach 255, and the check against 255 shows
            // clearly whether the background was laid underneath.
            if (a == 0 || a >= 200)
                continue;
            ++partial;
            EXPECT_NEAR(at(red, x, y, 3), a, 1) << x << "," << y;
            EXPECT_NE(at(red, x, y, 3), 255) << x << "," << y;
        }
    EXPECT_GT(partial, 0u) << "the source has partly transparent pixels near the centre";
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Pictures, CtrlCWhileTheAlphaPlaneIsResizedLeavesNothing)
{
    // Interrupted in the plane's step, the colour's result, the plane and
    // the premultiplied source are all held in the store: none may stay.
    const unsigned w = 1000, h = 1000;
    // The target has a hundred times as many pixels, 100 million, so that each plane takes long
    // enough for the signal to arrive while the step is at work.
    Write(P("big.png"), MakeAlphaPicture(w, h, 4, 6));
    const std::string err = P("ctrl-c.err");
    // Starts the program without waiting for it and sends its error output to a file, where the
    // progress text can be read while it runs.
    pid_t child = e2e::Start({"resize", P("big.png"), P("out.png"), "--size", "10000x10000", "--store", "--progress"},
                             err);
    ASSERT_GT(child, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits until the progress text names the alpha plane. A signal sent earlier would interrupt
    // the colour's step, when fewer files are held. The loop also ends after 120 seconds, and the
    // assertion behind it tells the two endings apart.
    while (e2e::ReadFile(err).find("(alpha)") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(e2e::ReadFile(err).find("(alpha)"), std::string::npos) << "the plane's step has its own bar";
    kill(child, SIGINT);
    // 130 is 128 plus SIGINT's number 2, the shell's usual status for a program ended by Ctrl-C.
    EXPECT_EQ(e2e::Wait(child), 130) << e2e::ReadFile(err);
    EXPECT_FALSE(e2e::Exists(P("out.png")));
    // The log is the test's own file, so it is removed before the folder is searched for what the
    // program left.
    unlink(err.c_str());
    EXPECT_TRUE(Leftovers().empty()) << "no store and no partial output stay behind";
}

// One conversion of a picture with alpha. composited chooses between two expectations: the
// library's result for the colour laid on white, or its result for the straight colour with the
// source's alpha put back unchanged.
struct ConversionCase {
    const char* command;
    unsigned inChannels;
    bool composited;  // the result cannot hold alpha
    Library library;
};

TEST_F(Pictures, ConversionsKeepAlphaWhereTheResultHoldsItAndCompositeOnWhiteWhereItCannot)
{
    using namespace bbTransformations;
    const unsigned w = 131, h = 133;
    // Grey and RGB results can be written with an alpha channel, while black-and-white and palette
    // results are composited. Both 2 and 4 channels are tried where the conversion starts from
    // either kind.
    const ConversionCase cases[] = {
        {"gray", 4, false, [](const BitmapBuffer* s) { return CreateGray(s, nullptr); }},
        {"gray", 2, false, [](const BitmapBuffer* s) { return CreateGray(s, nullptr); }},
        {"rgb", 2, false, [](const BitmapBuffer* s) { return CreateRGB(s, nullptr); }},
        {"rgb", 4, false, [](const BitmapBuffer* s) { return CreateRGB(s, nullptr); }},
        {"bw", 4, true, [](const BitmapBuffer* s) { return CreateBW(s, nullptr); }},
        {"bw", 2, true, [](const BitmapBuffer* s) { return CreateBW(s, nullptr); }},
        {"palette", 4, true, [](const BitmapBuffer* s) { return CreatePalette(s, nullptr); }},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " of " + std::to_string(c.inChannels) + " channels");
        const Picture source = MakeAlphaPicture(w, h, c.inChannels, 11);
        Write(P("in.png"), source);
        Picture color = ColorOf(source), alpha = AlphaOf(source);
        // Compositing comes before the conversion, not after it: a dithered or paletted result
        // could no longer be blended with white.
        if (c.composited)
            Composite(color, alpha);
        // The palette's dither starts from errors drawn with the current
        // second as the seed; both sides take the same fixed seed, so the
        // comparison does not depend on both running within one second.
        std::vector<std::string> args = {c.command, P("in.png"), P("out.png")};
        const bool dithers = std::string(c.command) == "palette" || std::string(c.command) == "bw";
        if (dithers)
            args.insert(args.end(), {"--seed", "4242"});
        const e2e::Result r = e2e::Run(args);
        // The program is a process of its own and gets the seed by --seed; this sets the same one
        // for the library calls made here. It is cleared right after them, before the first ASSERT
        // can leave the test, so that later tests do not inherit it.
        CImageConvertor::SetStartNoiseSeed(4242);
        const Picture expect = c.composited ? Call(c.library, color) : Merge(Call(c.library, color), alpha);
        CImageConvertor::ClearStartNoiseSeed();
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.composited) {
            EXPECT_EQ(e2e::FirstDifference(expect, e2e::ReadPng(P("out.png"))), "");
            // One line in all, and one mention of compositing: the note comes once and nothing
            // else is printed beside it.
            EXPECT_EQ(Lines(r.err, "\n"), 1) << r.err;
            EXPECT_EQ(Lines(r.err, "composited on white"), 1) << r.err;
        } else {
            EXPECT_EQ(e2e::FirstDifference(expect, e2e::ReadPng(P("out.png"))), "");
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(Pictures, FilesWithoutAlphaGetTheColourCompositedOnWhiteWithOneNote)
{
    const unsigned w = 90, h = 141;
    for (unsigned channels : {4u, 2u}) {
        SCOPED_TRACE(channels);
        const Picture source = MakeAlphaPicture(w, h, channels, 17);
        Write(P("in.png"), source);
        // The reference is composited here and written without alpha, so bbimg has nothing to
        // composite when it gets flat.png. Both files then go through the same flip.
        Picture flat = ColorOf(source);
        Composite(flat, AlphaOf(source));
        Write(P("flat.png"), flat);
        // PNM: the composited samples exactly.
        const std::string pnm = P(channels == 4 ? "out.ppm" : "out.pgm");
        e2e::Result r = e2e::Run({"flip", P("in.png"), pnm, "--vertical"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Lines(r.err, "\n"), 1) << r.err;
        EXPECT_NE(r.err.find("PNM cannot hold alpha; composited on white"), std::string::npos) << r.err;
        ASSERT_EQ(e2e::Run({"flip", P("flat.png"), P("flat-flipped.png"), "--vertical"}).status, 0);
        // bbimg's own reader turns the PNM into a PNG that can be decoded here. The rgb command
        // makes three equal channels of a PGM, so in the grey case the first one is taken for the
        // comparison.
        ASSERT_EQ(e2e::Run({"rgb", pnm, P("pnm-back.png")}).status, 0);
        Picture flipped = e2e::ReadPng(P("flat-flipped.png"));
        Picture back = e2e::ReadPng(P("pnm-back.png"));
        if (channels == 2)
            back = Plane(back, 0, 1);  // grey written back as RGB
        EXPECT_EQ(e2e::FirstDifference(flipped, back), "");
        // JPEG: the same file as from the composited picture.
        e2e::Result j = e2e::Run({"flip", P("in.png"), P("out.jpg"), "--vertical"});
        ASSERT_EQ(j.status, 0) << j.err;
        EXPECT_EQ(Lines(j.err, "\n"), 1) << j.err;
        EXPECT_NE(j.err.find("JPEG cannot hold alpha"), std::string::npos) << j.err;
        ASSERT_EQ(e2e::Run({"flip", P("flat.png"), P("flat.jpg"), "--vertical"}).status, 0);
        // JPEG loses detail, so decoded samples could not be compared with the composited ones.
        // Equal samples written with the same settings give equal bytes, which makes the files
        // themselves comparable.
        EXPECT_EQ(e2e::ReadFile(P("out.jpg")), e2e::ReadFile(P("flat.jpg")));
        // --quiet leaves the note out.
        e2e::Result q = e2e::Run({"flip", P("in.png"), P("quiet.jpg"), "--vertical", "--quiet"});
        ASSERT_EQ(q.status, 0);
        EXPECT_EQ(q.err, "");
    }
}

TEST_F(Pictures, PreviewsOfAlphaAndPalettePicturesAreMadeOfTheirFlatColour)
{
    const unsigned w = 160, h = 120;
    const Picture source = MakeAlphaPicture(w, h, 4, 23);
    Write(P("rgba.png"), source);
    Picture flat = ColorOf(source);
    Composite(flat, AlphaOf(source));
    Write(P("flat.png"), flat);
    e2e::Result r = e2e::Run({"preview", P("rgba.png"), P("a.jpg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.err, "composited on white"), 1) << r.err;
    ASSERT_EQ(e2e::Run({"preview", P("flat.png"), P("b.jpg")}).status, 0);
    // The previews are compared as whole files. They agree if the picture with alpha was flattened
    // to exactly the samples of flat.png before the preview was made.
    EXPECT_EQ(e2e::ReadFile(P("a.jpg")), e2e::ReadFile(P("b.jpg")));
    // The run step too, and the picture goes on with its alpha afterwards.
    e2e::Result run = e2e::Run({"run", P("rgba.png"), "-o", P("run.png"), "--preview", P("c.jpg"), "--flip", "h"});
    ASSERT_EQ(run.status, 0) << run.err;
    // b.jpg was made from the picture as it stood, so equality shows that the preview step comes
    // before the flip. The four channels below show that flattening was for the preview alone.
    EXPECT_EQ(e2e::ReadFile(P("c.jpg")), e2e::ReadFile(P("b.jpg")));
    EXPECT_EQ(e2e::ReadPng(P("run.png")).channels, 4u);
    EXPECT_TRUE(Leftovers().empty());
}

// ---------------- palettes ----------------

Picture Indices(unsigned w, unsigned h, uint32_t seed)
{
    // One sample per pixel, to be read as an entry of the palette. Since the test palette has 256
    // entries, any byte is a valid index.
    return Make(w, h, 1, e2e::Pattern(w, h, 1, seed));
}

// Palette pictures expanded with their palette.
Picture Expand(const Picture& indices, const std::vector<uint8_t>& palette)
{
    // An entry takes three bytes, so index 5 copies bytes 15, 16 and 17 of the palette. The
    // palette must reach as far as the highest index used.
    Picture out = Make(indices.width, indices.height, 3);
    for (uint8_t i : indices.pixels)
        out.pixels.insert(out.pixels.end(), palette.begin() + 3 * i, palette.begin() + 3 * i + 3);
    return out;
}

TEST_F(Pictures, PalettePicturesKeepTheirColoursThroughExactCopiesAndGoThroughRGBWhereTheyMust)
{
    using namespace bbTransformations;
    const unsigned w = 141, h = 150;
    const Picture indices = Indices(w, h, 9);
    const std::vector<uint8_t> palette = TestPalette();
    e2e::WritePng(P("pal.png"), w, h, PNG_COLOR_TYPE_PALETTE, 8, indices.pixels, palette);
    const Picture colors = Expand(indices, palette);
    // The library call works on the expanded colours even where bbimg keeps indices, so both kinds
    // of case are judged by the colours seen. paletted then says in which form they must be
    // stored.
    struct Case {
        std::vector<std::string> args;
        bool paletted;  // still a palette picture
        Library library;  // on the expanded colours
    };
    // Flipping, turning by 90 degrees and cropping just move indices, so the palette stays valid.
    // Upscaling makes colours the palette does not have and must give a colour picture. 150 % of
    // 141x150 is 211.5x225, so 212x225.
    const Case cases[] = {
        {{"flip", "--horizontal"}, true, [](const BitmapBuffer* s) { return CreateFlipH(s, nullptr); }},
        {{"rotate", "--angle", "90", "--store"}, true, [](const BitmapBuffer* s) { return CreateRotated(s, 90, nullptr); }},
        {{"crop", "--rect", "3,4,100,120"}, true,
         [](const BitmapBuffer* s) {
             RECT r{3, 4, 100, 120};
             return CreateCrop(s, r, nullptr);
         }},
        {{"upscale", "--scale", "150"}, false,
         [](const BitmapBuffer* s) { return CreateUpScale(s, 212, 225, nullptr, true, true); }},
        {{"upscale", "--size", "200x300!", "--plain"}, false,
         [](const BitmapBuffer* s) { return CreateUpScale(s, 200, 300, nullptr, false, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        e2e::Result r = e2e::Run(Command(c.args, P("pal.png"), P("out.png")));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::FirstDifference(Call(c.library, colors), e2e::ReadPng(P("out.png"))), "");
        // Read a second time with the flag that keeps the stored form, since the plain reading
        // above gives colours for both kinds and could not tell an expanded picture from one with
        // a palette.
        Picture stored = e2e::ReadPng(P("out.png"), true);
        EXPECT_EQ(stored.paletted, c.paletted);
        if (c.paletted) {
            EXPECT_EQ(stored.palette, palette);
        }
    }
    // The preview of a palette picture is the preview of its colours.
    e2e::Result p = e2e::Run({"preview", P("pal.png"), P("pal.jpg")});
    ASSERT_EQ(p.status, 0) << p.err;
    ASSERT_EQ(e2e::Run({"rgb", P("pal.png"), P("rgb.png")}).status, 0);
    ASSERT_EQ(e2e::Run({"preview", P("rgb.png"), P("rgb.jpg")}).status, 0);
    EXPECT_EQ(e2e::ReadFile(P("pal.jpg")), e2e::ReadFile(P("rgb.jpg")));
    // A palette with transparent entries is read as colour and alpha.
    std::vector<uint8_t> transparency(256);
    // Runs from opaque at entry 0 to transparent at entry 255, so the indices lead to many
    // different alpha values.
    for (int i = 0; i < 256; ++i)
        transparency[i] = static_cast<uint8_t>(255 - i);
    e2e::WritePng(P("palt.png"), w, h, PNG_COLOR_TYPE_PALETTE, 8, indices.pixels, palette, 0, false,
                  e2e::PngExtras{transparency, {}});
    ASSERT_EQ(e2e::Run({"flip", P("palt.png"), P("palt-out.png"), "--vertical"}).status, 0);
    const Picture rgba = e2e::ReadPng(P("palt.png"));  // libpng's expansion
    // A flip mixes no pixels, so Expected flips colour and alpha as they are. Colour under alpha 0
    // must survive too, as this comparison is exact and covers transparent pixels.
    EXPECT_EQ(e2e::FirstDifference(Expected(rgba, Rule::Copy, [](const BitmapBuffer* s) { return CreateFlipV(s, nullptr); }),
                                   e2e::ReadPng(P("palt-out.png"))),
              "");
    EXPECT_TRUE(Leftovers().empty());
}

// ---------------- the hand-over ----------------

std::string Detach(const std::string& in)
{
    // Runs detach and returns the first line of its output, the path of the hand-over's directory.
    // Its side file is that path with .bbimg added. A failed detach throws, since there would be
    // no name to go on with.
    e2e::Result d = e2e::Run({"detach", in});
    if (d.status != 0)
        throw std::runtime_error("detach failed: " + d.err);
    return d.out.substr(0, d.out.find('\n'));
}

TEST_F(Pictures, HandOversCarryPaletteProfileAndAlphaInASideFileBesideTheDirectory)
{
    const unsigned w = 140, h = 300;
    const std::vector<uint8_t> palette = TestPalette();
    const Picture indices = Indices(w, h, 2);
    const std::vector<uint8_t> icc = e2e::IccProfile(false, 7);
    e2e::WritePng(P("pal.png"), w, h, PNG_COLOR_TYPE_PALETTE, 8, indices.pixels, palette, 0, false,
                  e2e::PngExtras{{}, icc});
    const Picture rgba = MakeAlphaPicture(w, h, 4, 8);
    Write(P("rgba.png"), rgba);
    struct Case {
        const char* in;
        Picture expect;
        bool paletted;
        std::vector<uint8_t> icc;
    };
    // The first case carries a palette and a profile, the second alpha and no profile. An empty
    // icc means that the picture given back must not have one.
    const Case cases[] = {
        {"pal.png", Expand(indices, palette), true, icc},
        {"rgba.png", rgba, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string name = Detach(P(c.in));
        // rfind with position 0 looks at the very beginning only, so this asks whether the name
        // starts with the test folder and kro_file_.
        ASSERT_EQ(name.rfind(P("kro_file_"), 0), 0u) << name;
        EXPECT_TRUE(e2e::Exists(name + ".bbimg")) << "beside the hand-over";
        for (const std::string& entry : e2e::Entries(name))
            EXPECT_EQ(entry.find(".bbimg"), std::string::npos) << "nothing of bbimg's inside it";
        e2e::Result a = e2e::Run({"attach", name, P("back.png")});
        ASSERT_EQ(a.status, 0) << a.err;
        Picture back = e2e::ReadPng(P("back.png"));
        EXPECT_EQ(e2e::FirstDifference(c.expect, back), "");
        EXPECT_EQ(back.icc, c.icc);
        Picture stored = e2e::ReadPng(P("back.png"), true);
        EXPECT_EQ(stored.paletted, c.paletted);
        // Attaching uses the hand-over up: neither its directory nor its side file may be there
        // afterwards.
        EXPECT_FALSE(e2e::Exists(name));
        EXPECT_FALSE(e2e::Exists(name + ".bbimg")) << "attach removes the side file";
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Pictures, AttachOpensTheSideFileOnlyWhenItIsARegularFileOfTheCallerWithOneLink)
{
    const unsigned w = 40, h = 30;
    e2e::WritePng(P("pal.png"), w, h, PNG_COLOR_TYPE_PALETTE, 8, Indices(w, h, 1).pixels, TestPalette());
    // One way of spoiling the side file between detach and attach, with the message attach must
    // give. spoil returns nothing because ASSERT macros can be used only in functions returning
    // void.
    struct Case {
        const char* name;
        std::function<void(const std::string& side)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"symbolic link",
         [this](const std::string& side) {
             // The link leads to the intact side file, so its contents would be good. The refusal
             // is therefore for the link itself.
             ASSERT_EQ(rename(side.c_str(), P("real.bbimg").c_str()), 0);
             ASSERT_EQ(symlink(P("real.bbimg").c_str(), side.c_str()), 0);
         },
         "cannot open the hand-over's side file"},
        {"second link",
         [this](const std::string& side) { ASSERT_EQ(link(side.c_str(), P("second.bbimg").c_str()), 0); },
         "not a regular file of yours with one link"},
        {"directory",
         [](const std::string& side) {
             ASSERT_EQ(unlink(side.c_str()), 0);
             ASSERT_EQ(mkdir(side.c_str(), 0700), 0);
         },
         "not a regular file of yours with one link"},
        {"damaged",
         [](const std::string& side) { ASSERT_EQ(truncate(side.c_str(), 100), 0); }, "damaged hand-over side file"},
        {"removed",
         [](const std::string& side) { ASSERT_EQ(unlink(side.c_str()), 0); },
         "a palette hand-over without its side file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case makes a hand-over of its own, as the one before was spoilt and swept.
        const std::string name = Detach(P("pal.png"));
        const std::string side = name + ".bbimg";
        c.spoil(side);
        e2e::Result a = e2e::Run({"attach", name, P("out.png")});
        EXPECT_EQ(a.status, 1);
        EXPECT_NE(a.err.find(c.message), std::string::npos) << a.err;
        EXPECT_FALSE(e2e::Exists(P("out.png")));
        // Spoilt before adoption: the hand-over is still there to be had.
        if (std::string(c.name) != "removed") {
            // The definiotion file inside the directory shows that the hand-over was not taken
            // over. Its name has to be spelt here as it is on disk.
            EXPECT_TRUE(e2e::Exists(name + "/definiotion"));
        } else {
            // Adopted before the loss was known: handed back under a new name.
            const size_t at = a.err.find("handed back as ");
            ASSERT_NE(at, std::string::npos) << a.err;
            // 15 is the length of "handed back as ", so the name runs from there to the end of the
            // line. If the wording changes, this number has to change with it.
            const std::string again = a.err.substr(at + 15, a.err.find('\n', at) - at - 15);
            EXPECT_TRUE(e2e::Exists(again + "/definiotion")) << again;
        }
        // An age of 0s takes hand-overs however new they are. What the cases put beside them is
        // removed by hand below.
        e2e::Run({"clean", "--handovers", "--older-than", "0s"});
        for (const char* extra : {"real.bbimg", "second.bbimg"})
            unlink(P(extra).c_str());
        // In the directory case the side path is a directory and needs rmdir; in others it may be
        // a file or a link and needs unlink. The call that does not fit simply fails, and its
        // result is not looked at.
        rmdir(side.c_str());
        unlink(side.c_str());
    }
    // Giving a file to another user takes root's rights, so this part is passed over when the
    // tests run as an ordinary user.
    if (geteuid() == 0) {
        // Another user's file in its place is not used.
        const std::string name = Detach(P("pal.png"));
        ASSERT_EQ(chown((name + ".bbimg").c_str(), 65534, 65534), 0);
        e2e::Result a = e2e::Run({"attach", name, P("out.png")});
        EXPECT_EQ(a.status, 1);
        EXPECT_NE(a.err.find("not a regular file of yours"), std::string::npos) << a.err;
    }
}

TEST_F(Pictures, CleanSweepsSideFilesWhoseHandOverIsGone)
{
    e2e::WritePng(P("pal.png"), 20, 20, PNG_COLOR_TYPE_PALETTE, 8, Indices(20, 20, 1).pixels, TestPalette());
    const std::string kept = Detach(P("pal.png"));
    // The name has the hand-over's prefix and the side file's ending, but there is no directory
    // kro_file_orphan beside it. other.bbimg lacks the prefix and must stay.
    e2e::WriteFile(P("kro_file_orphan.bbimg"), std::string(900, 'x'));
    e2e::WriteFile(P("other.bbimg"), "not a side file");
    e2e::Result dry = e2e::Run({"clean", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("would remove hand-over side file " + P("kro_file_orphan.bbimg")), std::string::npos)
        << dry.out;
    // The dry run must leave the file there, as the real run below has to find and report the same
    // one.
    EXPECT_TRUE(e2e::Exists(P("kro_file_orphan.bbimg")));
    e2e::Result r = e2e::Run({"clean"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("removed hand-over side file " + P("kro_file_orphan.bbimg") + " (900 B, its hand-over is gone)"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(e2e::Exists(P("kro_file_orphan.bbimg")));
    EXPECT_TRUE(e2e::Exists(kept + ".bbimg")) << "its hand-over is there";
    EXPECT_TRUE(e2e::Exists(P("other.bbimg")));
    // A hand-over swept by age takes its side file along, in a dry run too.
    e2e::Result dryOld = e2e::Run({"clean", "--handovers", "--older-than", "0s", "--dry-run"});
    // The size is checked exactly, so any change to what a side file holds for a palette picture
    // without a profile has to be followed here. The reason differs from the orphan's: the
    // hand-over goes in the same sweep and is not gone yet.
    EXPECT_NE(dryOld.out.find("would remove hand-over side file " + kept + ".bbimg (784 B, its hand-over goes)"),
              std::string::npos)
        << dryOld.out;
    e2e::Result old = e2e::Run({"clean", "--handovers", "--older-than", "0s"});
    ASSERT_EQ(old.status, 0) << old.err;
    EXPECT_FALSE(e2e::Exists(kept));
    EXPECT_FALSE(e2e::Exists(kept + ".bbimg"));
    EXPECT_TRUE(Leftovers().empty());
}

// ---------------- ICC profiles ----------------

TEST_F(Pictures, IccProfilesGoFromInputToOutputForPngAndJpeg)
{
    const unsigned w = 64, h = 150;
    // The first argument chooses a grey or a colour profile; the second differs between the two.
    // The files below get the profile that suits their channels.
    const std::vector<uint8_t> rgbProfile = e2e::IccProfile(false, 1), grayProfile = e2e::IccProfile(true, 2);
    const Picture rgb = Make(w, h, 3, e2e::Pattern(w, h, 3, 4));
    const Picture gray = Make(w, h, 1, e2e::Pattern(w, h, 1, 4));
    Write(P("rgb.png"), rgb, e2e::PngExtras{{}, rgbProfile});
    Write(P("gray.png"), gray, e2e::PngExtras{{}, grayProfile});
    Write(P("rgba.png"), MakeAlphaPicture(w, h, 4, 4), e2e::PngExtras{{}, rgbProfile});
    e2e::WriteJpeg(P("rgb.jpg"), w, h, 3, rgb.pixels, 90, rgbProfile);
    Write(P("plain.png"), rgb);
    struct Case {
        std::vector<std::string> args;
        const char* in;
        const char* out;
        std::vector<uint8_t> icc;  // expected in the output
    };
    // The cases cross PNG and JPEG in both directions and include steps that change the size, the
    // channels and the storage form. An empty icc means that no profile may be written.
    const Case cases[] = {
        {{"resize", "--scale", "50"}, "rgb.png", "out.png", rgbProfile},
        {{"resize", "--scale", "50"}, "rgb.png", "out.jpg", rgbProfile},
        {{"rotate", "--angle", "90"}, "rgb.jpg", "out.png", rgbProfile},
        {{"flip", "--vertical"}, "rgb.jpg", "out.jpg", rgbProfile},
        {{"flip", "--vertical"}, "gray.png", "out.jpg", grayProfile},
        {{"upscale", "--scale", "120"}, "gray.png", "out.png", grayProfile},
        {{"rotate", "--angle", "30"}, "rgba.png", "out.png", rgbProfile},
        {{"palette"}, "rgb.png", "out.png", rgbProfile},
        // A grey picture cannot take a colour profile, nor a colour one a grey profile.
        {{"gray"}, "rgb.png", "out.png", {}},
        {{"rgb"}, "gray.png", "out.jpg", {}},
        {{"flip", "--horizontal"}, "plain.png", "out.png", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args) + c.in + " -> " + c.out);
        e2e::Result r = e2e::Run(Command(c.args, P(c.in), P(c.out)));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = P(c.out);
        // The reader is chosen by the output's extension, as the program is given nothing but the
        // file name to choose the format by.
        Picture written = out.find(".jpg") != std::string::npos ? e2e::ReadJpeg(out) : e2e::ReadPng(out);
        EXPECT_EQ(written.icc, c.icc);
    }
    // A damaged profile (its chunk numbered past the count) is left out; the pixels still read.
    std::string bytes = e2e::ReadFile(P("rgb.jpg"));
    // The length is given because the signature ends in a null byte, at which a plain string
    // literal would be cut off. The byte after these 12 is the chunk's number, which starts at 1.
    const size_t marker = bytes.find(std::string("ICC_PROFILE\0", 12));
    ASSERT_NE(marker, std::string::npos);
    bytes[marker + 12] = 2;  // chunk 2 of 1
    e2e::WriteFile(P("bad-icc.jpg"), bytes);
    e2e::Result bad = e2e::Run({"flip", P("bad-icc.jpg"), P("bad-icc.png"), "--vertical"});
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_TRUE(e2e::ReadPng(P("bad-icc.png")).icc.empty());
    // info says whether there is one.
    for (const char* in : {"rgb.png", "rgb.jpg", "plain.png"}) {
        SCOPED_TRACE(in);
        e2e::Result r = e2e::Run({"info", P(in)});
        ASSERT_EQ(r.status, 0) << r.err;
        // The size is that of the colour profile made above, the same in PNG and JPEG. A JPEG
        // reader that counted its chunk headers would give another number.
        const std::string line = std::string(in) == "plain.png" ? "icc profile: none\n" : "icc profile: yes (164 bytes)\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
}

// The ICC profile of a TIFF file, read with libtiff.
std::vector<uint8_t> TiffProfile(const std::string& path)
{
    std::vector<uint8_t> icc;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        throw std::runtime_error("libtiff cannot open " + path);
    uint32_t length = 0;
    void* data = nullptr;
    // The pointer leads into memory owned by libtiff, so the bytes are copied before TIFFClose. A
    // file without the tag gives an empty vector, while a file that cannot be opened throws.
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &length, &data) && data)
        icc.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
    TIFFClose(tif);
    return icc;
}

// Colour under alpha 0 is nothing a viewer shows; lossless WebP may change it.
Picture VisibleOnly(Picture p)
{
    // Works on a copy, so the caller's picture keeps its colours. The last channel is taken as
    // alpha and left alone; under alpha 0 the other samples are set to 0, which makes two pictures
    // that differ just there compare equal.
    for (size_t i = 0; i < p.pixels.size(); i += p.channels)
        if (p.pixels[i + p.channels - 1] == 0)
            std::fill(p.pixels.begin() + i, p.pixels.begin() + i + p.channels - 1, 0);
    return p;
}

TEST_F(Pictures, TiffAndWebpKeepAlphaAndTiffKeepsTheProfile)
{
    using namespace bbTransformations;
    const unsigned w = 97, h = 140;
    const std::vector<uint8_t> rgbProfile = e2e::IccProfile(false, 3), grayProfile = e2e::IccProfile(true, 4);
    const Library flip = [](const BitmapBuffer* s) { return CreateFlipH(s, nullptr); };
    // One output format with its options. Where profile is false the test does not look at the
    // profile at all, neither in the file nor in the way back.
    struct Case {
        unsigned channels;
        const char* out;
        std::vector<std::string> extra;
        bool profile;  // the format keeps ICC profiles
    };
    const Case cases[] = {
        {4, "out.tif", {}, true},
        {2, "out.tif", {"--compression", "deflate"}, true},
        {4, "out.tif", {"--tile"}, true},
        {4, "out.webp", {"--lossless"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.out) + " of " + std::to_string(c.channels) + " channels");
        const Picture source = MakeAlphaPicture(w, h, c.channels, 19);
        // The profile has to suit the colour channels, since a profile of the wrong kind would be
        // left out: RGBA gets the colour one and grey with alpha the grey one.
        const std::vector<uint8_t>& icc = c.channels == 4 ? rgbProfile : grayProfile;
        Write(P("in.png"), source, e2e::PngExtras{{}, icc});
        std::vector<std::string> args = {"flip", P("in.png"), P(c.out), "--horizontal"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        e2e::Result r = e2e::Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "no note: the format keeps alpha";
        if (c.profile) {
            // Read with libtiff directly, so that a mistake shared by bbimg's own writer and
            // reader cannot hide here. The way back through bbimg is checked further down.
            EXPECT_EQ(TiffProfile(P(c.out)), icc);
        }
        // Back to PNG through bbimg's own reader: the planes came through.
        ASSERT_EQ(e2e::Run({"run", P(c.out), "-o", P("back.png")}).status, 0);
        Picture expect = Expected(source, Rule::Copy, flip);
        Picture back = e2e::ReadPng(P("back.png"));
        // Both sides lose the colour under alpha 0 before they are compared. Whatever is visible,
        // and alpha itself, must agree exactly, which is why WebP is tried with --lossless.
        EXPECT_EQ(e2e::FirstDifference(VisibleOnly(expect), VisibleOnly(back)), "");
        if (c.profile) {
            EXPECT_EQ(back.icc, icc) << "and the profile read from TIFF";
        }
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Pictures, HelpSaysWhatHappensToAlpha)
{
    // Checks that the two words are there, not the wording, so the help text can be rephrased
    // freely.
    e2e::Result r = e2e::Run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("alpha"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ICC"), std::string::npos) << r.out;
}

}  // namespace
