/*
 * Checks what a BitmapBuffer reports and delivers in both storage modes, chosen by the
 * constructor's last argument: true keeps the pixels in memory, false puts them in a store with
 * its own directory. Tests that need content write through Lock, give the rows back with Unlock
 * and read them again through Lock or LockGray. Rows never written read 0 in memory and 0xFF from
 * the store, so expected values often depend on the mode.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bitmapbuffer/bitmapbuffer.h"
#include "image/image_internal.h"
#include "testsupport.h"

using bbTest::TempFolderTest;

class ImageTest : public TempFolderTest {};

TEST_F(ImageTest, NewInMemoryReadsZeroStoreReadsFF)
{
    // The arguments run width, height, bytes per row, format, resolution, colour count, palette
    // and storage mode.
    BitmapBuffer mem(10, 3, 10, Gray, 72, 0, nullptr, true);
    BitmapBuffer store(10, 3, 10, Gray, 72, 0, nullptr, false);
    const unsigned char* a = mem.LockGray(0, 3);
    const unsigned char* b = store.LockGray(0, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(a[i], 0) << i;
        EXPECT_EQ(b[i], 255) << i;
    }
    mem.Unlock(a);
    store.Unlock(b);
}

TEST_F(ImageTest, BwPixelNineIsBitSixOfTheSecondByte)
{
    BitmapBuffer image(10, 1, 2, BW, 72, 0, nullptr, true);
    unsigned char* row = image.Lock(0, 1);
    // Pixels run from the highest bit down: pixel 9 is in byte 9 / 8 = 1 at bit 7 - 9 % 8 = 6, so
    // the mask is 0x40.
    row[1] = 0x40;
    image.Unlock(row);
    const unsigned char* grey = image.LockGray(0, 1);
    for (unsigned x = 0; x < 10; ++x)
        EXPECT_EQ(grey[x], x == 9 ? 255 : 0) << x;
    image.Unlock(grey);
}

TEST_F(ImageTest, PaletteAndColourCountOfNewImagesAndCopies)
{
    kro_palette palette{};
    palette.count = 3;
    palette.colors[2][1] = 200;
    BitmapBuffer none(4, 4, 4, RGB256, 72, 5, nullptr, true);
    EXPECT_EQ(none.Palette().count, 0);
    EXPECT_EQ(none.Palette().colors[2][1], 0);
    for (bool inMemory : {true, false}) {
        BitmapBuffer rgb(4, 4, 12, RGB, 72, 9, &palette, inMemory);
        EXPECT_EQ(rgb.Palette().count, 3);  // taken over whatever the format
        // A copy of an RGB image drops the palette and reports no colours, though the source was
        // given three entries and a count of 9; the RGB256 copy below keeps both.
        BitmapBuffer rgbCopy(rgb);
        EXPECT_EQ(rgbCopy.Palette().count, 0);
        EXPECT_EQ(rgbCopy.Palette().colors[2][1], 0);
        EXPECT_EQ(rgbCopy.ColorCount(), 0);
        EXPECT_EQ(rgbCopy.FileInfo(), rgb.FileInfo());
        EXPECT_EQ(rgb.FileInfo()->text1, "UNKNOWN");

        BitmapBuffer indexed(4, 4, 4, RGB256, 72, 9, &palette, inMemory);
        BitmapBuffer indexedCopy(&indexed);
        EXPECT_EQ(indexedCopy.Palette().count, 3);
        EXPECT_EQ(indexedCopy.Palette().colors[2][1], 200);
        EXPECT_EQ(indexedCopy.ColorCount(), 9);
    }
}

TEST_F(ImageTest, CopiesCarryEveryRowInTheSourcesMode)
{
    const unsigned w = 13, h = 300, bpr = 3 * w;
    auto bytes = bbTest::RandomBytes(bpr * h, 7);
    for (bool inMemory : {true, false}) {
        BitmapBuffer source(w, h, bpr, RGB, 150, 0, nullptr, inMemory);
        unsigned char* rows = source.Lock(0, 200);  // rows 200.. never written
        std::memcpy(rows, bytes.data(), bpr * 200);
        source.Unlock(rows);
        BitmapBuffer byRef(source);
        BitmapBuffer byPtr(&source);
        for (const BitmapBuffer* copy : {&byRef, &byPtr}) {
            EXPECT_EQ(copy->InMemory(), inMemory);
            EXPECT_EQ(copy->Resolution(), 150);
            const unsigned char* a = source.Lock(0, h);
            const unsigned char* b = copy->Lock(0, h);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(bbTest::FirstDifference(a, b, bpr * h), -1);
            // Row 250 lies past the 200 written ones, so the copy must read as blank in its
            // source's own mode.
            EXPECT_EQ(b[bpr * 250], inMemory ? 0 : 0xFF);
            source.Unlock(a);
            copy->Unlock(b);
        }
    }
}

TEST_F(ImageTest, IncreaseInBottomKeepsRowsAndAddsBlankOnes)
{
    for (bool inMemory : {true, false}) {
        BitmapBuffer image(3, 2, 3, Gray, 72, 0, nullptr, inMemory);
        unsigned char* rows = image.Lock(0, 2);
        std::memset(rows, 9, 6);
        image.Unlock(rows);
        image.IncreaseInBottom(0);
        EXPECT_EQ(image.Height(), 2u);
        image.IncreaseInBottom(130);
        EXPECT_EQ(image.Height(), 132u);
        const unsigned char* grey = image.LockGray(0, 132);
        ASSERT_NE(grey, nullptr);
        EXPECT_EQ(grey[5], 9);
        // With 3 bytes a row the old rows fill bytes 0 to 5; byte 6 starts the growth and 3 * 131
        // + 2 = 395 ends row 131, the last.
        EXPECT_EQ(grey[6], inMemory ? 0 : 255);
        EXPECT_EQ(grey[3 * 131 + 2], inMemory ? 0 : 255);
        image.Unlock(grey);
    }
}

TEST_F(ImageTest, LibraryImagesAreBuiltInPlaceAndReleased)
{
    BitmapBuffer* image = bbImage::NewImage(5u, 5u, 5u, Gray, 72, 0, nullptr, false);
    ASSERT_NE(image, nullptr);
    // Taken as a string before the release, since the image cannot be asked for its path
    // afterwards.
    const std::string dir = bbImage::Store(*image).Path();
    EXPECT_TRUE(bbPlatform::IsDirectory(dir));
    bbPlatform::ReleaseImage(image);
    EXPECT_FALSE(bbPlatform::FileExists(dir));
    EXPECT_TRUE(TempEntries().empty());
}

TEST(Formats, BitsPerPixel)
{
    // Indexed by the format's numeric value; entry 7 is 0, the same answer as for the values
    // outside 0 to 10 tried below.
    const int want[] = {32, 32, 32, 24, 24, 8, 1, 0, 8, 32, 16};
    for (int f = 0; f <= 10; ++f)
        EXPECT_EQ(BitsPerPixel(ImageFormat(f)), want[f]) << f;
    EXPECT_EQ(BitsPerPixel(ImageFormat(11)), 0);
    EXPECT_EQ(BitsPerPixel(ImageFormat(-1)), 0);
}
