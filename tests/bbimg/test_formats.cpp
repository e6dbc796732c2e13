// TIFF and WebP through the built program: TIFF files ImageMagick writes
// must read as ImageMagick reads them, and TIFF files bbimg writes must read
// in ImageMagick as the same picture; WebP against libwebp called directly.
// Files bbimg cannot read are refused with one line, never a crash.
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "e2e_support.h"
#include "testsupport.h"

namespace {

using e2e::Picture;

// Fixture for the tests below. TempFolderTest supplies m_tmp, and every file a test makes goes in
// that folder, so names need to be unique only within one test.
class Formats : public bbTest::TempFolderTest {
protected:
    // Only joins the folder and the name; nothing is created, so it serves equally for files to be
    // written and for files expected to be absent.
    std::string P(const std::string& name) const { return m_tmp + "/" + name; }
};

using e2e::LineCount;

// ImageMagick's convert; scripts/deps.sh installs it for these tests.
bool Magick(const std::vector<std::string>& args)
{
    // "convert" is looked up and run as a separate process; its arguments go over as a list, one
    // string each.
    e2e::Result r = e2e::RunTool("convert", args);
    // A negative status stands for a tool that did not run at all, as opposed to one that ran and
    // failed. Both are recorded as non-fatal failures, so the function still returns and the
    // caller decides whether to go on.
    if (r.status < 0)
        ADD_FAILURE() << "ImageMagick's convert cannot be run; scripts/deps.sh installs it";
    else
        EXPECT_EQ(r.status, 0) << "convert failed: " << r.err;
    return r.status == 0;
}

// Any picture as 8-bit RGBA, the form every comparison here is made in.
Picture ToRgba(const Picture& p)
{
    Picture q;
    q.width = p.width;
    q.height = p.height;
    q.channels = 4;
    // The cast comes before the multiplication so that the product is formed in size_t and not in
    // 32-bit unsigned.
    q.pixels.resize(static_cast<size_t>(p.width) * p.height * 4);
    for (size_t i = 0; i < static_cast<size_t>(p.width) * p.height; ++i) {
        const uint8_t* s = p.pixels.data() + i * p.channels;
        uint8_t* d = q.pixels.data() + i * 4;
        // One and two channels mean grey, whose single level is repeated in red, green and blue. A
        // grey-alpha pixel (90, 40) becomes (90, 90, 90, 40), and a grey pixel (90) becomes (90,
        // 90, 90, 255).
        const bool colour = p.channels >= 3;
        d[0] = s[0];
        d[1] = colour ? s[1] : s[0];
        d[2] = colour ? s[2] : s[0];
        // Alpha is the last sample of a 4-channel or 2-channel pixel. The others have none and
        // count as opaque, which is also what a decoder asked for RGBA gives for an opaque file.
        d[3] = p.channels == 4 ? s[3] : p.channels == 2 ? s[1] : 255;
    }
    return q;
}

// ImageMagick's decoding of `path` as 8-bit RGBA.
Picture MagickRgba(const std::string& path, unsigned width, unsigned height)
{
    Picture p;
    // Raw RGBA output has no header, so the size cannot be read back from it and must be passed in
    // by the caller.
    p.width = width;
    p.height = height;
    p.channels = 4;
    const std::string raw = path + ".rgba";
    // The "rgba:" prefix picks the raw output format, and "-depth 8" brings 16-bit or 1-bit files
    // to one byte a sample. If convert fails, the picture comes back with its size set but no
    // pixels, so a comparison with a real picture fails as well.
    if (!Magick({path, "-depth", "8", "rgba:" + raw}))
        return p;
    std::string bytes = e2e::ReadFile(raw);
    p.pixels.assign(bytes.begin(), bytes.end());
    return p;
}

// The mean difference of the samples, or 256 when the sizes differ.
double MeanDifference(const Picture& a, const Picture& b)
{
    // An empty picture counts as a mismatch too, which keeps the division below from being 0 / 0.
    // Two bytes differ by at most 255, so 256 fails every tolerance. Only the number of samples is
    // compared here, not width and height.
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty())
        return 256;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / static_cast<double>(a.pixels.size());
}

// The largest difference of any sample, or 256 when the sizes differ.
int MaxDifference(const Picture& a, const Picture& b)
{
    // Stricter than MeanDifference: the shape must match as well, so an 87 x 93 picture does not
    // pass for a 93 x 87 one with the same number of samples.
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.pixels.size() != b.pixels.size())
        return 256;
    int most = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        most = std::max(most, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return most;
}

using e2e::MakePicture;

// Maps a channel count to libpng's colour type for WritePng. Valid counts are 1 to 4; whatever is
// not 1, 2 or 3 ends up as RGBA.
int PngColorType(unsigned channels)
{
    return channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
           : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
}

// 87 x 93: odd sizes, so tiles of 32 and strips hang over the edges.
constexpr unsigned kW = 87, kH = 93;

// A source PNG of `channels` channels; kind "bilevel" makes grey 0/255 and
// "few" a picture of 13 colours (which ImageMagick writes as a palette).
std::string Source(const std::string& folder, unsigned channels, const std::string& kind)
{
    Picture p = MakePicture(kW, kH, channels, 7);
    // The threshold lies between 127 and 128: 127 becomes 0 and 128 becomes 255. With only the two
    // extremes left, a 1-bit file can hold the picture without loss.
    if (kind == "bilevel")
        for (uint8_t& v : p.pixels)
            v = v > 127 ? 255 : 0;
    // Integer division rounds each sample down to a multiple of 20: 39 / 20 = 1 gives 20, and 255
    // / 20 = 12 gives 240. Thirteen levels per sample remain, 0 to 240.
    if (kind == "few")
        for (size_t i = 0; i < p.pixels.size(); ++i)
            p.pixels[i] = static_cast<uint8_t>((p.pixels[i] / 20) * 20);
    // The name is built from the channels and the kind, so calls with the same pair write over the
    // same file.
    std::string path = folder + "/src-" + std::to_string(channels) + kind + ".png";
    e2e::WritePng(path, kW, kH, PngColorType(channels), 8, p.pixels);
    return path;
}

// ---------------- TIFF written by ImageMagick ----------------

struct MagickTiffCase {
    // Serves both as the trace label of a failing case and as the stem of its .tif and .png files,
    // so it must be unique in the table.
    const char* name;
    unsigned channels;  // of the source picture
    const char* kind;   // "", "bilevel" or "few"
    // Arguments for convert, placed between the source and the output file.
    std::vector<std::string> options;
    // Checked separately because ToRgba hides it: a grey file wrongly read as RGB would look the
    // same after the conversion.
    unsigned readChannels;  // what bbimg's PNG of it has
    // The largest difference allowed in any one sample between the two readings; 0 asks for
    // identical pictures.
    int tolerance;          // 0: lossless
    // Looked at only when tolerance is 0. Rows whose file does not hold the source's samples, such
    // as the 4-bit one, set it to false and are compared with ImageMagick's reading alone.
    bool isSource = true;   // ImageMagick's reading of the file is the source picture
};

// Each row goes from a source PNG through convert to a TIFF, and from there along two paths: bbimg
// to PNG, and ImageMagick to raw RGBA. Agreement of the two ends is the test; the source is a
// third reference where the file is lossless.
TEST_F(Formats, ReadsTiffAsImageMagickReadsIt)
{
    // At 32 x 32 the 87 x 93 picture needs 3 x 3 tiles covering 96 x 96, so the last column has 23
    // used pixels and the last row 29.
    const std::vector<std::string> tiles = {"-define", "tiff:tile-geometry=32x32"};
    // The first list is taken by value, so it can be extended and returned while the shared tile
    // options stay unchanged.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The rows vary one property at a time where they can: compression, strips or tiles, sample
    // depth, planar layout, byte order, BigTIFF, alpha, palette and bilevel.
    const MagickTiffCase cases[] = {
        {"grey-none", 1, "", {"-compress", "none"}, 1, 0},
        {"grey-lzw", 1, "", {"-compress", "lzw"}, 1, 0},
        {"grey-zip-tiles", 1, "", with({"-compress", "zip"}, tiles), 1, 0},
        // ImageMagick stores the samples as they are and tags them min-is-white.
        {"grey-min-is-white", 1, "", {"-define", "quantum:polarity=min-is-white"}, 1, 0, false},
        {"grey-4-bit", 1, "", {"-depth", "4"}, 1, 0, false},
        {"grey-16-bit", 1, "", {"-depth", "16", "-compress", "lzw"}, 1, 0},
        {"grey-alpha-lzw", 2, "", {"-compress", "lzw"}, 2, 0},
        {"grey-alpha-tiles", 2, "", tiles, 2, 0},
        {"rgb-none", 3, "", {"-compress", "none"}, 3, 0},
        {"rgb-lzw", 3, "", {"-compress", "lzw"}, 3, 0},
        {"rgb-zip", 3, "", {"-compress", "zip"}, 3, 0},
        {"rgb-one-strip", 3, "", {"-compress", "lzw", "-define", "tiff:rows-per-strip=1000"}, 3, 0},
        {"rgb-tiles", 3, "", with({"-compress", "lzw"}, tiles), 3, 0},
        {"rgb-planar", 3, "", {"-interlace", "plane", "-compress", "zip"}, 3, 0},
        {"rgb-planar-tiles", 3, "", with({"-interlace", "plane"}, tiles), 3, 0},
        {"rgb-16-bit-planar", 3, "", {"-depth", "16", "-interlace", "plane"}, 3, 0},
        {"rgb-big-endian", 3, "", {"-endian", "MSB", "-depth", "16"}, 3, 0},
        {"rgb-bigtiff", 3, "", {"-compress", "zip", "-define", "tiff:format=bigtiff"}, 3, 0},
        {"rgba-lzw", 4, "", {"-compress", "lzw"}, 4, 0},
        {"rgba-tiles", 4, "", with({"-compress", "zip"}, tiles), 4, 0},
        {"rgba-planar", 4, "", {"-interlace", "plane"}, 4, 0},
        // Premultiplied samples, divided out again: one level of rounding apart.
        {"rgba-associated", 4, "", {"-define", "tiff:alpha=associated"}, 4, 1, false},
        {"palette", 3, "few", {"-type", "Palette", "-compress", "lzw"}, 3, 0},
        {"palette-tiles", 3, "few", with({"-type", "Palette"}, tiles), 3, 0},
        {"bilevel", 1, "bilevel", {"-type", "Bilevel", "-compress", "none"}, 1, 0},
        {"bilevel-tiles", 1, "bilevel", with({"-type", "Bilevel"}, tiles), 1, 0},
        {"bilevel-group4", 1, "bilevel", {"-type", "Bilevel", "-compress", "group4"}, 1, 0},
        // JPEG: both decode with libjpeg, through different colour conversions.
        {"rgb-jpeg", 3, "", {"-compress", "jpeg", "-quality", "90"}, 3, 3},
        {"grey-jpeg-tiles", 1, "", with({"-compress", "jpeg"}, tiles), 1, 3},
    };
    for (const MagickTiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = Source(m_tmp, c.channels, c.kind);
        const std::string tif = P(std::string(c.name) + ".tif"), back = P(std::string(c.name) + ".png");
        std::vector<std::string> args = {src};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(tif);
        // Magick has already recorded the failure. Skipping the row lets the remaining ones run,
        // whereas the ASSERT after bbimg's run ends the whole test.
        if (!Magick(args))
            continue;
        e2e::Result r = e2e::Run({"run", tif, "-o", back});
        ASSERT_EQ(r.status, 0) << r.err;
        Picture ours = e2e::ReadPng(back);
        EXPECT_EQ(ours.channels, c.readChannels);
        Picture theirs = MagickRgba(tif, kW, kH);
        if (c.tolerance == 0) {
            // FirstDifference gives an empty string for equal pictures, so a failure prints what
            // it found.
            EXPECT_EQ(e2e::FirstDifference(ToRgba(ours), theirs), "");
            // Agreement with ImageMagick alone would also hold if convert had changed the picture
            // while writing it; this ties the result to the source.
            if (c.isSource) {
                EXPECT_EQ(e2e::FirstDifference(ToRgba(ours), ToRgba(e2e::ReadPng(src))), "");
            }
        } else {
            EXPECT_LE(MaxDifference(ToRgba(ours), theirs), c.tolerance);
        }
    }
}

// ---------------- TIFF written by bbimg ----------------

struct TiffFacts {
    // Tags of a file as libtiff reports them. The zeros matter: a tag that is absent leaves its
    // field as it is, so a file in strips keeps tileWidth 0.
    bool tiled = false, big = false;
    uint32_t tileWidth = 0;
    uint16_t compression = 0, bits = 0, samples = 0, photometric = 0;
    float resolution = 0;
};

// Reads the first directory with libtiff itself, independently of bbimg's own reader. If the file
// does not open, a failure is recorded and the defaults are returned.
TiffFacts Inspect(const std::string& path)
{
    TiffFacts f;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return f;
    }
    f.tiled = TIFFIsTiled(tif);
    f.big = TIFFIsBigTIFF(tif);
    // TIFFGetField takes untyped variable arguments, so each field must have exactly the type
    // libtiff stores for its tag: 32 bits for the tile width, 16 bits for the next four, float for
    // the resolution. A field of another width would be overrun or half filled.
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &f.tileWidth);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &f.compression);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &f.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &f.photometric);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &f.resolution);
    TIFFClose(tif);
    return f;
}

// One kind of source picture and the tags its TIFF must carry, whichever variant of the options is
// used.
struct WriteKind {
    const char* name;
    unsigned channels;
    const char* convert;  // a command making the source's format first ("palette", "bw"), or ""
    // Expected tag values. A palette file has one 8-bit index per pixel, hence 1 sample although
    // its source PNG was made from 3 channels.
    uint16_t bits, samples, photometric;
};

// One set of output options with the tags they must lead to, independent of the kind of picture.
struct WriteVariant {
    const char* name;
    std::vector<std::string> options;
    uint16_t compression;
    // Compared directly with the tile width libtiff reports, which stays 0 for strips, so one
    // number checks both layouts.
    uint32_t tile;  // 0: strips
    bool big;
};

// All six kinds are written with all six variants, 36 files in total. Each is read three ways: by
// ImageMagick for the pixels, by libtiff for the tags, and by bbimg for the way back.
TEST_F(Formats, WritesTiffThatImageMagickReadsAsThePicture)
{
    const WriteKind kinds[] = {
        {"grey", 1, "", 8, 1, PHOTOMETRIC_MINISBLACK},
        {"grey-alpha", 2, "", 8, 2, PHOTOMETRIC_MINISBLACK},
        {"rgb", 3, "", 8, 3, PHOTOMETRIC_RGB},
        {"rgba", 4, "", 8, 4, PHOTOMETRIC_RGB},
        {"palette", 3, "palette", 8, 1, PHOTOMETRIC_PALETTE},
        {"bw", 3, "bw", 1, 1, PHOTOMETRIC_MINISBLACK},
    };
    // The first row fixes the defaults: LZW, strips, classic TIFF. "--tile" without a size must
    // give 256, larger than the whole picture, so a single tile mostly made of padding is covered
    // too. Size 48 is a multiple of 16 that is not a power of two.
    const WriteVariant variants[] = {
        {"default", {}, COMPRESSION_LZW, 0, false},
        {"none", {"--compression", "none"}, COMPRESSION_NONE, 0, false},
        {"deflate", {"--compression", "deflate"}, COMPRESSION_ADOBE_DEFLATE, 0, false},
        {"tiles", {"--tile-size", "32"}, COMPRESSION_LZW, 32, false},
        {"tile", {"--tile", "--compression", "deflate"}, COMPRESSION_ADOBE_DEFLATE, 256, false},
        {"bigtiff", {"--bigtiff", "--tile-size", "48"}, COMPRESSION_LZW, 48, true},
    };
    for (const WriteKind& k : kinds) {
        std::string src = Source(m_tmp, k.channels, "");
        e2e::Result r;
        // Tests the first character: an empty string means that the PNG from Source is used as it
        // is.
        if (*k.convert) {
            // The palette conversion dithers at random, so it runs once and
            // its PNG (which bbimg reads back as RGB256 or BW) is the source.
            const std::string converted = P(std::string(k.name) + "-src.png");
            r = e2e::Run({k.convert, src, converted});
            ASSERT_EQ(r.status, 0) << r.err;
            src = converted;
        }
        // Read after any conversion, so the reference is the dithered picture and not the one it
        // was made from.
        const Picture expected = ToRgba(e2e::ReadPng(src));
        // Captures src by reference, so it must be defined and used within the same pass of the
        // loop, after src has its final value.
        auto command = [&](const std::string& out, const std::vector<std::string>& options) {
            std::vector<std::string> args = {"run", src, "-o", out};
            args.insert(args.end(), options.begin(), options.end());
            return e2e::Run(args);
        };
        for (const WriteVariant& v : variants) {
            SCOPED_TRACE(std::string(k.name) + " " + v.name);
            const std::string tif = P(std::string(k.name) + "-" + v.name + ".tif");
            r = command(tif, v.options);
            ASSERT_EQ(r.status, 0) << r.err;
            // Exact equality is right for every variant, since none, LZW and deflate are all
            // lossless.
            EXPECT_EQ(e2e::FirstDifference(MagickRgba(tif, kW, kH), expected), "");
            TiffFacts f = Inspect(tif);
            EXPECT_EQ(f.compression, v.compression);
            EXPECT_EQ(f.tiled, v.tile != 0);
            EXPECT_EQ(f.tileWidth, v.tile);
            EXPECT_EQ(f.big, v.big);
            EXPECT_EQ(f.bits, k.bits);
            EXPECT_EQ(f.samples, k.samples);
            EXPECT_EQ(f.photometric, k.photometric);
            // And bbimg reads its own file back as the same picture.
            const std::string back = P(std::string(k.name) + "-" + v.name + ".png");
            r = e2e::Run({"run", tif, "-o", back});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(e2e::FirstDifference(ToRgba(e2e::ReadPng(back)), expected), "");
        }
    }
}

// JPEG loses detail, so exact comparison is replaced by two bounds: a loose one against the source
// and a tight one between the two decoders. The rest covers the text of the info command and the
// check of the tile size.
TEST_F(Formats, JpegTiffIsCloseToTheSourceAndInfoDescribesTheFile)
{
    Picture src = MakePicture(kW, kH, 3, 9);
    // The last argument is the resolution in dpi; it must survive into the TIFF tag and into the
    // output of info, both checked below.
    e2e::WritePng(P("in.png"), kW, kH, PNG_COLOR_TYPE_RGB, 8, src.pixels, {}, 300);
    // The empty string is the run with strips, "32" the one with tiles. Both write out.tif, the
    // second over the first.
    for (const char* tiles : {"", "32"}) {
        SCOPED_TRACE(tiles);
        std::vector<std::string> args = {"run", P("in.png"), "-o", P("out.tif"), "--compression", "jpeg", "--quality", "95"};
        if (*tiles)
            args.insert(args.end(), {"--tile-size", tiles});
        e2e::Result r = e2e::Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        TiffFacts f = Inspect(P("out.tif"));
        EXPECT_EQ(f.compression, COMPRESSION_JPEG);
        // The source is RGB, but the JPEG data is stored as YCbCr, so readers have to convert the
        // colours back.
        EXPECT_EQ(f.photometric, PHOTOMETRIC_YCBCR);
        EXPECT_FLOAT_EQ(f.resolution, 300.0f);
        // Quality 95 on this picture (colour noise, halved chroma) stays a few levels off on average.
        EXPECT_LE(MeanDifference(MagickRgba(P("out.tif"), kW, kH), ToRgba(src)), 10.0);
        r = e2e::Run({"run", P("out.tif"), "-o", P("back.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        // Both sides start from the same compressed data, so only rounding and colour conversion
        // separate them. The bound is on the worst sample, 3 levels, as for the JPEG rows of the
        // reading test.
        EXPECT_LE(MaxDifference(ToRgba(e2e::ReadPng(P("back.png"))), MagickRgba(P("out.tif"), kW, kH)), 3);
    }
    e2e::Result r = e2e::Run({"run", P("in.png"), "-o", P("tiled.tif"), "--tile-size", "32"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = e2e::Run({"info", P("tiled.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The info text is matched literally, spaces included, so a change in its wording or alignment
    // must be made here too.
    EXPECT_NE(r.out.find("(TIFF 8-bit RGB, LZW, tiles 32x32, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("resolution:  300 dpi\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("size:        87 x 93\n"), std::string::npos) << r.out;
    // Tiles are multiples of 16 pixels: anything else is refused before any work.
    r = e2e::Run({"run", P("in.png"), "-o", P("odd.tif"), "--tile-size", "40"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("--tile-size: not a multiple of 16"), std::string::npos) << r.err;
    // The refusal must come without an output file, not even an empty one.
    EXPECT_FALSE(e2e::Exists(P("odd.tif")));
}

// ---------------- TIFF that bbimg refuses ----------------

// A small TIFF of one zero-filled strip, written with libtiff, in a layout bbimg refuses.
void WriteOddTiff(const std::string& path, unsigned width, unsigned height, uint16_t samples, uint16_t bits,
                  uint16_t photometric, uint16_t planar, uint16_t sampleFormat = SAMPLEFORMAT_UINT)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // A fatal assertion only returns from this helper; the calling test carries on.
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormat);
    // With all rows in one strip, a contiguous file has a single strip and a planar-separate one
    // has a strip for each sample.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    // Min-is-black describes one sample per pixel, so the second has to be declared as an extra
    // one, here plain alpha.
    if (samples == 2) {
        uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // The strip size is computed from the tags, so it can be asked for only after they are set.
    // The vector starts out filled with zeros.
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
    // For the planar 4-bit file this runs twice: 40 pixels of 4 bits are 20 bytes a row, 600 bytes
    // for each of the 2 strips.
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
        TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size()));
    // Closing also writes the directory; without it the file would have strips but no tags.
    TIFFClose(tif);
}

// A file to be refused, held in memory. The name becomes the file's name in the folder; name and
// says are bare pointers, so they must outlive the case, as string literals do.
struct Refusal {
    const char* name;
    std::string bytes;
    const char* says;  // part of the message
};

// Writes each case to disk, runs bbimg on it and checks the whole form of a refusal: exit status
// 1, one line on stderr naming the file and the reason, no output file and no leftovers.
void ExpectRefused(const std::string& folder, const std::vector<Refusal>& cases)
{
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = folder + "/" + c.name;
        e2e::WriteFile(in, c.bytes);
        const std::string out = folder + "/out.png";
        e2e::Result r = e2e::Run({"run", in, "-o", out});
        // Exactly 1, not merely non-zero, so that a process ended by a signal does not count as a
        // refusal.
        EXPECT_EQ(r.status, 1) << "an error exit, not a crash: " << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(in + ": "), std::string::npos) << "the line names the file: " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(e2e::Exists(out));
        EXPECT_TRUE(e2e::Leftovers(folder).empty());
    }
}

// Two groups share one list: well-formed files in layouts that are not supported, each with its
// own message, and damaged copies of good files, which all get the same message.
TEST_F(Formats, TiffItCannotReadIsRefusedWithOneLine)
{
    struct Odd {
        const char* name;
        uint16_t samples, bits, photometric, planar, sampleFormat;
        const char* says;
    } odd[] = {
        {"cmyk.tif", 4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, "CMYK"},
        {"float.tif", 1, 32, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, SAMPLEFORMAT_IEEEFP, "floating-point"},
        {"32-bit.tif", 3, 32, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, "32-bit TIFF samples"},
        {"signed.tif", 1, 16, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, SAMPLEFORMAT_INT, "signed"},
        {"planar-4-bit.tif", 2, 4, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_SEPARATE, SAMPLEFORMAT_UINT,
         "planar-separate TIFF files with 4-bit samples"},
        {"lab.tif", 3, 8, PHOTOMETRIC_CIELAB, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, "photometric interpretation 8"},
        {"ycbcr-raw.tif", 3, 8, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, "YCbCr"},
    };
    std::vector<Refusal> cases;
    // Each file is written to the same scratch path and read back at once, before the next one
    // replaces it. ExpectRefused later writes the bytes again under the case's own name.
    for (const Odd& o : odd) {
        WriteOddTiff(P("odd"), 40, 30, o.samples, o.bits, o.photometric, o.planar, o.sampleFormat);
        cases.push_back({o.name, e2e::ReadFile(P("odd")), o.says});
    }
    // Damaged copies of a good file.
    Picture src = MakePicture(120, 300, 3, 4);
    e2e::WritePng(P("good.png"), 120, 300, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    // Without compression the samples alone take 120 * 300 * 3 = 108000 bytes, so half the file is
    // still far more than the header.
    ASSERT_EQ(e2e::Run({"run", P("good.png"), "-o", P("good.tif"), "--compression", "none"}).status, 0);
    ASSERT_EQ(e2e::Run({"run", P("good.png"), "-o", P("tiled.tif"), "--tile-size", "64"}).status, 0);
    const std::string good = e2e::ReadFile(P("good.tif")), tiled = e2e::ReadFile(P("tiled.tif"));
    std::string badOffset = good;  // the first directory's offset far past the end
    // Bytes 4 to 7 of a classic TIFF header hold that offset. Four bytes replace four, so
    // everything after them keeps its place.
    badOffset.replace(4, 4, std::string("\xF0\xFF\xFF\x0F", 4));
    // The directory is written last: a file cut in half keeps the header,
    // whose offset then points past the end.
    cases.push_back({"truncated.tif", good.substr(0, good.size() / 2), "corrupt or truncated TIFF"});
    cases.push_back({"truncated-tiles.tif", tiled.substr(0, tiled.size() / 2), "corrupt or truncated TIFF"});
    // Eight bytes are the complete header of a classic TIFF: it is valid in itself but points to a
    // directory that is not there.
    cases.push_back({"header-only.tif", good.substr(0, 8), "corrupt or truncated TIFF"});
    cases.push_back({"bad-offset.tif", badOffset, "corrupt or truncated TIFF"});
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end.
    cases.push_back({"magic-only.tif", std::string("II*\0", 4), "corrupt or truncated TIFF"});
    ExpectRefused(m_tmp, cases);
}

// bbimg writes the directory after the strips, so garbling the middle of
// a file keeps the directory and spoils strips: the read fails at the first
// bad strip, with no partial output.
TEST_F(Formats, TiffWithGarbledStripsFailsCleanly)
{
    Picture src = MakePicture(200, 400, 3, 4);
    e2e::WritePng(P("good.png"), 200, 400, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    std::vector<Refusal> cases;
    // One file per compression, because each has its own decoder and so its own way of meeting bad
    // data.
    for (const char* compression : {"lzw", "deflate", "jpeg"}) {
        ASSERT_EQ(e2e::Run({"run", P("good.png"), "-o", P("good.tif"), "--compression", compression}).status, 0);
        std::string bytes = e2e::ReadFile(P("good.tif"));
        // Overwrites the middle third with a fixed pattern, the same on every run. In a file of
        // 9000 bytes that is 3000 up to 5999, and byte 100 would get 3700 mod 256 = 116.
        for (size_t i = bytes.size() / 3; i < bytes.size() * 2 / 3; ++i)
            bytes[i] = static_cast<char>(i * 37);
        cases.push_back({compression, bytes, "corrupt or truncated TIFF"});
    }
    // The cases were added under the bare compression names. These indexes follow the order of the
    // list in the loop above, so the two must be changed together.
    cases[0].name = "garbled-lzw.tif";
    cases[1].name = "garbled-deflate.tif";
    cases[2].name = "garbled-jpeg.tif";
    ExpectRefused(m_tmp, cases);
}

// ---------------- WebP ----------------

Picture DecodeWebp(const std::string& path, bool alpha)
{
    std::string bytes = e2e::ReadFile(path);
    Picture p;
    int w = 0, h = 0;
    // libwebp allocates the buffer and sets w and h. Rows are packed without padding, which is why
    // w * h * channels bytes can be copied in one go below.
    uint8_t* data = alpha ? WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h)
                          : WebPDecodeRGB(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    // Without data there is nothing to free. The caller gets an empty picture, and the failure is
    // already recorded.
    if (!data) {
        ADD_FAILURE() << "libwebp cannot decode " << path;
        return p;
    }
    p.width = w;
    p.height = h;
    p.channels = alpha ? 4 : 3;
    p.pixels.assign(data, data + static_cast<size_t>(w) * h * p.channels);
    // The pixels were copied above, so the buffer can go back to libwebp, whose own function must
    // release it.
    WebPFree(data);
    return p;
}

// Encodes lossily with libwebp directly, as the reference for bbimg's lossy output. The picture
// must have 3 or 4 channels: whatever is not 4 is taken as RGB with 3 bytes a pixel.
void EncodeWebp(const std::string& path, const Picture& p, float quality)
{
    uint8_t* out = nullptr;
    const int w = p.width, h = p.height;
    size_t size = p.channels == 4 ? WebPEncodeRGBA(p.pixels.data(), w, h, w * 4, quality, &out)
                                  : WebPEncodeRGB(p.pixels.data(), w, h, w * 3, quality, &out);
    // libwebp reports a failed encoding as size 0. The assertion returns from this helper only,
    // leaving no file at the path.
    ASSERT_GT(size, 0u);
    e2e::WriteFile(path, std::string(reinterpret_cast<char*>(out), size));
    WebPFree(out);
}

// For each channel count, bbimg and libwebp take turns as writer and reader. Lossless files are
// compared with the source, lossy ones with what libwebp makes of the same input.
TEST_F(Formats, WebpRoundTripsThroughLibwebp)
{
    for (unsigned channels : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(channels);
        const std::string src = Source(m_tmp, channels, "");
        const Picture rgba = ToRgba(e2e::ReadPng(src));
        const bool alpha = channels == 2 || channels == 4;
        // Lossless: libwebp decodes the picture exactly, alpha and all.
        const std::string lossless = P("lossless" + std::to_string(channels) + ".webp");
        e2e::Result r = e2e::Run({"run", src, "-o", lossless, "--lossless"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Decoded as RGBA even for pictures without alpha: libwebp then fills in 255, and so does
        // ToRgba.
        EXPECT_EQ(e2e::FirstDifference(ToRgba(DecodeWebp(lossless, true)), rgba), "");
        // ... and bbimg reads it back as RGB, or RGBA with alpha.
        r = e2e::Run({"run", lossless, "-o", P("back.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        Picture back = e2e::ReadPng(P("back.png"));
        // WebP has no grey form, so a grey source comes back with 3 channels and a grey-alpha one
        // with 4.
        EXPECT_EQ(back.channels, alpha ? 4u : 3u);
        EXPECT_EQ(e2e::FirstDifference(ToRgba(back), rgba), "");

        // Lossy: what libwebp's own encoder makes of the picture at that quality.
        const std::string lossy = P("lossy" + std::to_string(channels) + ".webp");
        r = e2e::Run({"run", src, "-o", lossy, "--quality", "80"});
        ASSERT_EQ(r.status, 0) << r.err;
        Picture colours = DecodeWebp(lossy, alpha);
        Picture input = ToRgba(e2e::ReadPng(src));
        // Drops every fourth sample so that EncodeWebp takes its RGB branch, matching a file
        // without alpha.
        if (!alpha) {
            Picture rgb;
            rgb.width = input.width;
            rgb.height = input.height;
            rgb.channels = 3;
            for (size_t i = 0; i < input.pixels.size(); i += 4)
                rgb.pixels.insert(rgb.pixels.end(), input.pixels.begin() + i, input.pixels.begin() + i + 3);
            input = rgb;
        }
        // The quality must equal the one given to bbimg above, or the two lossy results would
        // differ.
        EncodeWebp(P("direct.webp"), input, 80);
        // Compares decoded pixels and not file bytes, so the two files may differ in how they are
        // packed.
        EXPECT_EQ(e2e::FirstDifference(colours, DecodeWebp(P("direct.webp"), alpha)), "");
        // bbimg's reading of a libwebp file is libwebp's decoding.
        r = e2e::Run({"run", P("direct.webp"), "-o", P("direct.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::FirstDifference(e2e::ReadPng(P("direct.png")), DecodeWebp(P("direct.webp"), alpha)), "");
    }
    // Taller than one band and wider than one piece of the file: every band is filled.
    Picture big = MakePicture(700, 1000, 3, 11);
    e2e::WritePng(P("big.png"), 700, 1000, PNG_COLOR_TYPE_RGB, 8, big.pixels);
    for (const char* mode : {"--lossless", "--quality"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {"run", P("big.png"), "-o", P("big.webp"), mode};
        // "--quality" needs a value after it, while "--lossless" stands alone.
        if (std::string(mode) == "--quality")
            args.push_back("90");
        ASSERT_EQ(e2e::Run(args).status, 0);
        // The same file is read with each storage option, and both results must match libwebp's
        // decoding. The source is no reference here, since one of the two modes is lossy.
        for (const char* storage : {"--memory", "--store"}) {
            ASSERT_EQ(e2e::Run({"run", P("big.webp"), "-o", P("big-back.png"), storage}).status, 0);
            EXPECT_EQ(e2e::FirstDifference(e2e::ReadPng(P("big-back.png")), DecodeWebp(P("big.webp"), false)), "");
        }
    }
}

// Covers cut files, files damaged at many places and a picture too large for the format. The first
// and the last must be refused; damage in the middle may also go unnoticed by the decoder.
TEST_F(Formats, WebpItCannotReadOrWriteIsRefusedWithOneLine)
{
    Picture src = MakePicture(120, 300, 4, 4);
    e2e::WritePng(P("good.png"), 120, 300, PNG_COLOR_TYPE_RGB_ALPHA, 8, src.pixels);
    ASSERT_EQ(e2e::Run({"run", P("good.png"), "-o", P("lossy.webp")}).status, 0);
    ASSERT_EQ(e2e::Run({"run", P("good.png"), "-o", P("lossless.webp"), "--lossless"}).status, 0);
    const std::string lossy = e2e::ReadFile(P("lossy.webp")), lossless = e2e::ReadFile(P("lossless.webp"));
    // The 20 bytes of the header-only case are the 12-byte RIFF header and one 8-byte chunk
    // header, with no image data after them. The RIFF-only case gives its length because its text
    // contains zero bytes.
    ExpectRefused(m_tmp, {
                             {"truncated-lossy.webp", lossy.substr(0, lossy.size() / 2), "corrupt or truncated WebP"},
                             {"truncated-lossless.webp", lossless.substr(0, lossless.size() / 2),
                              "corrupt or truncated WebP"},
                             {"header-only.webp", lossless.substr(0, 20), "corrupt or truncated WebP"},
                             {"riff-only.webp", std::string("RIFF\x04\0\0\0WEBP", 12), "corrupt or truncated WebP"},
                         });
    // Damage anywhere in a file: refused or read, never a crash.
    for (size_t at = 12; at < lossless.size(); at += lossless.size() / 17) {
        std::string damaged = lossless;
        // XOR with a non-zero value changes every byte it touches, whatever was there. The bound
        // stops the last group at the end of the file.
        for (size_t i = at; i < std::min(damaged.size(), at + 8); ++i)
            damaged[i] = static_cast<char>(damaged[i] ^ 0xA5);
        e2e::WriteFile(P("damaged.webp"), damaged);
        e2e::Result r = e2e::Run({"run", P("damaged.webp"), "-o", P("damaged.png")});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "at " << at << ": " << r.status << " " << r.err;
        // An output file must exist exactly when the run succeeds, so a refusal cannot leave a
        // partial picture behind.
        EXPECT_EQ(r.status == 0, e2e::Exists(P("damaged.png"))) << "at " << at;
        // Clears the result for the next place; otherwise a file from an earlier success would be
        // taken for output of a failed run.
        std::remove(P("damaged.png").c_str());
    }
    // WebP's limit of 16383 pixels a side.
    Picture wide = MakePicture(16384, 1, 1, 1);
    // One pixel over the limit in width only, with a height of 1 that keeps the picture small.
    e2e::WritePng(P("wide.png"), 16384, 1, PNG_COLOR_TYPE_GRAY, 8, wide.pixels);
    e2e::Result r = e2e::Run({"run", P("wide.png"), "-o", P("wide.webp")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("WebP holds at most 16383x16383 pixels; this image is 16384x1"), std::string::npos) << r.err;
    EXPECT_FALSE(e2e::Exists(P("wide.webp")));
    // Checks the folder once more, now after the damaged files and the refused write.
    EXPECT_TRUE(e2e::Leftovers(m_tmp).empty());
}

}  // namespace
