// bbimg's writers are bounded by the rows the image really has: an image
// whose bytes per row cannot hold its width is refused by every writer
// before a row is read, never read past its row buffers.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "host.h"
#include "imageio.h"
#include "testsupport.h"

namespace {

class Writers : public bbTest::TempFolderTest {};

TEST_F(Writers, RowsTooShortForTheWidthAreRefused)
{
    struct Case {
        unsigned width, bytesPerRow;
        ImageFormat format;
        const char* file;
        bool refused;
    } cases[] = {
        {1000, 10, RGB, "a.png", true},  {1000, 10, RGB, "a.jpg", true},  {1000, 10, RGB, "a.ppm", true},
        {1000, 10, RGB, "a.tif", true},  {1000, 10, RGB, "a.webp", true}, {17, 2, BW, "b.pbm", true},
        {16, 15, Gray, "g.png", true},   {16, 16, Gray, "g.png", false},  {17, 3, BW, "b.png", false},
        {10, 30, RGB, "c.ppm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        BitmapBuffer image(c.width, 2, c.bytesPerRow, c.format, 72, 0, nullptr, true);
        const std::string path = m_tmp + "/" + c.file;
        if (!c.refused) {
            EXPECT_NO_THROW(bbimg::WriteImage(image, path));
            EXPECT_EQ(::unlink(path.c_str()), 0);
            continue;
        }
        try {
            bbimg::WriteImage(image, path);
            ADD_FAILURE() << "written";
        } catch (const bbimg::Failure& failure) {
            EXPECT_EQ(std::string(failure.what()), path + ": rows of " + std::to_string(c.bytesPerRow) +
                                                       " bytes cannot hold " + std::to_string(c.width) +
                                                       " pixels of " + bbimg::FormatName(c.format));
        }
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
}

}  // namespace
