#include <gtest/gtest.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "testsupport.h"

using bbTest::TempFolderTest;

class ImageTest : public TempFolderTest {};

TEST_F(ImageTest, NewInMemoryReadsZeroStoreReadsFF)
{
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
