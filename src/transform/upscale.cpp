// CreateUpScale: checks the call, then streams the source through the
// up-scaling engine (upscale_engine.cpp) band by band into the result,
// through the row readers and writers.
#include <algorithm>
#include <cstring>
#include <new>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_upscale.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "transform/progress.h"
#include "transform/upscale_engine.h"

namespace bbTransformations {

namespace {

void Release(BitmapBuffer* image)
{
    if (image)
        bbPlatform::ReleaseImage(image);
}

}  // namespace

// Feeds the source to the engine in whole-row bands and copies out the rows each feed completes,
// so output lags input by whatever the engine still holds. The caller owns the returned image;
// every refusal or failure gives null, and a null source does so without reporting an error.
BitmapBuffer* CreateUpScale(const BitmapBuffer* source, uint32_t width, uint32_t height, progress_callback* progress,
                            bool edgeDirected, bool inMemory)
{
    if (!source)
        return nullptr;
    try {
        const ImageFormat format = source->Format();
        if (format != RGB && format != Gray) {
            ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
            return nullptr;
        }
        const uint32_t W = source->Width(), H = source->Height();
        if (W < 2 || H < 2 || width < 2 || height < 2) {
            ReportError("##err_image_too_small##", "Up-scaling needs at least 2 x 2 pixels in source and target.");
            return nullptr;
        }
        // The engine refuses these sides too, but only with -2, which would surface below as an
        // unknown error.
        if (W > bbUpscale::kMaxSide || H > bbUpscale::kMaxSide || width > bbUpscale::kMaxSide ||
            height > bbUpscale::kMaxSide) {
            ReportError("##err_image_too_large##", nullptr);
            return nullptr;
        }
        const unsigned B = format == RGB ? 3 : 1;
        const size_t inRow = size_t(W) * B;
        // A host-made source may pad its rows; it must at least hold them.
        if (source->BytesPerRow() < inRow) {
            ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
            return nullptr;
        }

        // The resolution scales with the width; the product is unsigned
        // 32-bit on purpose, the quotient taken in floating point.
        const uint32_t scaled = width * uint32_t(source->Resolution());
        // The quotient is truncated: a source 7 wide at resolution 96, scaled to width 10, gives
        // 960 / 7 = 137.14, stored as 137.
        const int resolution = int(double(scaled) / double(W));
        // Rows are requested without padding (width * B bytes), matching the engine's output, so
        // several rows can be copied at once.
        BitmapBuffer* result =
            bbImage::NewImage(width, height, width * B, format, resolution, 0, nullptr, inMemory);
        if (!result)
            return nullptr;
        if (!bbImage::HasPixels(*result)) {
            Release(result);
            return nullptr;
        }

        // A source of 300 rows is fed as 128, 128 and 44. The engine sizes its output buffer from
        // this largest feed and rejects a longer one.
        const uint32_t band = std::min<uint32_t>(H, 128);
        bbUpscale::UpScaleEngine* engine = nullptr;
        const int code = bbUpscale::CreateUpScaleEngine(int(B * 8), W, H, width, height, edgeDirected,
                                                        (long long)band * W, &engine);
        if (code != 0) {
            ReportError(code == -1 ? "##err_no_memory##" : "##err_unknown##", nullptr);
            Release(result);
            return nullptr;
        }

        // Rows with padding are packed before they are fed.
        bbPlatform::HeapBytes packed;
        const size_t bpr = source->BytesPerRow();
        // For tightly packed rows `packed` stays null, and the loop uses that to feed the reader's
        // memory directly.
        if (bpr != inRow) {
            packed = bbPlatform::AllocBytes(size_t(band) * inRow);
            if (!packed) {
                ReportError("##err_no_memory##", nullptr);
                bbUpscale::FreeUpScaleEngine(engine);
                Release(result);
                return nullptr;
            }
        }

        // The engine is one stream: one worker reads the source band by
        // band and writes the rows each feed completes.
        bool failed = false;
        {
            bbImage::SourceRows sourceRows(*source, 1);
            bbImage::ResultRows resultRows(*result, 1);
            bbImage::RowReader reader(sourceRows);
            bbImage::RowWriter writer(resultRows);
            uint32_t written = 0;
            unsigned bands = 0;
            for (uint32_t y = 0; y < H && !failed; y += band) {
                const uint32_t rows = std::min(band, H - y);
                // The following band is announced before the current one is read; the last band
                // has no successor.
                if (y + rows < H)
                    reader.Ahead(y + rows, std::min(band, H - (y + rows)));
                const unsigned char* in = reader.Rows(y, rows);
                if (!in) {
                    failed = true;
                    break;
                }
                const uint8_t* feed = in;
                if (packed) {
                    // With W = 5 in RGB, inRow is 15; if bpr is 16, row 2 moves from byte 32 to
                    // byte 30.
                    for (uint32_t i = 0; i < rows; ++i)
                        std::memcpy(packed.get() + size_t(i) * inRow, in + size_t(i) * bpr, inRow);
                    feed = packed.get();
                }
                const uint8_t* outPixels = nullptr;
                // The return value counts pixels, not rows. No output target is set, so outPixels
                // points into the engine's own buffer, which the next feed refills; the rows must
                // be copied out before then.
                const long long done = bbUpscale::FeedUpScaleEngine(engine, feed, (long long)rows * W, &outPixels);
                if (done < 0) {
                    ReportError("##err_unknown##", nullptr);
                    failed = true;
                    break;
                }
                const uint32_t outRows = uint32_t(done / width);
                // A feed may complete nothing: reducing 1000 rows to 2, with the width not
                // enlarged, yields row 0 in the first band and row 1 only in the last.
                if (outRows > 0) {
                    unsigned char* dst = writer.RowsForOverwrite(written, outRows);
                    if (!dst) {
                        failed = true;
                        break;
                    }
                    std::memcpy(dst, outPixels, size_t(outRows) * width * B);
                    if (!writer.Commit()) {
                        failed = true;
                        break;
                    }
                    written += outRows;
                }
                ++bands;
                // Progress counts rows written, not read: 300 of 800 reports 37. A false return
                // stops the loop through `failed`, and the partial result is released.
                if (progress && bands % 2 == 0) {
                    if (!bbProgress::ProgressStep(*progress, int(written * 100.0 / height)))
                        failed = true;
                }
            }
            // Finish() stands first so that it runs even after a failure; with the operands
            // swapped, || would skip it.
            failed = !resultRows.Finish() || failed;
        }
        bbUpscale::FreeUpScaleEngine(engine);
        if (failed) {
            Release(result);
            return nullptr;
        }
        return result;
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

}  // namespace bbTransformations

