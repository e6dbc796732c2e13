// The preview JPEG: target sizes, the encoder's settings as a decoder sees
// them, the two paths, the formats without preview, the file writer.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmapbuffer/ImageResample.h"
#include "bitmapbuffer/bitmapbuffer.h"
#include "image/handover_internal.h"
#include "image/image_internal.h"
#include "jpeg_probe.h"
#include "testsupport.h"

using bbHandover::PlanPreview;
using bbHandover::PreviewPlan;

namespace {

class PreviewTest : public bbTest::TempFolderTest {
protected:
    void SetUp() override
    {
        bbTest::TempFolderTest::SetUp();
        BitmapBuffer::SetPreviewResolution(100);
        BitmapBuffer::SetMinimumPreviewSize(-1);
        BitmapBuffer::SetPreviewNeverEnlarges(false);
    }
    void TearDown() override
    {
        BitmapBuffer::SetPreviewResolution(100);
        BitmapBuffer::SetMinimumPreviewSize(-1);
        BitmapBuffer::SetPreviewNeverEnlarges(false);
        bbTest::TempFolderTest::TearDown();
    }

    // Fills every row with bytes from a smooth pattern plus a little noise,
    // so that the JPEG's pixels can be compared with the source's.
    static void Fill(BitmapBuffer& image, uint32_t seed)
    {
        const unsigned bpr = image.BytesPerRow();
        const std::vector<uint8_t> noise = bbTest::RandomBytes(size_t(bpr) * image.Height(), seed);
        for (unsigned y = 0; y < image.Height(); y += 100) {
            const unsigned n = std::min(100u, image.Height() - y);
            unsigned char* rows = image.Lock(y, n);
            ASSERT_NE(rows, nullptr);
            for (unsigned r = 0; r < n; ++r)
                for (unsigned i = 0; i < bpr; ++i)
                    rows[size_t(r) * bpr + i] =
                        uint8_t((i * 3 + (y + r) * 2) / 4 + noise[size_t(y + r) * bpr + i] % 4);
            image.Unlock(rows);
        }
    }

    std::vector<uint8_t> Encode(const BitmapBuffer& image)
    {
        unsigned char* bytes = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(bbHandover::EncodePreviewJpeg(&image, &bytes, &count), 0);
        std::vector<uint8_t> out(bytes, bytes + count);
        std::free(bytes);
        return out;
    }

    bbTest::JpegInfo PreviewOf(BitmapBuffer& image)
    {
        const std::string path = m_tmp + "/p.jpg";
        EXPECT_TRUE(image.PreviewFile(path.c_str()));
        return bbTest::ProbeJpeg(bbTest::ReadWholeFile(path));
    }
};

}  // namespace

TEST(PreviewPlanTest, TargetSizes)
{
    struct Case {
        unsigned w, h;
        int res;
        unsigned pr;
        int min;
        PreviewPlan::Kind kind;
        unsigned tw, th;
        bool never = false;  // PreviewNeverEnlarges
    } cases[] = {
        {3000, 2000, 300, 100, -1, PreviewPlan::Scaled, 1000, 666},   // 666.66... truncated
        {3000, 2000, 300, 100, 0, PreviewPlan::Scaled, 1000, 666},    // 0 is no minimum
        {3000, 2000, 300, 100, 2000, PreviewPlan::Scaled, 2000, 1332}, // longer side raised to the minimum
        {2000, 3000, 300, 100, 2000, PreviewPlan::Scaled, 1332, 2000}, // the same, upright
        {3000, 2000, 300, 100, 900, PreviewPlan::Scaled, 1000, 666},  // already above the minimum
        {3000, 2000, 300, 100, 4000, PreviewPlan::Direct, 0, 0},      // minimum above both sides
        {3000, 2000, 100, 100, 2000, PreviewPlan::Direct, 0, 0},      // resolution not above the preview's
        {3000, 2000, 72, 100, 2000, PreviewPlan::Direct, 0, 0},
        {720, 360, 72, 100, -1, PreviewPlan::Scaled, 1000, 500},      // enlarged by 100 / 72
        {3000, 2000, 300, 100, 3000, PreviewPlan::Direct, 0, 0},      // larger side equal to the minimum
        // Left to us: no scale, nothing to make, or no JPEG could hold it.
        {3000, 2000, 0, 100, -1, PreviewPlan::None, 0, 0},
        {3000, 2000, -300, 100, -1, PreviewPlan::None, 0, 0},
        {3000, 2000, -300, 100, 2000, PreviewPlan::None, 0, 0},
        {3000, 2000, 0, 100, 2000, PreviewPlan::Direct, 0, 0},
        {2, 3000, 300, 100, -1, PreviewPlan::None, 0, 0},             // width truncates to 0
        {3000, 2000, 1, 100, -1, PreviewPlan::None, 0, 0},            // 300000 wide
        {0, 0, 300, 100, 2000, PreviewPlan::Direct, 0, 0},
        {0, 0, 300, 100, -1, PreviewPlan::None, 0, 0},
        // Never enlarging: a target beyond the image on either side is the image itself.
        {720, 360, 72, 100, -1, PreviewPlan::Direct, 0, 0, true},            // 1000 x 500 would enlarge
        {720, 360, 99, 100, -1, PreviewPlan::Direct, 0, 0, true},            // 727 x 363
        {3000, 2000, 300, 100, -1, PreviewPlan::Scaled, 1000, 666, true},    // a reduction stays
        {3000, 2000, 100, 100, -1, PreviewPlan::Scaled, 3000, 2000, true},   // the same size is no enlargement
        {3000, 2000, 300, 100, 2000, PreviewPlan::Scaled, 2000, 1332, true}, // raised to the minimum, still smaller
        {3000, 2000, 1, 100, -1, PreviewPlan::Direct, 0, 0, true},           // beyond any JPEG: the image instead
        {3000, 2000, 72, 100, 2000, PreviewPlan::Direct, 0, 0, true},        // direct as before
        {3000, 2000, 0, 100, -1, PreviewPlan::None, 0, 0, true},             // still no scale at all
        {2, 3000, 300, 100, -1, PreviewPlan::None, 0, 0, true},              // still nothing to make
    };
    for (const Case& c : cases) {
        const PreviewPlan plan = PlanPreview(c.w, c.h, c.res, c.pr, c.min, c.never);
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " res " << c.res << " pr " << c.pr << " min "
                                          << c.min << " never " << c.never);
        EXPECT_EQ(plan.kind, c.kind);
        if (c.kind == PreviewPlan::Scaled) {
            EXPECT_EQ(plan.targetWidth, c.tw);
            EXPECT_EQ(plan.targetHeight, c.th);
        }
    }
}

TEST_F(PreviewTest, EncoderSettingsAsDecoded)
{
    struct Case {
        ImageFormat format;
        unsigned components;
        bool inMemory;
    } cases[] = {{RGB, 3, true}, {Gray, 1, true}, {RGB, 3, false}, {Gray, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        BitmapBuffer image(87, 1093, 87 * c.components, c.format, 300, 0, nullptr, c.inMemory);
        Fill(image, 7);
        image.SetResolution(0x10000 + 250);  // only the low 16 bits are a density
        const bbTest::JpegInfo info = bbTest::ProbeJpeg(Encode(image));
        ASSERT_TRUE(info.ok);
        EXPECT_EQ(info.width, 87u);
        EXPECT_EQ(info.height, 1093u);
        EXPECT_EQ(info.components, int(c.components));
        EXPECT_TRUE(info.jfif);
        EXPECT_EQ(info.densityUnit, 1);
        EXPECT_EQ(info.xDensity, 250u);
        EXPECT_EQ(info.yDensity, 250u);
        EXPECT_EQ(info.hSamp[0], 2);
        EXPECT_EQ(info.vSamp[0], 2);
        for (unsigned k = 1; k < c.components; ++k) {
            EXPECT_EQ(info.hSamp[k], 1);
            EXPECT_EQ(info.vSamp[k], 1);
            EXPECT_EQ(info.quantSlot[k], 1);
        }
        EXPECT_EQ(info.quantSlot[0], 0);
        ASSERT_TRUE(info.haveTable[0]);
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(info.tables[0][i], bbHandover::kLuminanceTable[i]) << "luminance " << i;
        if (c.components == 3) {
            ASSERT_TRUE(info.haveTable[1]);
            for (int i = 0; i < 64; ++i)
                EXPECT_EQ(info.tables[1][i], bbHandover::kChrominanceTable[i]) << "chrominance " << i;
        }
        // The spot values of the two tables, as fixed for the preview.
        EXPECT_EQ(bbHandover::kLuminanceTable[5], 4u);
        EXPECT_EQ(bbHandover::kLuminanceTable[63], 10u);
        EXPECT_EQ(bbHandover::kChrominanceTable[63], 26u);
        EXPECT_EQ(bbHandover::kChrominanceTable[32], 13u);

        // Such fine tables keep the picture: red stays red, rows stay in order.
        const unsigned char* src = image.Lock(0, image.Height());
        ASSERT_NE(src, nullptr);
        const size_t n = size_t(image.BytesPerRow()) * image.Height();
        ASSERT_EQ(info.pixels.size(), n);
        double error = 0;
        for (size_t i = 0; i < n; ++i)
            error += std::abs(int(info.pixels[i]) - int(src[i]));
        image.Unlock(src);
        EXPECT_LT(error / double(n), 3.0);
    }
}

TEST_F(PreviewTest, EncoderRefusesWhatItCannotEncode)
{
    struct Case {
        unsigned w, h, bpr;
        ImageFormat format;
    } cases[] = {{10, 10, 40, RGBA}, {10, 10, 10, RGB256}, {10, 10, 20, GrayAlpha}, {0, 10, 3, RGB},
                 {10, 0, 30, RGB},   {10, 10, 0, Gray},    {10, 10, 29, RGB}};
    for (const Case& c : cases) {
        BitmapBuffer image(c.w, c.h, c.bpr, c.format, 100, 0, nullptr, true);
        unsigned char* bytes = reinterpret_cast<unsigned char*>(0x1);
        uint32_t count = 77;
        EXPECT_EQ(bbHandover::EncodePreviewJpeg(&image, &bytes, &count), -1) << c.format;
        EXPECT_EQ(bytes, reinterpret_cast<unsigned char*>(0x1));
        EXPECT_EQ(count, 77u);
    }
}

TEST_F(PreviewTest, LibjpegErrorIsReportedAndCleanedUp)
{
    // Wider than any JPEG frame: libjpeg's own error, through the exit hook.
    BitmapBuffer image(70000, 2, 70000, Gray, 100, 0, nullptr, true);
    unsigned char* bytes = nullptr;
    uint32_t count = 0;
    bbTest::StderrCapture err;
    EXPECT_EQ(bbHandover::EncodePreviewJpeg(&image, &bytes, &count), -1);
    const std::string text = err.Text();
    EXPECT_NE(text.find("Error:##err_unsupported_jpeg_file##"), std::string::npos) << text;
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(PreviewTest, RowLockFailureMidwayFreesEverything)
{
    // Noise compresses badly, so libjpeg has grown its output block before
    // the second chunk of 1000 rows cannot be locked.
    BitmapBuffer image(64, 2500, 64, Gray, 100, 0, nullptr, true);
    unsigned char* rows = image.Lock(0, 2500);
    const std::vector<uint8_t> noise = bbTest::RandomBytes(64 * 2500, 3);
    std::memcpy(rows, noise.data(), noise.size());
    image.Unlock(rows);
    unsigned char* bytes = nullptr;
    uint32_t count = 0;
    // The encoder's state, the first chunk, then the second chunk fails.
    bbPlatform::FailAllocations(2, 1);
    bbTest::StderrCapture err;
    EXPECT_EQ(bbHandover::EncodePreviewJpeg(&image, &bytes, &count), -1);
    EXPECT_NE(err.Text().find("##err_no_memory##"), std::string::npos);
    EXPECT_EQ(bytes, nullptr);
    bbPlatform::FailAllocations(0, 0);
    EXPECT_EQ(bbHandover::EncodePreviewJpeg(&image, &bytes, &count), 0);
    EXPECT_GT(count, 64u * 1000u);
    std::free(bytes);
}

TEST_F(PreviewTest, DirectPathKeepsTheImageSize)
{
    BitmapBuffer::SetMinimumPreviewSize(4000);
    struct Case {
        ImageFormat format;
        unsigned bpr;
        int components;
    } cases[] = {{RGB, 3 * 301, 3}, {Gray, 301, 1}, {BW, 38, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        BitmapBuffer image(301, 203, c.bpr, c.format, 300, 0, nullptr, false);
        Fill(image, 11);
        const bbTest::JpegInfo info = PreviewOf(image);
        ASSERT_TRUE(info.ok);
        EXPECT_EQ(info.width, 301u);
        EXPECT_EQ(info.height, 203u);
        EXPECT_EQ(info.components, c.components);  // BW is previewed as grey
        EXPECT_EQ(info.xDensity, 300u);
    }
}

TEST_F(PreviewTest, DirectPathOfBWMatchesTheGreyView)
{
    BitmapBuffer::SetMinimumPreviewSize(4000);
    BitmapBuffer image(64, 16, 8, BW, 100, 0, nullptr, true);
    unsigned char* rows = image.Lock(0, 16);
    for (unsigned y = 0; y < 16; ++y)
        std::memset(rows + y * 8, y < 8 ? 0xFF : 0x00, 8);  // white top half, black bottom half
    image.Unlock(rows);
    const bbTest::JpegInfo info = PreviewOf(image);
    ASSERT_TRUE(info.ok);
    ASSERT_EQ(info.pixels.size(), 64u * 16u);
    EXPECT_GT(info.pixels[0], 240);
    EXPECT_LT(info.pixels[64 * 15 + 63], 15);
}

TEST_F(PreviewTest, NoPreviewForFormatsWithoutOne)
{
    for (ImageFormat format : {RGB256, RGBA, GrayAlpha, ImageFormat(4)}) {
        SCOPED_TRACE(format);
        BitmapBuffer image(30, 20, 30 * 4, format, 300, 0, nullptr, false);
        const std::string path = m_tmp + "/none.jpg";
        bbTest::StderrCapture err;
        EXPECT_FALSE(image.PreviewFile(path.c_str()));
        EXPECT_EQ(err.Text(), "");  // nothing reported
        EXPECT_FALSE(bbPlatform::FileExists(path));
        EXPECT_TRUE(bbImage::Core(image)->PreviewValid());
    }
}

TEST_F(PreviewTest, PreviewIsReusedUntilThePixelsChange)
{
    BitmapBuffer::SetMinimumPreviewSize(4000);
    BitmapBuffer image(40, 30, 40, Gray, 100, 0, nullptr, true);
    Fill(image, 1);
    const std::string path = m_tmp + "/a.jpg";
    ASSERT_TRUE(image.PreviewFile(path.c_str()));
    const unsigned char* first = bbImage::Core(image)->PreviewBytes();
    const std::vector<uint8_t> a = bbTest::ReadWholeFile(path);
    ASSERT_TRUE(image.PreviewFile(path.c_str()));
    EXPECT_EQ(bbImage::Core(image)->PreviewBytes(), first);  // the same bytes, not made again
    EXPECT_EQ(bbTest::ReadWholeFile(path), a);

    unsigned char* rows = image.Lock(0, 30);
    std::memset(rows, 0, 40 * 30);
    image.Unlock(rows);
    EXPECT_FALSE(bbImage::Core(image)->PreviewValid());
    ASSERT_TRUE(image.PreviewFile(path.c_str()));
    const bbTest::JpegInfo info = bbTest::ProbeJpeg(bbTest::ReadWholeFile(path));
    ASSERT_TRUE(info.ok);
    for (uint8_t v : info.pixels)
        ASSERT_LE(v, 2);
}

TEST_F(PreviewTest, SetPreview)
{
    BitmapBuffer image(400, 300, 1200, RGB, 300, 0, nullptr, true);
    BitmapBuffer other(50, 40, 50, Gray, 72, 0, nullptr, true);
    Fill(other, 5);
    BitmapBuffer rgba(50, 40, 200, RGBA, 72, 0, nullptr, true);
    const std::string path = m_tmp + "/s.jpg";

    image.SetPreview(&other);  // unscaled, whatever the settings
    EXPECT_TRUE(bbImage::Core(image)->PreviewValid());
    ASSERT_TRUE(image.PreviewFile(path.c_str()));
    bbTest::JpegInfo info = bbTest::ProbeJpeg(bbTest::ReadWholeFile(path));
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.width, 50u);
    EXPECT_EQ(info.height, 40u);
    EXPECT_EQ(info.xDensity, 72u);

    image.SetPreview(&rgba);  // cannot be encoded: no preview, and that is final
    EXPECT_TRUE(bbImage::Core(image)->PreviewValid());
    EXPECT_FALSE(image.PreviewFile(path.c_str()));

    image.SetPreview(&other);
    image.SetPreview(nullptr);  // no image: no preview until the pixels change
    EXPECT_TRUE(bbImage::Core(image)->PreviewValid());
    EXPECT_EQ(bbImage::Core(image)->PreviewBytes(), nullptr);
    EXPECT_FALSE(image.PreviewFile(path.c_str()));

    image.SetPreview(&image);  // itself: its public lock is free, no deadlock
    ASSERT_NE(bbImage::Core(image)->PreviewBytes(), nullptr);
}

TEST_F(PreviewTest, FileThatCannotBeOpenedIsTriedTwice)
{
    BitmapBuffer::SetMinimumPreviewSize(4000);
    BitmapBuffer image(20, 20, 20, Gray, 100, 0, nullptr, true);
    const std::string path = m_tmp + "/no/such/dir/p.jpg";
    bbTest::StderrCapture err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(image.PreviewFile(path.c_str()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
    const std::string text = err.Text();
    EXPECT_NE(text.find("Error:##err_open_file## \"No such file or directory\""), std::string::npos) << text;
}

TEST_F(PreviewTest, ShortWriteIsAFailure)
{
    BitmapBuffer::SetMinimumPreviewSize(4000);
    BitmapBuffer image(20, 20, 20, Gray, 100, 0, nullptr, true);
    bbTest::StderrCapture err;
    EXPECT_FALSE(image.PreviewFile("/dev/full"));
    const std::string text = err.Text();
    EXPECT_NE(text.find("Error:##err_write_file## \"No space left on device\""), std::string::npos) << text;
}

TEST_F(PreviewTest, TraceOfPreviewFile)
{
    BitmapBuffer::SetMinimumPreviewSize(4000);
    BitmapBuffer image(20, 20, 20, Gray, 100, 0, nullptr, true);
    bbTest::LogCapture log;
    ASSERT_TRUE(image.PreviewFile((m_tmp + "/t.jpg").c_str()));
    std::vector<std::string> lines;
    for (const auto& e : log.Events())
        lines.push_back(e.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"@ BitmapBuffer::PreviewFile start", "@ BitmapBuffer::PreviewFile done"}));
}

TEST_F(PreviewTest, ScaledPathTargetSizesAndDensity)
{
    struct Case {
        ImageFormat format;
        unsigned w, h, bpr;
        int res, min;
        unsigned tw, th, density;
        int components;
        bool never = false;  // PreviewNeverEnlarges
    } cases[] = {
        {RGB, 3000, 2000, 9000, 300, -1, 1000, 666, 100, 3},
        {RGB, 3000, 2000, 9000, 300, 2000, 2000, 1332, 200, 3},
        {Gray, 720, 360, 720, 72, -1, 1000, 500, 100, 1},  // enlarged by 100 / 72
        {BW, 3000, 2000, 375, 300, -1, 1000, 666, 100, 1}, // previewed as grey
        {BW, 720, 360, 90, 72, -1, 1000, 500, 100, 1},
        // Never enlarging: the image as it is, its own density.
        {Gray, 720, 360, 720, 72, -1, 720, 360, 72, 1, true},
        {RGB, 720, 360, 2160, 72, -1, 720, 360, 72, 3, true},
        {BW, 720, 360, 90, 72, -1, 720, 360, 72, 1, true},          // as grey, unscaled
        {RGB, 3000, 2000, 9000, 300, -1, 1000, 666, 100, 3, true},  // reductions are not touched
        {RGB, 3000, 2000, 9000, 300, 2000, 2000, 1332, 200, 3, true},
        {Gray, 700, 500, 700, 100, -1, 700, 500, 100, 1, true},     // the same size: still scaled, density 100
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format << " " << c.w << "x" << c.h << " min " << c.min << " never "
                                          << c.never);
        BitmapBuffer::SetMinimumPreviewSize(c.min);
        BitmapBuffer::SetPreviewNeverEnlarges(c.never);
        EXPECT_EQ(BitmapBuffer::PreviewNeverEnlarges(), c.never);
        BitmapBuffer image(c.w, c.h, c.bpr, c.format, c.res, 0, nullptr, false);
        Fill(image, 2);
        const bbTest::JpegInfo info = PreviewOf(image);
        ASSERT_TRUE(info.ok);
        EXPECT_EQ(info.width, c.tw);
        EXPECT_EQ(info.height, c.th);
        EXPECT_EQ(info.xDensity, c.density);
        EXPECT_EQ(info.yDensity, c.density);
        EXPECT_EQ(info.components, c.components);
    }
}

TEST_F(PreviewTest, ScaledPreviewOfAConstantIsTheConstant)
{
    for (ImageFormat format : {RGB, Gray}) {
        SCOPED_TRACE(format);
        const unsigned bpp = format == RGB ? 3 : 1;
        BitmapBuffer image(900, 700, 900 * bpp, format, 300, 0, nullptr, false);
        unsigned char* rows = image.Lock(0, 700);
        for (size_t i = 0; i < size_t(900) * 700 * bpp; ++i)
            rows[i] = uint8_t(i % bpp == 0 ? 200 : i % bpp == 1 ? 100 : 30);
        image.Unlock(rows);
        const bbTest::JpegInfo info = PreviewOf(image);
        ASSERT_TRUE(info.ok);
        EXPECT_EQ(info.width, 300u);
        EXPECT_EQ(info.height, 233u);
        for (size_t i = 0; i < info.pixels.size(); ++i) {
            const int expected = i % bpp == 0 ? 200 : i % bpp == 1 ? 100 : 30;
            ASSERT_NEAR(int(info.pixels[i]), expected, 3)
                << "x " << (i / bpp) % info.width << " y " << i / bpp / info.width << " channel " << i % bpp;
        }
    }
}

TEST_F(PreviewTest, PaddedRowsGiveTheSamePreview)
{
    BitmapBuffer tight(301, 257, 903, RGB, 300, 0, nullptr, true);
    BitmapBuffer padded(301, 257, 1000, RGB, 300, 0, nullptr, true);
    Fill(tight, 4);
    const unsigned char* src = tight.Lock(0, 257);
    unsigned char* dst = padded.Lock(0, 257);
    for (unsigned y = 0; y < 257; ++y) {
        std::memcpy(dst + y * 1000, src + y * 903, 903);
        std::memset(dst + y * 1000 + 903, 0x5A, 97);
    }
    tight.Unlock(src);
    padded.Unlock(dst);
    bbImage::Core(tight)->UpdatePreview();
    bbImage::Core(padded)->UpdatePreview();
    ASSERT_NE(bbImage::Core(tight)->PreviewBytes(), nullptr);
    ASSERT_EQ(bbImage::Core(padded)->PreviewSize(), bbImage::Core(tight)->PreviewSize());
    EXPECT_EQ(std::memcmp(bbImage::Core(padded)->PreviewBytes(), bbImage::Core(tight)->PreviewBytes(),
                          bbImage::Core(tight)->PreviewSize()),
              0);
}

TEST_F(PreviewTest, UnreadableBandLeavesThePreviewStale)
{
    BitmapBuffer image(100, 300, 100, Gray, 300, 0, nullptr, false);
    Fill(image, 3);  // the last band written is held; bands 0 and 1 are in their files
    const std::string band = bbImage::Store(image).Path() + "/0";
    ASSERT_TRUE(bbPlatform::FileExists(band));
    std::filesystem::resize_file(band, 6);  // the block is cut short
    bbTest::StderrCapture err;
    EXPECT_FALSE(image.PreviewFile((m_tmp + "/x.jpg").c_str()));
    EXPECT_NE(err.Text().find("##err_read_temp_file##"), std::string::npos);
    EXPECT_FALSE(bbImage::Core(image)->PreviewValid());
    EXPECT_EQ(bbImage::Core(image)->PreviewBytes(), nullptr);
}

namespace {

// The preview as it was made before it was streamed: the resampler's bands
// placed one behind the other into a whole in-memory output image, which
// the encoder then takes; for the direct path a whole copy (the grey image
// of a BW one). The reference for the streamed preview's bytes.
std::vector<uint8_t> WholeImagePreview(const BitmapBuffer& image, const PreviewPlan& plan)
{
    std::vector<uint8_t> out;
    auto encode = [&out](const BitmapBuffer& picture) {
        unsigned char* bytes = nullptr;
        uint32_t count = 0;
        if (bbHandover::EncodePreviewJpeg(&picture, &bytes, &count) == 0)
            out.assign(bytes, bytes + count);
        std::free(bytes);
    };
    const unsigned w = image.Width(), h = image.Height();
    const bool bw = image.Format() == BW;
    if (plan.kind == PreviewPlan::Direct) {
        BitmapBuffer copy(w, h, bw ? w : image.BytesPerRow(), bw ? Gray : image.Format(), image.Resolution(), 0,
                          nullptr, true);
        const unsigned char* rows = bw ? image.LockGray(0, h) : image.Lock(0, h);
        unsigned char* to = copy.Lock(0, h);
        std::memcpy(to, rows, size_t(copy.BytesPerRow()) * h);
        copy.Unlock(to);
        image.Unlock(rows);
        encode(copy);
        return out;
    }
    const unsigned depth = image.Format() == RGB ? 24 : 8;
    tagRESAMPLEINFO info(2, w, h, plan.targetWidth, plan.targetHeight);
    CImageResample resampler;
    resampler.Create(&info);
    IMAGEtagSIZE size{};
    const unsigned long total = resampler.Apply(w, h, depth, nullptr, fsFirst, nullptr, &size);
    const unsigned long rowBytes = total / size.height;
    BitmapBuffer output(size.width, size.height, unsigned(rowBytes), bw ? Gray : image.Format(),
                        int(double(image.Resolution()) * plan.targetWidth / w), 0, nullptr, true);
    unsigned char* dst = output.Lock(0, size.height);
    const size_t tight = size_t(w) * (depth / 8), stored = bw ? w : image.BytesPerRow();
    std::vector<uint8_t> packed(tight * 128, 0);
    unsigned char* at = dst;
    for (unsigned y = 0; y < h; y += 128) {
        const unsigned n = std::min(128u, h - y);
        const unsigned char* band = bw ? image.LockGray(y, n) : image.Lock(y, n);
        for (unsigned r = 0; r < n; ++r)
            std::memcpy(packed.data() + r * tight, band + r * stored, std::min(tight, stored));
        at += resampler.Apply(w, n, depth, packed.data(), y == 0 ? fsFirst : fsMiddle, at, &size);
        image.Unlock(band);
    }
    output.Unlock(dst);
    encode(output);
    return out;
}

}  // namespace

TEST_F(PreviewTest, StreamedPreviewIsTheWholeImagePreview)
{
    struct Case {
        ImageFormat format;
        unsigned w, h, bpr;
        int res;
        unsigned pr;
        int min;
        bool never;
        bool inMemory;
        unsigned written;  // rows filled; the rest are as a new image reads them
    } cases[] = {
        {RGB, 301, 257, 903, 300, 100, -1, false, false, 257},    // reduced, a short last band
        {RGB, 640, 1400, 1920, 90, 100, -1, false, true, 1400},   // enlarged past 1000 output rows
        {Gray, 517, 1203, 517, 72, 100, -1, false, false, 1203},  // 100 / 72, bands of 177 or 178 rows
        {Gray, 333, 100, 336, 300, 100, -1, false, true, 100},    // padded rows, one band
        {RGB, 201, 129, 700, 250, 100, -1, false, false, 129},    // padded, a last band of one row
        {RGB, 200, 300, 500, 150, 100, -1, false, true, 300},     // rows shorter than the width
        {BW, 999, 700, 125, 300, 100, -1, false, false, 700},     // grey view, width not whole bytes
        {BW, 640, 480, 80, 72, 100, -1, false, true, 480},
        {RGB, 3000, 2000, 9000, 300, 100, 2000, false, false, 2000},  // the longer side raised to the minimum
        {Gray, 900, 700, 900, 300, 100, -1, false, false, 300},   // store rows never written read 0xFF
        {Gray, 900, 700, 900, 300, 100, -1, false, true, 300},    // in memory they read 0
        {RGB, 450, 300, 1350, 300, 300, -1, false, false, 300},   // scale 1: every tap on a pixel
        {RGB, 301, 203, 903, 300, 100, 4000, false, false, 203},  // direct: above the minimum
        {BW, 301, 203, 38, 300, 100, 4000, false, true, 203},     // direct, grey view
        {Gray, 720, 360, 724, 72, 100, -1, true, false, 360},     // never enlarged: direct, padded rows
        {RGB, 720, 1100, 2160, 72, 100, -1, true, true, 1100},
        {BW, 720, 360, 90, 72, 100, -1, true, false, 360},
        {RGB, 3000, 2000, 9000, 300, 100, -1, true, false, 2000}, // never enlarged, but reduced as always
    };
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format << " " << c.w << "x" << c.h << " bpr " << c.bpr << " res "
                                          << c.res << " min " << c.min << " never " << c.never << " memory "
                                          << c.inMemory);
        BitmapBuffer::SetPreviewResolution(c.pr);
        BitmapBuffer::SetMinimumPreviewSize(c.min);
        BitmapBuffer::SetPreviewNeverEnlarges(c.never);
        BitmapBuffer image(c.w, c.h, c.bpr, c.format, c.res, 0, nullptr, c.inMemory);
        // Random bytes: every pixel of every row tells.
        const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(c.bpr) * c.written, ++seed);
        for (unsigned y = 0; y < c.written; y += 128) {
            const unsigned n = std::min(128u, c.written - y);
            unsigned char* rows = image.Lock(y, n);
            ASSERT_NE(rows, nullptr);
            std::memcpy(rows, bytes.data() + size_t(y) * c.bpr, size_t(n) * c.bpr);
            image.Unlock(rows);
        }
        const PreviewPlan plan = PlanPreview(c.w, c.h, c.res, c.pr, c.min, c.never);
        ASSERT_NE(plan.kind, PreviewPlan::None);
        const std::vector<uint8_t> expected = WholeImagePreview(image, plan);
        ASSERT_FALSE(expected.empty());

        bbImage::Core(image)->UpdatePreview();
        ASSERT_TRUE(bbImage::Core(image)->PreviewValid());
        const unsigned char* made = bbImage::Core(image)->PreviewBytes();
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(bbImage::Core(image)->PreviewSize(), expected.size());
        EXPECT_EQ(bbTest::FirstDifference(made, expected.data(), expected.size()), -1);
    }
}

TEST_F(PreviewTest, UnreadableBandStopsTheStreamedPreview)
{
    // A band that cannot be read, first or after the encoder has taken
    // rows: the scaled path leaves the preview stale (tried again), the
    // direct path has no preview, as when the copy of the image could not
    // be made, and the request counts as answered.
    struct Case {
        const char* band;
        bool direct;
    } cases[] = {{"0", false}, {"256", false}, {"0", true}, {"256", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "band " << c.band << " direct " << c.direct);
        BitmapBuffer::SetPreviewNeverEnlarges(c.direct);
        BitmapBuffer image(300, 600, 300, Gray, 72, 0, nullptr, false);
        Fill(image, 3);  // the last band written is held; the others are in their files
        std::filesystem::resize_file(bbImage::Store(image).Path() + "/" + c.band, 6);
        bbTest::StderrCapture err;
        EXPECT_FALSE(image.PreviewFile((m_tmp + "/x.jpg").c_str()));
        EXPECT_NE(err.Text().find("##err_read_temp_file##"), std::string::npos);
        EXPECT_EQ(bbImage::Core(image)->PreviewValid(), c.direct);
        EXPECT_EQ(bbImage::Core(image)->PreviewBytes(), nullptr);
    }
}
