// CreateCrop: the part of an image inside a rectangle, row by row, the rows
// shared among workers through the row readers and writers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <omp.h>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_geometry.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "transform/geometry_internal.h"
#include "transform/row_parts.h"

namespace bbTransformations {

namespace {

// One result row from its source row: BW bit by bit from bit `left`,
// other formats `copied` bytes from pixel `left`.
void CropRow(const unsigned char* in, size_t sourceStride, unsigned char* out, size_t stride, ImageFormat format,
             size_t left, uint32_t width, size_t copied)
{
    if (format == BW) {
        std::memset(out, 0, stride);  // spare bits of the last byte stay clear
        for (uint32_t x = 0; x < width; ++x) {
            const size_t bit = left + x;
            // Bits past a short source row read as black, never past its end.
            const bool set = (bit >> 3) < sourceStride && ((in[bit >> 3] >> (7 - (bit & 7))) & 1);
            const unsigned char mask = (unsigned char)(0x80u >> (x & 7));
            if (set)
                out[x >> 3] |= mask;
            else
                out[x >> 3] &= (unsigned char)~mask;
        }
        return;
    }
    const int bits = BitsPerPixel(format);
    const size_t pixelBytes = bits >= 8 ? size_t(bits / 8) : 1;
    std::memcpy(out, in + left * pixelBytes, copied);
}

BitmapBuffer* Crop(const BitmapBuffer* source, RECT& rect)
{
    const int64_t imageWidth = source->Width();
    const int64_t imageHeight = source->Height();
    if (rect.left < 0)
        rect.left = 0;
    if (rect.top < 0)
        rect.top = 0;
    if (int64_t(rect.right) > imageWidth)
        rect.right = int32_t(imageWidth);
    if (int64_t(rect.bottom) > imageHeight)
        rect.bottom = int32_t(imageHeight);

    // Crossed edges after clamping (the rectangle lies beside the image, or
    // was given the wrong way round) select nothing, like equal edges.
    const uint32_t width = rect.right > rect.left ? uint32_t(rect.right - rect.left) : 0;
    const uint32_t height = rect.bottom > rect.top ? uint32_t(rect.bottom - rect.top) : 0;

    // Whole pixels are copied for every format with a byte layout; BW by bits.
    const ImageFormat format = source->Format();
    const int bits = BitsPerPixel(format);
    const size_t pixelBytes = bits >= 8 ? size_t(bits / 8) : 1;
    const size_t stride = format == BW ? (size_t(width) + 7) / 8 : size_t(width) * pixelBytes;
    if (stride > 0xFFFFFFFFu) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
    BitmapBuffer* result = bbImage::NewImage(width, height, unsigned(stride), format, source->Resolution(),
                                             source->ColorCount(), &source->Palette(), false);
    if (!result)
        return nullptr;
    if (!bbImage::HasPixels(*result)) {
        ReportError("##err_no_memory##", nullptr);
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    if (width == 0 || height == 0)
        return result;

    const size_t sourceStride = source->BytesPerRow();
    const size_t left = size_t(rect.left);
    // What of each result row comes from the source: a host image whose rows
    // are shorter than its width leaves the rest of the result row as it is.
    const size_t from = left * pixelBytes;
    const size_t copied = format == BW ? stride : from < sourceStride ? std::min(stride, sourceStride - from) : 0;

    // The rows are shared among the workers in parts that each lie in one
    // band of the result, their source rows read in pieces that each lie in
    // one band of the source (row_parts.h).
    const int most = std::max(1, omp_get_max_threads());
    bbImage::SourceRows sourceRows(*source, unsigned(most));
    bbImage::ResultRows resultRows(*result, unsigned(most));
    bbRowParts::Cuts parts;
    bbRowParts::CutAtBands(resultRows, 0, height, parts);
    const int threads = int(std::min<size_t>(size_t(most), parts.size()));
    std::vector<std::unique_ptr<bbImage::RowReader>> readers;
    std::vector<std::unique_ptr<bbImage::RowWriter>> writers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back(new bbImage::RowReader(sourceRows));
        writers.emplace_back(new bbImage::RowWriter(resultRows));
    }
    const uint32_t top = uint32_t(rect.top);
    std::atomic<bool> failed{false};
#pragma omp parallel num_threads(threads)
    {
        bbImage::RowReader& reader = *readers[size_t(omp_get_thread_num())];
        bbImage::RowWriter& writer = *writers[size_t(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1)
        for (size_t p = 0; p < parts.size(); ++p) {
            if (failed)
                continue;
            const uint32_t y0 = parts[p].first, n = parts[p].second - y0;
            unsigned char* out = copied == stride ? writer.RowsForOverwrite(y0, n) : writer.Rows(y0, n);
            if (!out) {
                failed = true;
                continue;
            }
            for (uint32_t done = 0; done < n && !failed;) {
                const uint32_t m = std::min(n - done, bbRowParts::BandRowsAt(sourceRows, top + y0 + done));
                const unsigned char* in = reader.Rows(top + y0 + done, m);
                if (!in) {
                    failed = true;
                    break;
                }
                for (uint32_t i = 0; i < m; ++i)
                    CropRow(in + size_t(i) * sourceStride, sourceStride, out + size_t(done + i) * stride, stride,
                            format, left, width, copied);
                done += m;
            }
            if (!failed && !writer.Commit())
                failed = true;
        }
    }
    readers.clear();
    writers.clear();
    if (!resultRows.Finish() || failed || sourceRows.Failed()) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}

}  // namespace

BitmapBuffer* CreateCrop(const BitmapBuffer* source, RECT& rect, progress_callback* /*progress*/)
{
    if (!source)
        return nullptr;
    try {
        return Crop(source, rect);
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

}  // namespace bbTransformations
