// rtNearest: each result pixel is the source pixel at the integer stepping
// of its column and row, row after row on the calling thread.
#include <algorithm>
#include <cstring>

#include "bitmapbuffer/errors.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "transform/progress.h"
#include "transform/resize_internal.h"

namespace bbResize {

namespace {

template <unsigned BPP>
void NearestRow(const uint8_t* in, const uint32_t* sourceOffset, uint32_t width, uint32_t wideEnd, uint8_t* out)
{
    uint32_t x = 0;
    if (BPP == 3) {
        // Four bytes at a time where four can be read: the fourth lands on
        // the next pixel's first byte, which the next store writes again.
        for (; x < wideEnd; ++x) {
            uint32_t v;
            std::memcpy(&v, in + sourceOffset[x], 4);
            std::memcpy(out + size_t(x) * 3, &v, 4);
        }
    }
    for (; x < width; ++x) {
        const uint8_t* p = in + sourceOffset[x];
        for (unsigned c = 0; c < BPP; ++c)
            out[x * BPP + c] = p[c];
    }
}

}  // namespace

bool NearestRows(const BitmapBuffer& source, BitmapBuffer& result, progress_callback* progress)
{
    const uint32_t width = result.Width();
    const uint32_t height = result.Height();
    const unsigned bpp = result.Format() == RGB ? 3 : 1;
    if (width == 0 || height == 0)
        return true;

    // Byte offset of each result column's source pixel.
    bbPlatform::HeapBytes offsets = bbPlatform::AllocBytes(size_t(width) * sizeof(uint32_t));
    if (!offsets) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    auto* sourceOffset = reinterpret_cast<uint32_t*>(offsets.get());
    Stepper cols(source.Width(), width, 0);
    for (uint32_t x = 0; x < width; ++x, cols.Advance())
        sourceOffset[x] = cols.pos * bpp;
    // Columns whose four-byte read stays in the source row and whose
    // four-byte write stays in the result row.
    uint32_t wideEnd = width > 0 ? width - 1 : 0;
    while (wideEnd > 0 && size_t(sourceOffset[wideEnd - 1]) + 4 > size_t(source.Width()) * bpp)
        --wideEnd;

    // Enlarging repeats source rows: a result row from the same source row
    // as the one before is the same bytes, kept here.
    const size_t rowBytes = size_t(width) * bpp;
    bbPlatform::HeapBytes last = bbPlatform::AllocBytes(rowBytes);
    uint32_t lastRow = UINT32_MAX;

    // Result rows are written in runs (kRunBytes, at most kMaxRun rows);
    // a run the call stops in is not written.
    bbImage::SourceRows in(source, 1);
    bbImage::ResultRows out(result, 1);
    bbImage::RowReader reader(in);
    bbImage::RowWriter writer(out);
    const uint32_t run = RunRows(rowBytes);
    bool ok = true;
    Stepper rows(source.Height(), height, 0);
    for (uint32_t y0 = 0, n = 0; y0 < height && ok; y0 += n) {
        // Runs end where the result's band does, so they are written
        // straight into it.
        n = std::min({run, height - y0, out.RowsInBandAt(y0)});
        uint8_t* block = writer.RowsForOverwrite(y0, n);
        ok = block != nullptr;
        for (uint32_t y = y0; y < y0 + n && ok; ++y, rows.Advance()) {
            uint8_t* row = block + size_t(y - y0) * rowBytes;
            if (last && lastRow == rows.pos) {
                std::memcpy(row, last.get(), rowBytes);
            } else {
                const uint8_t* from = reader.Rows(rows.pos, 1);
                ok = from != nullptr;
                if (!ok)
                    break;
                if (bpp == 3)
                    NearestRow<3>(from, sourceOffset, width, wideEnd, row);
                else
                    NearestRow<1>(from, sourceOffset, width, wideEnd, row);
                if (last) {
                    std::memcpy(last.get(), row, rowBytes);
                    lastRow = rows.pos;
                }
            }
            if (progress)
                ok = bbProgress::ProgressStep(*progress, Percent(y, height));
        }
        ok = ok && writer.Commit();
    }
    ok = out.Finish() && ok;
    return ok;
}

}  // namespace bbResize
