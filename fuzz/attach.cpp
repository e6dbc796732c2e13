// Attach of a hand-over directory built from the input.
//
// Input: one mode byte; with bit 0 set the 24-byte description follows
// raw, else a description is put together from small fields (so most inputs
// pass the checks and reach the band files). Then up to eight band files:
// a name byte (band index, or 255 for a file that is not a band), a 16-bit
// length and the file's bytes.
//
// After a successful Attach every band is read through the const lock, the
// views and one writable lock; then the image is destroyed. Whatever
// happened, nothing of the store may be left in the temporary folder.
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "bitmapbuffer/BitmapBuffer.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "store/TmpFile.h"

namespace bbFuzz {

namespace {

void PutLE(uint8_t* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

const ImageFormat kFormats[] = {RGB, Gray, BW, RGB256, RGBA, GrayAlpha, ImageFormat(0), ImageFormat(4),
                                ImageFormat(7)};

unsigned RowBytes(ImageFormat f, unsigned width)
{
    unsigned bits = BitsPerPixel(f);
    return bits == 1 ? (width + 7) / 8 : width * (bits / 8);
}

// Store directories ("krot_") left in the temporary folder.
int StoresLeft()
{
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(bbPlatform::TempFolder(), ec))
        if (e.path().filename().string().rfind("krot_", 0) == 0)
            ++n;
    return n;
}

// A description may lawfully give rows of up to 16 MiB (a band must fit one
// LZ4 block) and any width, and the locks allocate what it asks for: a
// band of 128 such rows, or a grey or colour view of width bytes per pixel.
// Beyond 64 MiB those blocks are not read here, since asking for them is
// the documented behaviour (the allocation fails or succeeds, and either is
// handled), not a fault; libFuzzer would only count them as out-of-memory.
constexpr unsigned long long kLargestBlock = 64ull << 20;

void ReadEverything(BitmapBuffer& image)
{
    if ((unsigned long long)image.BytesPerRow() * BAND_ROWS > kLargestBlock ||
        (unsigned long long)image.Width() * 3 * BAND_ROWS > kLargestBlock)
        return;
    const unsigned h = image.Height();
    const unsigned limit = h < 4 * BAND_ROWS ? h : 4 * BAND_ROWS;  // a few bands are enough
    for (unsigned y = 0; y < limit; y += BAND_ROWS) {
        const unsigned n = limit - y < BAND_ROWS ? limit - y : BAND_ROWS;
        const BitmapBuffer& c = image;
        if (const unsigned char* rows = c.Lock(y, n)) {
            Touch(rows, size_t(n) * image.BytesPerRow());
            c.Unlock(rows);
        }
        if (const unsigned char* grey = c.LockGray(y, n)) {
            Touch(grey, size_t(n) * image.Width());
            c.Unlock(grey);
        }
        if (const unsigned char* rgb = c.LockRGB(y, n)) {
            Touch(rgb, size_t(n) * image.Width() * 3);
            c.Unlock(rgb);
        }
    }
    if (h > 0) {
        if (unsigned char* row = image.Lock(h - 1, 1)) {
            for (size_t i = 0; i < image.BytesPerRow(); ++i)
                row[i] = uint8_t(row[i] + 1);
            image.Unlock(row);
        }
        const BitmapBuffer& c = image;
        if (const unsigned char* rows = c.Lock(0, 1))  // forces a band switch and a save
            c.Unlock(rows);
    }
}

}  // namespace

int FuzzAttach(const uint8_t* data, size_t size)
{
    InitOnce();
    Input in(data, size);
    const uint8_t mode = in.U8();
    uint8_t description[24] = {};
    if (mode & 1) {
        in.Take(description, sizeof description);
    } else {
        const ImageFormat f = kFormats[in.U8() % (sizeof kFormats / sizeof kFormats[0])];
        const unsigned width = in.Range(0, 70);
        const unsigned height = in.Range(0, 3 * BAND_ROWS + 10);
        unsigned bpr = RowBytes(f, width);
        if (mode & 2)
            bpr = in.Range(0, 300);  // rows that do not fit the width
        PutLE(description + 0, (mode & 4) ? in.U32() : 1, 4);
        PutLE(description + 4, width, 4);
        PutLE(description + 8, height, 4);
        PutLE(description + 12, bpr, 4);
        PutLE(description + 16, BitsPerPixel(f), 2);
        PutLE(description + 18, uint32_t(f), 4);
        PutLE(description + 22, in.U16(), 2);
    }
    const std::string handover = bbPlatform::TempPath() + "kro_file_fuzz";
    RemoveTree(handover);
    if (::mkdir(handover.c_str(), 0700) != 0)
        Fail("cannot make the hand-over directory");
    const size_t descriptionBytes = (mode & 8) ? in.U8() % 25 : 24;  // sometimes truncated
    if (!(mode & 16) && !WriteFile(handover + "/definiotion", description, descriptionBytes))
        Fail("cannot write the description");
    const unsigned files = in.U8() % 9;
    for (unsigned i = 0; i < files && in.Left() > 0; ++i) {
        const uint8_t index = in.U8();
        const size_t length = in.U16();
        std::vector<uint8_t> bytes(length < in.Left() ? length : in.Left());
        in.Take(bytes.data(), bytes.size());
        const std::string name = index == 255 ? "notaband" : std::to_string(unsigned(index % 8) * BAND_ROWS);
        WriteFile(handover + "/" + name, bytes.data(), bytes.size());
    }

    const int before = StoresLeft();
    {
        BitmapBuffer image(1, 1, 3, RGB, 72, 0, nullptr, (mode & 32) != 0);
        if (image.Attach(handover.c_str()))
            ReadEverything(image);
    }
    RemoveTree(handover);  // a failed Attach may leave it (or give it back)
    if (StoresLeft() != before)
        Fail("a store directory outlived its image");
    return 0;
}

}  // namespace bbFuzz
