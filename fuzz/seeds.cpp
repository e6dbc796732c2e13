// The seed corpus of every target, made with the library's own writers so
// the seeds are what the targets meet in real use: band files saved by the
// store, hand-overs made by Detach, pictures written by bbimg.
#include "seeds.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bitmapbuffer/bitmapbuffer.h"
#include "fuzz_support.h"
#include "image/image_internal.h"
#include "imageio.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace bbFuzz {

namespace {

using Bytes = std::vector<uint8_t>;

// Stream buffer iterators keep every byte, white space included. A file that cannot be opened
// gives an empty vector, not an error.
Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends the low n bytes of v, lowest first, the order in which Input::U16 and U32 read them.
// Put(b, 300, 2) appends 0x2C, 0x01, which reads back as 44 + 256. n must not exceed 4, the width
// of v.
void Put(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

struct Writer {
    std::string dir;
    // Numbering starts at 0 for each target, so a second run into the same root overwrites seeds
    // of the same number.
    int n = 0;
    void Add(const Bytes& b)
    {
        WriteFile(dir + "/seed_" + std::to_string(n++), b.data(), b.size());
    }
};

Writer Target(const std::string& root, const char* name)
{
    Writer w;
    w.dir = root + "/" + name;
    fs::create_directories(w.dir);
    return w;
}

// A picture with some structure (gradients, an edge), in any format.
BitmapBuffer* Picture(unsigned w, unsigned h, ImageFormat f, bool inMemory)
{
    const unsigned bits = BitsPerPixel(f);
    const unsigned bpr = bits == 1 ? (w + 7) / 8 : w * (bits / 8);
    kro_palette palette{};
    palette.count = 256;
    for (int i = 0; i < 256; ++i) {
        palette.colors[i][0] = uint8_t(i);
        palette.colors[i][1] = uint8_t(255 - i);
        palette.colors[i][2] = uint8_t(i * 7);
    }
    BitmapBuffer* image = bbImage::NewImage(w, h, bpr, f, 72, 0, &palette, inMemory);
    // The XOR with 0x80 past the middle byte makes the edge. In row 0 of a 57-byte row, byte 28 is
    // 140, while byte 29 is 145 with its top bit flipped, 17. The caller has to release the image.
    for (unsigned y = 0; y < h; ++y) {
        unsigned char* row = image->Lock(y, 1);
        for (unsigned i = 0; i < bpr; ++i)
            row[i] = uint8_t((i * 5 + y * 3) ^ (i > bpr / 2 ? 0x80 : 0));
        image->Unlock(row);
    }
    return image;
}

void BandSeeds(const std::string& root)
{
    Writer w = Target(root, "band_load");
    const std::string dir = ScratchDirectory() + "/seedband";
    for (unsigned bpr : {1u, 3u, 17u, 96u, 300u}) {
        // Made anew for each width, because the clean-up at the end of the loop removes it. A band
        // file left from the previous width would otherwise be what Load finds.
        fs::create_directories(dir);
        {
            ImageBlock block(bpr, 0, dir);
            block.Load();  // no file yet: a zero band
            // Mixes runs of 100 zeros with changing bytes in a cycle of 251, so that the saved
            // band has both kinds of content. Byte 100, the first after a run, is 1300 modulo 256,
            // or 20.
            for (size_t i = 0; i < size_t(BAND_ROWS) * bpr; ++i)
                block.Data()[i] = uint8_t(i % 251 < 100 ? 0 : i * 13);
            block.MarkDirty();
            block.Save();
            Bytes seed;
            Put(seed, bpr - 1, 2);  // the target adds 1
            // Has to be read while the block is alive, since its destructor deletes the band file.
            Bytes file = ReadAll(dir + "/0");
            seed.insert(seed.end(), file.begin(), file.end());
            w.Add(seed);
            // The same band cut short, and with a length that lies.
            Bytes cut(seed.begin(), seed.begin() + long(seed.size() / 2));
            w.Add(cut);
            Bytes lie = seed;
            // Byte 2 is the first byte of the band file, behind the two bytes of bytes-per-row.
            lie[2] ^= 0x40;
            w.Add(lie);
        }
        RemoveTree(dir);
    }
}

void AttachSeeds(const std::string& root)
{
    Writer w = Target(root, "attach");
    struct Case {
        unsigned width, height;
        ImageFormat format;
    } cases[] = {{5, 3, RGB}, {20, 130, Gray}, {17, 300, BW}, {9, 256, RGB256}, {4, 1, RGBA}, {3, 129, GrayAlpha}};
    // The heights cover one band (1, 3), exactly two (256), just over one (129, 130) and three
    // (300).
    for (const Case& c : cases) {
        BitmapBuffer* image = Picture(c.width, c.height, c.format, false);
        // The returned name is used as a directory that outlives the image released next. It must
        // stay valid until RemoveTree has used it, and only then goes to FreeText.
        const char* name = image->Detach();
        bbPlatform::ReleaseImage(image);
        if (!name)
            continue;
        Bytes seed{1};  // mode 1: the description as it stands
        // The spelling is part of the file name on disk. With another spelling, ReadAll would
        // return nothing and the resize below would turn that into 24 zero bytes without
        // complaint.
        Bytes description = ReadAll(std::string(name) + "/definiotion");
        description.resize(24);
        seed.insert(seed.end(), description.begin(), description.end());
        std::vector<std::pair<unsigned, Bytes>> bands;
        // Band files are named by their first row, and the seed stores that divided by BAND_ROWS.
        // Height 300 tries 0, 128, 256 and 384; the existence test skips names that were not
        // written.
        for (unsigned first = 0; first < c.height + BAND_ROWS; first += BAND_ROWS)
            if (fs::exists(std::string(name) + "/" + std::to_string(first)))
                bands.emplace_back(first / BAND_ROWS, ReadAll(std::string(name) + "/" + std::to_string(first)));
        seed.push_back(uint8_t(bands.size()));
        for (auto& band : bands) {
            seed.push_back(uint8_t(band.first));
            // The length field has two bytes, so a band file over 65535 bytes would be recorded
            // with only the low 16 bits of its length.
            Put(seed, uint32_t(band.second.size()), 2);
            seed.insert(seed.end(), band.second.begin(), band.second.end());
        }
        w.Add(seed);
        RemoveTree(name);
        bbPlatform::FreeText(name);
    }
    // Structured forms: a plausible description with no band files, a
    // version other than 1, a missing description.
    w.Add(Bytes{0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 72, 0, 0});
    w.Add(Bytes{4, 1, 10, 0, 0, 0, 20, 0, 0, 0, 2, 0, 0, 0, 72, 0});
    w.Add(Bytes{16, 1, 1, 0, 0, 0, 1, 0, 0, 0, 72, 0, 0});
}

void IniSeeds(const std::string& root)
{
    Writer w = Target(root, "ini");
    // Between them these vary letter case and spacing, repeat a key, quote a value, leave a
    // section unclosed or a value empty, and exceed 32 bits.
    const std::string files[] = {
        "[Debug]\nLevel=3\nFile=1\n",
        "; comment\n[ debug ]\n  level = 12abc\n[Other]\nlevel=9\n",
        "[Debug]\nLevel=-7\nLevel=4\n",
        "[Debug]\r\nLevel=\"42\"\r\n",
        "[Debug\nLevel=1\n",
        "Level=5\n[Debug]\nLevel=\n",
        "[Debug]\nLevel=99999999999999\n",
    };
    for (const std::string& f : files) {
        Bytes seed;
        seed.push_back(5);
        seed.insert(seed.end(), {'D', 'e', 'b', 'u', 'g'});
        seed.push_back(5);
        seed.insert(seed.end(), {'L', 'e', 'v', 'e', 'l'});
        // No file holds 77 as a value, so an answer of 77 can only be the default.
        Put(seed, 77, 4);
        seed.insert(seed.end(), f.begin(), f.end());
        w.Add(seed);
    }
}

void ResampleSeeds(const std::string& root)
{
    Writer w = Target(root, "resample");
    // method, depth index (0: 1 bit, 1: 8, 2: 24), width, info fields, bands.
    for (uint8_t method = 0; method < 5; ++method) {
        for (uint8_t depth = 0; depth < 3; ++depth) {
            // The fields must follow the order of reads in FuzzResample. Method 5, which the
            // target expects to be refused, gets no seed.
            Bytes seed{method, depth};
            Put(seed, 23 + depth * 8, 4);  // width 24, 32, 40
            seed.push_back(0);             // whole bytes per 1-bit row
            seed.push_back(1);             // info.sourceWidth = width
            // The other width, ignored because the byte before is 1; its four bytes must still be
            // there or every later field shifts.
            Put(seed, 0, 4);
            Put(seed, 90, 4);   // sourceHeight
            Put(seed, 37, 4);   // targetWidth
            Put(seed, 61, 4);   // targetHeight
            seed.push_back(2);  // F = 4 for the exponent methods
            seed.push_back(0);  // no Apply before Create
            seed.push_back(3);  // four bands
            for (int b = 0; b < 4; ++b) {
                seed.push_back(b == 0 ? 1 : 0);  // measure the first band
                Put(seed, 7 + b * 5, 4);
                for (int i = 0; i < 400; ++i)
                    seed.push_back(uint8_t(i * 31 + b));
            }
            seed.push_back(0);  // the closing call
            Put(seed, 0, 4);
            w.Add(seed);
        }
    }
}

void GeometrySeeds(const std::string& root)
{
    Writer w = Target(root, "geometry");
    for (uint8_t op = 0; op < 8; ++op) {
        for (uint8_t format : {0, 1, 2, 3, 4}) {
            // The format is an index into the target's kFormats, not an ImageFormat value. Odd
            // operations use the in-memory mode.
            Bytes seed{format, uint8_t(op & 1)};
            Put(seed, 13 + op, 4);       // width
            // Heights run from 40 to 250 and pass 128 from operation 3 on, so the later operations
            // work across two bands.
            Put(seed, 40 + op * 30, 4);  // height
            seed.push_back(0);           // no padding
            seed.push_back(op);
            // The target reads these four as a to d. For operation 1 they ask for a size of 4 by 5
            // (a is 3 + 1) and resize type 11 % 4 = 3.
            Put(seed, 3 + op, 4);
            Put(seed, 5, 4);
            Put(seed, 11, 4);
            Put(seed, 180, 4);
            // Bit 0 selects the rectangle near the image; bits 1 and 2 follow the operation
            // number. Operation 3 gets 3, so its angle is a / 1000, or 0.006 degrees.
            seed.push_back(1 | (op & 6));
            for (int i = 0; i < 3000; ++i)
                seed.push_back(uint8_t(i * 7 ^ i >> 3));
            w.Add(seed);
        }
    }
}

void ImageIoSeeds(const std::string& root)
{
    Writer w = Target(root, "imageio");
    const std::string dir = ScratchDirectory();
    struct Case {
        ImageFormat format;
        const char* name;
        bbimg::CodecOptions codec = {};
    } cases[] = {{RGB, "a.png"}, {Gray, "b.png"}, {BW, "c.png"}, {RGB256, "d.png"}, {RGBA, "e.png"},
                 {GrayAlpha, "f.png"}, {RGB, "g.jpg"}, {Gray, "h.jpg"}, {RGB, "i.ppm"}, {Gray, "j.pgm"},
                 {BW, "k.pbm"},
                 {RGB, "l.tif"}, {Gray, "m.tif", {bbimg::TiffCompression::None, 16, false, false}},
                 {BW, "n.tif"}, {RGB256, "o.tif", {bbimg::TiffCompression::Deflate, 0, false, false}},
                 {RGBA, "p.tif", {bbimg::TiffCompression::LZW, 16, true, false}}, {GrayAlpha, "q.tif"},
                 {RGB, "r.tif", {bbimg::TiffCompression::JPEG, 0, false, false}},
                 {RGB, "s.webp"}, {RGBA, "t.webp"}, {RGBA, "u.webp", {bbimg::TiffCompression::LZW, 0, false, true}}};
    for (const Case& c : cases) {
        // Width 19 is no multiple of 8, so a 1-bit row takes 3 bytes and leaves 5 bits of the last
        // one unused.
        BitmapBuffer* image = Picture(19, 11, c.format, true);
        const std::string path = dir + "/" + c.name;
        try {
            // The format field keeps its default; the extension in the name is all that tells,
            // say, the PNG cases from the JPEG ones.
            bbimg::WriteOptions options;
            options.codec = c.codec;
            bbimg::WriteImage(*image, path, options);
            // Braces make one byte of value 0, the control byte for automatic format detection and
            // storage mode 0. Parentheses would mean an empty vector.
            Bytes seed{0};
            Bytes file = ReadAll(path);
            seed.insert(seed.end(), file.begin(), file.end());
            w.Add(seed);
        } catch (const std::exception&) {
        }
        // Outside the try block, so that a writer that throws costs only its own seed and the file
        // and the image are still cleaned up.
        std::remove(path.c_str());
        bbPlatform::ReleaseImage(image);
    }
    // These strings are built from C literals, so a zero byte among the P5 pixels would end the
    // text early; the four used are 1 to 4.
    const std::string plain[] = {"P2\n3 2\n255\n0 128 255\n1 2 3\n", "P1\n4 1\n1 0 1 0\n",
                                 "P3\n# comment\n1 1\n65535\n65535 0 1000\n", "P5\n2 2\n255\n\x01\x02\x03\x04"};
    for (const std::string& p : plain) {
        Bytes seed{0};
        seed.insert(seed.end(), p.begin(), p.end());
        w.Add(seed);
    }
}

}  // namespace

void WriteSeeds(const std::string& root)
{
    // Must come before the first use of ScratchDirectory, which fixes its path once. Called
    // earlier, it would settle on the shared temporary folder and not on this process's own.
    InitOnce();
    BandSeeds(root);
    AttachSeeds(root);
    IniSeeds(root);
    ResampleSeeds(root);
    GeometrySeeds(root);
    ImageIoSeeds(root);
    RemoveTree(ScratchDirectory());
}

}  // namespace bbFuzz
