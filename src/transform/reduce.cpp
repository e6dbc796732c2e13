// CreateReduced: area averaging and Lanczos-3 by two integer passes,
// vertical (source rows into one row of Q6 values) then horizontal.
//
// Workers take blocks of result rows, each written through the worker's
// row writer. Within a block they read, through their row reader, the
// source rows its next result rows need, as many as fit a fixed budget, so
// a worker holds the filter's rows (and at most the budget more) whatever
// the image size.
// The arithmetic is integer and each result row depends only on its own
// source rows, so one thread and many give the same bytes.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_convert.h"
#include "bitmapbuffer/transform_reduce.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"
#include "transform/reduce_internal.h"

namespace {

using bbReduce::FilterTaps;
using bbTransformations::reduceType;

// Source rows a worker reads at once: about this many bytes, so they are
// still in its core's cache when the vertical pass reads them, or four
// times the filter's rows, so the rows two windows share stay few.
constexpr size_t kSourceBudget = 512u << 10;
constexpr size_t kWindowsPerFilter = 4;
// Result rows of one block: about this many bytes, and at most this many rows.
constexpr size_t kResultBudget = 1u << 20;
constexpr uint64_t kMaxBlockRows = 128;

// Bytes per pixel of the working format, or 0 when refused (reported).
unsigned Check(const BitmapBuffer& source, uint32_t width, uint32_t height)
{
    if (source.Format() != Gray && source.Format() != RGB) {
        ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
        return 0;
    }
    if (bbGeometry::ResizeTooLarge(width, height)) {
        ReportError("##err_image_too_large##", nullptr);
        return 0;
    }
    if (width != 0 && height != 0 && (source.Width() == 0 || source.Height() == 0)) {
        ReportError("##err_image_too_small##", nullptr);
        return 0;
    }
    if (!bbGeometry::RowsHoldPixels(source)) {
        ReportError("##err_unsupported_image_format##", "Only RGB and Gray images is allowed.");
        return 0;
    }
    return source.Format() == RGB ? 3 : 1;
}

// Shared by the workers: the stop flag (set and read by any worker, hence
// atomic) and the finished-row counter (touched only in its critical section).
struct Shared {
    std::atomic<bool> stop{false};
    uint32_t finished = 0;
};

void Stop(Shared& run) { run.stop.store(true); }

void RowFinished(Shared& run, progress_callback* progress, uint32_t height)
{
    if (!progress)
        return;
#pragma omp critical(reduce_progress)
    // Once the call stops no worker polls again: a later poll would find
    // the cancel consumed and report the call as going on.
    if (!run.stop.load()) {
        const uint32_t n = run.finished++;
        if (!bbProgress::ProgressStep(*progress, int(double(n) * 100.0 / double(height))))
            run.stop.store(true);
    }
}

// The source rows a worker reads at once: [lo, end), through its reader.
struct SourceWindow {
    const unsigned char* rows = nullptr;
    uint32_t lo = 0, end = 0;

    bool Cover(bbImage::RowReader& reader, uint32_t from, uint32_t to)
    {
        if (rows && from >= lo && to <= end)
            return true;
        rows = reader.Rows(from, to - from);
        lo = from;
        end = to;
        return rows != nullptr;
    }
};

template <unsigned BPP>
bool Filter(const BitmapBuffer& source, BitmapBuffer& result, const FilterTaps& columns, const FilterTaps& rowTaps,
            bool parallel, progress_callback* progress)
{
    const bbReduce::WideTaps wide = bbReduce::BuildWideTaps(columns, BPP);
    const uint32_t height = result.Height();
    const size_t resultRow = size_t(result.Width()) * BPP;
    const size_t sourceValues = size_t(source.Width()) * BPP;
    const size_t bpr = source.BytesPerRow();
    const unsigned taps = rowTaps.taps;

    // Blocks of result rows: a budget of rows, with enough blocks to share out.
    const int workers = parallel ? std::max(omp_get_max_threads(), 1) : 1;
    const uint64_t share = (uint64_t(height) + 4 * workers - 1) / (4 * workers);
    const uint32_t block = uint32_t(
        std::max<uint64_t>(1, std::min<uint64_t>({kResultBudget / resultRow, kMaxBlockRows, share})));
    const int64_t blocks = (int64_t(height) + block - 1) / block;
    // Result rows whose source rows may be locked at once: the filter's rows
    // for the first, then as many further rows as the budget allows.
    const uint64_t perRow = std::max<uint64_t>(1, uint64_t(source.Height()) / std::max<uint32_t>(height, 1));
    const size_t budget = std::max(kSourceBudget, kWindowsPerFilter * taps * bpr);
    const uint32_t step = uint32_t(std::max<uint64_t>(1, (budget / std::max<size_t>(bpr, 1)) / perRow));

    // Weight pairs for the vector pass, per result row.
    const size_t pairCount = (taps + 1) / 2;
    std::vector<int32_t> pairs(size_t(height) * pairCount);
    for (uint32_t y = 0; y < height; ++y)
        for (size_t k = 0; k < pairCount; ++k) {
            const int16_t* w = rowTaps.weight.data() + size_t(y) * taps;
            const uint16_t a = uint16_t(w[2 * k]);
            const uint16_t b = 2 * k + 1 < taps ? uint16_t(w[2 * k + 1]) : 0;
            pairs[y * pairCount + k] = int32_t(uint32_t(a) | (uint32_t(b) << 16));
        }

    bbImage::SourceRows in(source, unsigned(workers));
    bbImage::ResultRows out(result, unsigned(workers));
    Shared run;
#pragma omp parallel num_threads(workers)
    {
        bbImage::RowReader reader(in);
        bbImage::RowWriter writer(out);
        // The row of Q6 values and the slack the vector pass may read.
        bbPlatform::HeapBytes line =
            bbPlatform::AllocBytes((sourceValues + bbReduce::kRowSlack) * sizeof(int16_t), true);
        bbPlatform::HeapBytes pointers = bbPlatform::AllocBytes(std::max<size_t>(taps, 1) * sizeof(const uint8_t*));
        if (!line || !pointers) {
            ReportError("##err_no_memory##", nullptr);
            Stop(run);
        }
        auto* values = reinterpret_cast<int16_t*>(line.get());
        auto* rowPointers = reinterpret_cast<const uint8_t**>(pointers.get());
        SourceWindow window;
#pragma omp for schedule(dynamic, 1)
        for (int64_t b = 0; b < blocks; ++b) {
            if (!line || !pointers || run.stop.load())
                continue;
            const uint32_t first = uint32_t(b) * block;
            const uint32_t end = first + std::min(block, height - first);
            // A block is written in parts that end where the result's
            // bands do, so each goes straight into its band.
            for (uint32_t y0 = first, n = 0; y0 < end && !run.stop.load(); y0 += n) {
                n = std::min(end - y0, out.RowsInBandAt(y0));
                uint8_t* rows = writer.RowsForOverwrite(y0, n);
                if (!rows) {
                    Stop(run);
                    break;
                }
                uint32_t i = 0;
                for (; i < n && !run.stop.load(); ++i) {
                    const uint32_t y = y0 + i;
                    if (!window.rows || rowTaps.first[y] < window.lo || rowTaps.first[y] + taps > window.end) {
                        // The rows of result rows y .. y + step - 1 of this block.
                        // Their first rows mostly rise, but not always: a
                        // weight that rounds to 0 at the start of one row's taps
                        // moves that row's first tap on.
                        const uint32_t last = std::min(end, y + step) - 1;
                        uint32_t from = rowTaps.first[y], to = rowTaps.first[y];
                        for (uint32_t j = y + 1; j <= last; ++j) {
                            from = std::min(from, rowTaps.first[j]);
                            to = std::max(to, rowTaps.first[j]);
                        }
                        // Rows within one source band come without a copy, so
                        // a window stops at the band's end; where this row's
                        // taps cross it, the window holds the rows of every
                        // row starting before that end (about two filters'
                        // rows, copied once) and the rows after read from
                        // the next band.
                        uint32_t until = to + taps;
                        const uint32_t bandEnd = from + in.RowsInBandAt(from);
                        if (until > bandEnd && rowTaps.first[y] + taps <= bandEnd) {
                            until = bandEnd;
                        } else if (until > bandEnd) {
                            until = rowTaps.first[y] + taps;
                            for (uint32_t j = y + 1; j <= last; ++j)
                                if (rowTaps.first[j] < bandEnd)
                                    until = std::max(until, rowTaps.first[j] + taps);
                        }
                        if (!window.Cover(reader, from, until)) {
                            Stop(run);
                            break;
                        }
                    }
                    for (unsigned t = 0; t < taps; ++t)
                        rowPointers[t] = window.rows + size_t(rowTaps.first[y] + t - window.lo) * bpr;
                    bbReduce::VerticalPass(rowPointers, rowTaps.weight.data() + size_t(y) * taps,
                                           pairs.data() + size_t(y) * pairCount, taps, sourceValues, values);
                    bbReduce::HorizontalPass(values, columns, wide, BPP, rows + size_t(i) * resultRow);
                    RowFinished(run, progress, height);
                }
                // A part left unfinished is not written: the call fails.
                if (i < n || !writer.Commit()) {
                    Stop(run);
                    break;
                }
            }
        }
    }
    const bool written = out.Finish();
    return written && !run.stop.load();
}

BitmapBuffer* Reduce(const BitmapBuffer& source, uint32_t width, uint32_t height, reduceType type, bool parallel,
                     progress_callback* progress, bool inMemory)
{
    const unsigned bpp = Check(source, width, height);
    if (!bpp)
        return nullptr;
    // An empty source has no width to keep; its resolution is kept as it is.
    const int resolution = source.Width() == 0
                               ? source.Resolution()
                               : bbGeometry::TruncToInt(double(width) * double(source.Resolution()) / double(source.Width()));
    BitmapBuffer* result = bbImage::NewImage(width, height, width * bpp, source.Format(), resolution, 0,
                                             static_cast<const kro_palette*>(nullptr), inMemory);
    if (result && !bbImage::HasPixels(*result)) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    if (!result || width == 0 || height == 0)
        return result;
    const FilterTaps columns = bbReduce::BuildTaps(source.Width(), width, type);
    const FilterTaps rows = bbReduce::BuildTaps(source.Height(), height, type);
    const bool ok = bpp == 3 ? Filter<3>(source, *result, columns, rows, parallel, progress)
                             : Filter<1>(source, *result, columns, rows, parallel, progress);
    if (!ok) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}

}  // namespace

namespace bbTransformations {

BitmapBuffer* CreateReduced(const BitmapBuffer* source, uint32_t width, uint32_t height, reduceType type,
                            bool parallel, progress_callback* progress, bool inMemory)
{
    try {
        if (!source || (type != rdArea && type != rdLanczos3))
            return nullptr;
        return bbGeometry::ThroughWorkingFormat(*source, [&](const BitmapBuffer& image) {
            return Reduce(image, width, height, type, parallel, progress, inMemory);
        });
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

}  // namespace bbTransformations
