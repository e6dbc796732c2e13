// The one driver of both bilinear methods: it cuts the result's rows into
// jobs where their source rows go into another band of the source, shares
// the jobs out over OpenMP workers in band order, reads the source rows
// each result row needs through the worker's own row reader, keeps the
// horizontal blends of the last two source rows and makes the progress
// step; the method gives the arithmetic and where each row samples.
//
// A method M provides:
//   Blend, Fraction        a horizontal blend's value type; a row's vertical fraction
//   Job                    result rows [first, end) and where their stepping is
//   Span(first, end)       the job of rows [first, end)
//   Position(job, y, s, f) source row and fraction of result row y, in row order
//   After(job, y)          the first source row of result row y (a read-ahead hint)
//   BlendValues()          values of one horizontal blend
//   Horizontal(row, out)   the horizontal blend of one source row
//   Blend2(top, bottom, row0, row1, f, out)   a result row from two source rows
//   Blend1(top, row0, f, out)                 a result row from one (f 0 or the last row)
// Every result row depends only on its own source rows and fraction, so one
// thread and many, and any cut into jobs, give the same bytes.
//
// Each worker reads and writes through its own RowReader and RowWriter;
// no critical section surrounds the row access. A worker holds its two
// blends, one run of result rows (at most kRunBytes, or one row) and what
// its reader holds, whatever the image's size; the source holds a band per
// worker and two more (BandOrder::InOrder).
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "bitmapbuffer/errors.h"
#include "diagnostics/internal_assert.h"
#include "diagnostics/worker_error.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "transform/progress.h"
#include "transform/resize_internal.h"

namespace bbResize {

// Shared by the workers of one bilinear run: the stop flag (set and read by
// any worker, so atomic), the finished-row counter (touched only inside the
// progress critical section) and a failure the serial code reports after
// the region.
struct SharedRun {
    std::atomic<bool> stop{false};
    uint32_t finished = 0;
    bbDiag::WorkerError error;
};

inline void SetStop(SharedRun& run) { run.stop.store(true, std::memory_order_relaxed); }
inline bool Stopped(const SharedRun& run) { return run.stop.load(std::memory_order_relaxed); }

// One finished row: the progress step, one worker at a time.
inline void RowFinished(SharedRun& run, progress_callback* progress, uint32_t height)
{
    if (!progress)
        return;
#pragma omp critical(resize_progress)
    // Once the call stops no worker polls again: a later poll would find
    // the cancel consumed and report the call as going on.
    if (!Stopped(run)) {
        const uint32_t n = run.finished++;
        if (!bbProgress::ProgressStep(*progress, Percent(n, height)))
            SetStop(run);
    }
}

// Rows of one job at most, where a band's rows are not cut already: about
// a quarter of a worker's share, so workers that run take on the jobs of a
// worker the system has put aside, while each job is long enough that a
// worker's blends of the rows two jobs share are remade rarely.
inline uint32_t JobRows(uint32_t height, unsigned workers)
{
    const uint64_t jobs = 4 * uint64_t(std::max(workers, 1u));
    return uint32_t(std::max<uint64_t>(1, (uint64_t(height) + jobs - 1) / jobs));
}

// Where the jobs start, and `height` last. A job is the result rows whose
// first source row lies in one band of the source (the last of them may
// read the next band's first row too), so each band is decompressed by the
// worker whose job starts there, and the job before, which ends in it,
// comes to it when it is held already: workers taking the jobs in order
// never wait for a band another is decompressing. The rows of one band are
// cut into jobs of about `most` rows where there are twice that many (an
// enlargement, or an in-memory source, which is one band), so they spread
// over the workers.
template <class M>
std::vector<uint32_t> CutAtSourceBands(const M& m, const bbImage::SourceRows& in, uint32_t height,
                                       uint32_t sourceHeight, uint32_t most)
{
    std::vector<uint32_t> starts;
    const uint32_t bandRows = std::max(1u, in.RowsInBandAt(0));
    const auto add = [&](uint32_t first, uint32_t end) {
        const uint32_t rows = end - first, pieces = std::max(1u, rows / std::max(most, 1u));
        for (uint32_t p = 0; p < pieces; ++p)
            starts.push_back(first + uint32_t(uint64_t(rows) * p / pieces));
    };
    typename M::Job job = m.Span(0, height);
    uint32_t first = 0, band = UINT32_MAX;
    for (uint32_t y = 0; y < height; ++y) {
        uint32_t s;
        typename M::Fraction f;
        m.Position(job, y, s, f);
        const uint32_t b = std::min(s, std::max(sourceHeight, 1u) - 1) / bandRows;
        if (b != band) {
            if (y > first)
                add(first, y);
            first = y;
            band = b;
        }
    }
    if (height > first)
        add(first, height);
    starts.push_back(height);
    return starts;
}

template <class M>
bool RunBilinear(M& m, const BitmapBuffer& source, BitmapBuffer& result, bool parallel, progress_callback* progress)
{
    using Blend = typename M::Blend;
    using Fraction = typename M::Fraction;
    const uint32_t height = result.Height();
    const uint32_t sourceHeight = source.Height();
    const size_t rowBytes = size_t(result.Width()) * (result.Format() == RGB ? 3 : 1);
    const uint32_t runRows = RunRows(rowBytes);
    const size_t blendValues = m.BlendValues();
    const int workers = parallel ? std::max(omp_get_max_threads(), 1) : 1;
    bbImage::SourceRows in(source, unsigned(workers), bbImage::RowView::Stored, bbImage::BandOrder::InOrder);
    bbImage::ResultRows out(result, unsigned(workers));
    std::vector<uint32_t> starts;
    try {
        starts = CutAtSourceBands(m, in, height, sourceHeight, JobRows(height, unsigned(workers)));
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    const int64_t jobs = int64_t(starts.size()) - 1;
    const size_t sourceBytes = in.RowBytes();
    SharedRun run;

#pragma omp parallel num_threads(workers)
    {
        bbImage::RowReader reader(in);
        bbImage::RowWriter writer(out);
        // Horizontal blends of source rows topRow and bottomRow, kept while a
        // worker's consecutive rows share them; made at the worker's first
        // job. Each has four values of slack for the vector forms' last store.
        bbPlatform::HeapBytes blend;
        Blend* top = nullptr;
        Blend* bottom = nullptr;
        uint32_t topRow = UINT32_MAX, bottomRow = UINT32_MAX;

        uint32_t s[kMaxRun];
        Fraction f[kMaxRun];
        bool two[kMaxRun];
        // Jobs go to whichever worker is free, in band order; no barrier
        // after them: a worker the system has put aside holds the others
        // up once, at the region's end, not twice.
#pragma omp for schedule(dynamic, 1) nowait
        for (int64_t j = 0; j < jobs; ++j) {
            if (!blend && !Stopped(run)) {
                blend = bbPlatform::AllocBytes(2 * (blendValues + 4) * sizeof(Blend));
                if (!blend) {
                    run.error.Record("##err_no_memory##");
                    SetStop(run);
                } else {
                    top = reinterpret_cast<Blend*>(blend.get());
                    bottom = top + blendValues + 4;
                }
            }
            typename M::Job job = m.Span(starts[size_t(j)], starts[size_t(j) + 1]);
            for (uint32_t y = job.first; y < job.end;) {
                if (!blend || Stopped(run))
                    break;
                // The run's source rows and fractions, in row order. A run
                // ends where the result's band does, so its rows are
                // written straight into the band.
                const uint32_t n = std::min({runRows, job.end - y, out.RowsInBandAt(y)});
                BB_ASSERT(n >= 1 && n <= kMaxRun);
                for (uint32_t i = 0; i < n; ++i) {
                    m.Position(job, y + i, s[i], f[i]);
                    // With a vertical fraction of 0 the row below weighs
                    // nothing, so it need not be read.
                    two[i] = s[i] + 1 < sourceHeight && f[i] != Fraction(0);
                }
                // The first rows of the next run, so a store-mode source's
                // next band is read ahead while this run is computed.
                const uint32_t after = m.After(job, y + n);
                if (after < sourceHeight)
                    reader.Ahead(after, std::min(2u, sourceHeight - after));
                uint8_t* rows = writer.RowsForOverwrite(y, n);
                if (!rows) {
                    SetStop(run);
                    break;
                }
                uint32_t done = 0;
                for (; done < n && !Stopped(run); ++done) {
                    const uint32_t t = s[done];
                    const uint8_t* row0 = reader.Rows(t, two[done] ? 2 : 1);
                    if (!row0) {
                        SetStop(run);
                        break;
                    }
                    const uint8_t* row1 = two[done] ? row0 + sourceBytes : row0;
                    // The rows of the next result row, read while this one
                    // is computed (none when it reads the same rows).
                    if (done + 1 < n && (s[done + 1] != t || two[done + 1] != two[done]))
                        reader.Ahead(s[done + 1], two[done + 1] ? 2 : 1);
                    // Moving down by one row turns the old bottom into the top.
                    if (topRow != t) {
                        if (bottomRow == t) {
                            std::swap(top, bottom);
                            std::swap(topRow, bottomRow);
                        } else {
                            m.Horizontal(row0, top);
                            topRow = t;
                        }
                    }
                    uint8_t* row = rows + size_t(done) * rowBytes;
                    if (two[done]) {
                        if (bottomRow != t + 1) {
                            m.Horizontal(row1, bottom);
                            bottomRow = t + 1;
                        }
                        m.Blend2(top, bottom, row0, row1, f[done], row);
                    } else {
                        m.Blend1(top, row0, f[done], row);
                    }
                    RowFinished(run, progress, height);
                }
                // A run left unfinished is not written: the call fails.
                if (done < n || !writer.Commit()) {
                    SetStop(run);
                    break;
                }
                y += n;
            }
        }
    }
    run.error.Report();
    const bool written = out.Finish();
    return written && !Stopped(run);
}

}  // namespace bbResize
