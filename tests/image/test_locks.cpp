// Row locks and the grey and colour views.
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "image/image_internal.h"
#include "testsupport.h"

namespace {

class LockTest : public bbTest::TempFolderTest {};

// Writes `bytes` as the single row of `image`.
void PutRow(BitmapBuffer& image, unsigned y, const std::vector<uint8_t>& bytes)
{
    unsigned char* row = image.Lock(y, 1);
    // ASSERT_NE returns from this helper only, so the calling test runs on after a failed lock.
    // The image's rows must be at least as long as the bytes given.
    ASSERT_NE(row, nullptr);
    std::memcpy(row, bytes.data(), bytes.size());
    image.Unlock(row);
}

// Copies the grey view of row 0, one byte per pixel whatever the format, so that the view can be
// given back before the comparison. Use it only with images that have a grey view.
std::vector<uint8_t> Gray1(const BitmapBuffer& image)
{
    const unsigned char* v = image.LockGray(0, 1);
    std::vector<uint8_t> out(v, v + image.Width());
    image.Unlock(v);
    return out;
}

std::vector<uint8_t> Rgb1(const BitmapBuffer& image)
{
    const unsigned char* v = image.LockRGB(0, 1);
    std::vector<uint8_t> out(v, v + 3 * image.Width());
    image.Unlock(v);
    return out;
}

// Plain statement of the view rules, for random comparisons.
unsigned Y(unsigned r, unsigned g, unsigned b) { return (77 * r + 150 * g + 29 * b + 128) / 256; }
// Blends over white with a division by 256, not 255, so full values lose one: c = 255, a = 255
// gives 65025 / 256 = 254, and a = 0 also gives 254 for any c. For c = 100, a = 128 it is (12800 +
// 32385) / 256 = 176.
unsigned OverWhite(unsigned c, unsigned a) { return (c * a + (255 - a) * 255) / 256; }

}  // namespace

TEST_F(LockTest, ExactGreyAndColourOfEveryFormat)
{
    // Matters to the RGB256 row only: index 7 gives 10, 20, 30 with grey 4768 / 256 = 18, index 0
    // gives red with grey 19763 / 256 = 77.
    kro_palette palette{};
    palette.colors[0][0] = 255;                                                  // red
    palette.colors[7][0] = 10, palette.colors[7][1] = 20, palette.colors[7][2] = 30;
    struct Case {
        ImageFormat format;
        unsigned width;
        std::vector<uint8_t> row;
        std::vector<uint8_t> grey;
        std::vector<uint8_t> rgb;
    } cases[] = {
        {RGB, 5, {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128},
         {255, 77, 149, 29, 128},
         {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128}},
        {Gray, 3, {0, 100, 255}, {0, 100, 255}, {0, 0, 0, 100, 100, 100, 255, 255, 255}},
        // Only the highest and the lowest bit set: pixels 0 and 7 white.
        {BW, 10, {0x81, 0x40}, {255, 0, 0, 0, 0, 0, 0, 255, 0, 255},
         {255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}},
        {RGB256, 2, {7, 0}, {uint8_t(Y(10, 20, 30)), 77}, {10, 20, 30, 255, 0, 0}},
        {RGBA, 4, {255, 255, 255, 255, 9, 99, 199, 0, 0, 0, 0, 255, 200, 100, 50, 128},
         {254, 254, 0, uint8_t(OverWhite(Y(200, 100, 50), 128))},
         {254, 254, 254, 254, 254, 254, 0, 0, 0, uint8_t(OverWhite(200, 128)), uint8_t(OverWhite(100, 128)),
          uint8_t(OverWhite(50, 128))}},
        {GrayAlpha, 2, {100, 128, 0, 255}, {176, 0}, {176, 176, 176, 0, 0, 0}},
    };
    for (bool inMemory : {true, false}) {
        for (const Case& c : cases) {
            BitmapBuffer image(c.width, 1, unsigned(c.row.size()), c.format, 72, 0, &palette, inMemory);
            PutRow(image, 0, c.row);
            EXPECT_EQ(Gray1(image), c.grey) << "format " << c.format << " inMemory " << inMemory;
            EXPECT_EQ(Rgb1(image), c.rgb) << "format " << c.format << " inMemory " << inMemory;
        }
    }
}

TEST_F(LockTest, RandomRowsMatchThePlainRules)
{
    const unsigned w = 87, h = 5;
    // Sized for the 4 bytes of RGBA; RGB and GrayAlpha take a shorter prefix of the same bytes.
    auto bytes = bbTest::RandomBytes(w * 4 * h, 99);
    for (ImageFormat f : {RGB, RGBA, GrayAlpha}) {
        const unsigned bpp = unsigned(BitsPerPixel(f) / 8);
        BitmapBuffer image(w, h, w * bpp, f, 72, 0, nullptr, false);
        unsigned char* rows = image.Lock(0, h);
        std::memcpy(rows, bytes.data(), w * bpp * h);
        image.Unlock(rows);
        const unsigned char* g = image.LockGray(0, h);
        const unsigned char* c = image.LockRGB(0, h);
        for (unsigned i = 0; i < w * h; ++i) {
            // Source rows and both views are packed, so one running index serves: i * bpp in the
            // source, i in the grey view, 3 * i in the colour view.
            const uint8_t* p = bytes.data() + i * bpp;
            unsigned grey, r, gg, b;
            if (f == RGB) {
                grey = Y(p[0], p[1], p[2]), r = p[0], gg = p[1], b = p[2];
            } else if (f == RGBA) {
                // Grey is taken first and blended second, and the order shows because both steps
                // drop fractions: opaque green gives 149 and then 148, while blending the channels
                // first would give 149.
                grey = OverWhite(Y(p[0], p[1], p[2]), p[3]);
                r = OverWhite(p[0], p[3]), gg = OverWhite(p[1], p[3]), b = OverWhite(p[2], p[3]);
            } else {
                grey = r = gg = b = OverWhite(p[0], p[1]);
            }
            ASSERT_EQ(g[i], grey) << "format " << f << " pixel " << i % w << "," << i / w;
            ASSERT_EQ(c[3 * i], r) << "format " << f << " pixel " << i % w << "," << i / w;
            ASSERT_EQ(c[3 * i + 1], gg);
            ASSERT_EQ(c[3 * i + 2], b);
        }
        image.Unlock(g);
        image.Unlock(c);
    }
}

TEST_F(LockTest, NeverWrittenRowsAndRowsPastTheBottom)
{
    for (bool inMemory : {true, false}) {
        BitmapBuffer image(4, 300, 4, Gray, 72, 0, nullptr, inMemory);
        PutRow(image, 295, {1, 2, 3, 4});
        // The const reference selects the read-only Lock, which may run past the bottom; the
        // writable one may not.
        const BitmapBuffer& view = image;
        const unsigned char* rows = view.Lock(290, 20);
        ASSERT_NE(rows, nullptr);
        for (unsigned r = 0; r < 20; ++r)
            for (unsigned i = 0; i < 4; ++i) {
                // r counts from row 290: r = 5 is the written row 295, and from r = 10 on, rows
                // 300 to 309 are below the image and read 0 in both modes, even where blank rows
                // read 0xFF.
                uint8_t want = r >= 10 ? 0 : (r == 5 ? uint8_t(i + 1) : (inMemory ? 0 : 0xFF));
                ASSERT_EQ(rows[r * 4 + i], want) << "inMemory " << inMemory << " row " << 290 + r;
            }
        view.Unlock(rows);
        // Outside the caller's rules: refused, nothing touched.
        EXPECT_EQ(view.Lock(300, 1), nullptr);
        EXPECT_EQ(image.Lock(299u, 2u), nullptr);
        // Row 299 exists but 300 does not, and unlike the read-only Lock the views refuse a range
        // that is only partly inside.
        EXPECT_EQ(view.LockGray(299, 2), nullptr);
        // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a check on the sum alone would let this range
        // through.
        EXPECT_EQ(view.LockRGB(0xFFFFFFFFu, 2), nullptr);
    }
}

TEST_F(LockTest, UnlockTwiceAndOverlappingLocks)
{
    BitmapBuffer image(8, 20, 8, Gray, 72, 0, nullptr, false);
    // Each lock returns a block of its own, which is why a and b can hold different bytes for the
    // same rows until Unlock writes them back.
    unsigned char* a = image.Lock(0, 10);
    unsigned char* b = image.Lock(0, 10);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::memset(a, 1, 80);
    std::memset(b, 2, 80);
    // While both parts exist the image keeps its old content.
    EXPECT_EQ(Gray1(image)[0], 255);
    image.Unlock(b);
    image.Unlock(a);  // unlocked last: its bytes win
    EXPECT_EQ(Gray1(image), std::vector<uint8_t>(8, 1));
    EXPECT_EQ(bbImage::Core(image)->PartCount(), 0u);

    unsigned char* c = image.Lock(0, 1);
    image.Unlock(c);
    bbTest::StderrCapture err;
    unsigned char stranger[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // This pointer never came from Lock: Unlock must report it and leave row 0 with the ones
    // written through a.
    image.Unlock(stranger);
    EXPECT_EQ(err.Text(), "Error:##err_unlock_part_never_locked##\n");
    EXPECT_EQ(Gray1(image), std::vector<uint8_t>(8, 1));
}

TEST_F(LockTest, FormatsWithoutLayoutHaveNoViews)
{
    BitmapBuffer image(4, 2, 12, Raw24, 72, 0, nullptr, true);
    bbTest::StderrCapture err;
    EXPECT_EQ(image.LockGray(0, 1), nullptr);
    EXPECT_EQ(image.LockRGB(0, 1), nullptr);
    EXPECT_EQ(err.Text(), "Error:##err_unsupported_image_format##\nError:##err_unsupported_image_format##\n");
    const BitmapBuffer& view = image;
    const unsigned char* plain = view.Lock(0, 2);
    EXPECT_NE(plain, nullptr);
    view.Unlock(plain);
}

TEST_F(LockTest, AllocationFailuresGiveNullAndTheirReport)
{
    BitmapBuffer image(16, 8, 16, Gray, 72, 0, nullptr, true);
    const BitmapBuffer& view = image;
    bbTest::StderrCapture err;
    // The first argument is how many allocations still succeed, the second how many then fail: (0,
    // 1) fails the very next one, (1, 1) lets one through first.
    bbPlatform::FailAllocations(0, 1);
    EXPECT_EQ(image.Lock(0u, 4u), nullptr);
    bbPlatform::FailAllocations(0, 1);
    EXPECT_EQ(view.Lock(0, 4), nullptr);
    bbPlatform::FailAllocations(0, 1);  // the view's scratch block: no report
    EXPECT_EQ(view.LockGray(0, 4), nullptr);
    bbPlatform::FailAllocations(1, 1);  // the view's result block
    EXPECT_EQ(view.LockRGB(0, 4), nullptr);
    // Four calls failed but three lines appear, because LockGray's scratch block fails silently.
    EXPECT_EQ(err.Text(), "Error:##err_no_memory##\nError:##err_no_memory##\nError:##err_no_memory##\n");

    // An image whose pixel block could not be had refuses every row operation.
    bbTest::StderrCapture err2;
    bbPlatform::FailAllocations(0, 1);
    BitmapBuffer empty(16, 8, 16, Gray, 72, 0, nullptr, true);
    EXPECT_EQ(err2.Text(), "Error:##err_no_memory##\n");
    // The constructor reports the failure but still yields an object, one without pixels, so each
    // way of locking has to return null for it.
    EXPECT_EQ(empty.Lock(0u, 1u), nullptr);
    EXPECT_EQ(static_cast<const BitmapBuffer&>(empty).Lock(0, 1), nullptr);
    EXPECT_EQ(empty.LockGray(0, 1), nullptr);
    // A failed growth keeps the old block and height.
    BitmapBuffer grow(16, 8, 16, Gray, 72, 0, nullptr, true);
    // Row 7 is the last, so finding 42 in its last byte after the failed growth shows that the old
    // content is kept to its end.
    PutRow(grow, 7, std::vector<uint8_t>(16, 42));
    bbTest::StderrCapture err3;
    bbPlatform::FailAllocations(0, 1);
    grow.IncreaseInBottom(8);
    EXPECT_EQ(err3.Text(), "Error:##err_no_memory##\n");
    EXPECT_EQ(grow.Height(), 8u);
    const unsigned char* last = static_cast<const BitmapBuffer&>(grow).Lock(7, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last[15], 42);
    grow.Unlock(last);
}

TEST_F(LockTest, ThreadsLockingDifferentRowsOfOneStoreImage)
{
    const unsigned w = 100, h = 1000, threads = 8;
    BitmapBuffer image(w, h, w, Gray, 72, 0, nullptr, false);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        pool.emplace_back([&image, t] {
            // Interleaved rows, so every thread keeps switching bands.
            for (unsigned y = t; y < h; y += threads) {
                unsigned char* row = bbImage::LockRows(image, y, 1);
                ASSERT_NE(row, nullptr);
                for (unsigned x = 0; x < w; ++x)
                    row[x] = uint8_t(y * 3 + x);
                bbImage::UnlockRows(image, row);
                const unsigned char* back = bbImage::LockRowsConst(image, y, 1);
                ASSERT_NE(back, nullptr);
                ASSERT_EQ(back[w - 1], uint8_t(y * 3 + w - 1));
                // A block from LockRowsConst belongs to the caller and is released with
                // GlobalFree, not with UnlockRows.
                bbPlatform::GlobalFree(const_cast<unsigned char*>(back));
            }
        });
    }
    for (auto& th : pool)
        th.join();
    const unsigned char* all = image.LockGray(0, h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            ASSERT_EQ(all[y * w + x], uint8_t(y * 3 + x)) << x << "," << y;
    image.Unlock(all);
}

// A new in-memory image is not filled when it is made: its rows are marked
// zero until written. Its block may be reused memory holding other bytes
// (the allocator keeps freed blocks), so every way of reading the image
// must deliver zero for the rows never written.
TEST_F(LockTest, RowsNeverWrittenReadAsZeroOnEveryPathEvenInReusedMemory)
{
    const unsigned width = 300, height = 400, bpr = 3 * width;
    const size_t bytes = size_t(bpr) * height;
    const std::vector<uint8_t> pixels = bbTest::RandomBytes(bytes, 7);
    std::vector<uint8_t> expected(bytes, 0);
    // Rows 5 and 6 start at byte 5 * 900 = 4500 and take 1800 bytes; the rest of the expected
    // image is zero.
    std::memcpy(expected.data() + 5 * bpr, pixels.data() + 5 * bpr, 2 * bpr);

    // A new image with rows 5 and 6 written, made right after blocks of its
    // size full of 0xAB were freed; rows 4 .. 7 locked for writing and given
    // back unchanged, which must keep 4 and 7 zero.
    const auto make = [&]() {
        void* freed[6];
        for (void*& block : freed) {
            block = bbPlatform::GlobalAlloc(0, bytes);
            std::memset(block, 0xAB, bytes);
        }
        // Freed only after all six are filled; freeing inside the first loop could hand the same
        // block out again and leave just one prepared.
        for (void* block : freed)
            bbPlatform::GlobalFree(block);
        auto image = std::make_unique<BitmapBuffer>(width, height, bpr, RGB, 96, 0, nullptr, true);
        for (unsigned y : {5u, 6u})
            PutRow(*image, y, std::vector<uint8_t>(pixels.begin() + y * bpr, pixels.begin() + (y + 1) * bpr));
        // The part spans two blank and two written rows, so the lock has to put zeros into it for
        // 4 and 7 and pixels for 5 and 6.
        unsigned char* part = image->Lock(4, 4);
        EXPECT_EQ(bbTest::FirstDifference(part, expected.data() + 4 * bpr, 4 * bpr), -1);
        image->Unlock(part);
        return image;
    };
    const auto rowsOf = [&](const BitmapBuffer& b, unsigned h) {
        const unsigned char* all = b.Lock(0, h);
        std::vector<uint8_t> out(all, all + size_t(h) * bpr);
        b.Unlock(all);
        return out;
    };

    EXPECT_EQ(rowsOf(*make(), height), expected) << "the image itself";
    {
        const auto image = make();
        const BitmapBuffer copy(*image);
        EXPECT_EQ(rowsOf(copy, height), expected) << "a copy";
    }
    {
        const auto image = make();
        image->IncreaseInBottom(10);
        std::vector<uint8_t> longer = expected;
        longer.resize(bytes + 10 * bpr, 0);
        EXPECT_EQ(rowsOf(*image, height + 10), longer) << "grown";
    }
    {
        const auto image = make();
        // Reading the block directly goes round the rows' zero marks, so the zeros have to be in
        // its bytes by now.
        const unsigned char* block = bbImage::DirectRows(*image);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(bbTest::FirstDifference(block, expected.data(), bytes), -1) << "the block itself";
    }
    {
        const auto image = make();
        const char* name = image->Detach();
        ASSERT_NE(name, nullptr);
        // Starts as one grey pixel, so Attach has to take over size and row length from the named
        // image before rowsOf can read 400 rows of 900 bytes.
        BitmapBuffer receiver(1, 1, 1, Gray, 1, 0, nullptr, false);
        ASSERT_TRUE(receiver.Attach(name));
        bbPlatform::FreeText(name);
        EXPECT_EQ(rowsOf(receiver, height), expected) << "handed over";
    }
}
