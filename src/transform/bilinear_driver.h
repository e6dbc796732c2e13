// The one driver of both bilinear methods: it shares the result's rows out
// over OpenMP workers in runs, reads the source rows each run needs, keeps
// the horizontal blends of the last two source rows and makes the progress
// step; the method gives the arithmetic and where each row samples.
//
// A method M provides:
//   Blend, Fraction        a horizontal blend's value type; a row's vertical fraction
//   Job                    one iteration of the parallel loop, rows [first, end)
//   Jobs(), Begin(j)       how many jobs; job j
//   RunLength(job, y)      result rows of the run from row y of the job
//   Position(job, y, s, f) source row and fraction of result row y, in row order
//   After(job, y)          the first source row of result row y (a prefetch hint)
//   BlendValues()          values of one horizontal blend
//   Horizontal(row, out)   the horizontal blend of one source row
//   Blend2(top, bottom, row0, row1, f, out)   a result row from two source rows
//   Blend1(top, row0, f, out)                 a result row from one (f 0 or the last row)
//   ResultSection(fn), SourceSection(fn)      fn inside the method's named critical sections
// Every result row depends only on its own source rows and fraction, so one
// thread and many give the same bytes.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "diagnostics/internal_assert.h"
#include "platform/platform.h"
#include "transform/row_runs.h"

namespace bbResize {

template <class M>
bool RunBilinear(M& m, const BitmapBuffer& source, BitmapBuffer& result, bool parallel, progress_callback* progress)
{
    using Blend = typename M::Blend;
    using Fraction = typename M::Fraction;
    const uint32_t height = result.Height();
    const uint32_t sourceHeight = source.Height();
    const size_t rowBytes = size_t(result.Width()) * (result.Format() == RGB ? 3 : 1);
    const size_t blendValues = m.BlendValues();
    const int64_t jobs = m.Jobs();
    SharedRun run;

#pragma omp parallel if (parallel)
    {
        // Horizontal blends of source rows topRow and bottomRow, kept while a
        // worker's consecutive rows share them; made at the worker's first
        // job. Each has four values of slack for the vector forms' last store.
        bbPlatform::HeapBytes blend;
        Blend* top = nullptr;
        Blend* bottom = nullptr;
        uint32_t topRow = UINT32_MAX, bottomRow = UINT32_MAX;
        // Only workers that wait for each other's copies gain from fetching
        // the next rows early.
        const bool prefetch = omp_get_num_threads() > 1;

        uint32_t s[kMaxRows];
        Fraction f[kMaxRows];
        bool two[kMaxRows];
        SourceRun in;
        // No barrier after the jobs: each worker gives back its own source
        // rows and waits only at the region's end, so a worker the system
        // has put aside holds the others up once, not twice.
#pragma omp for schedule(static) nowait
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
            typename M::Job job = m.Begin(j);
            for (uint32_t y = job.first; y < job.end;) {
                if (!blend || Stopped(run))
                    break;
                // The run's source rows and fractions, in row order.
                const uint32_t n = m.RunLength(job, y);
                BB_ASSERT(n >= 1 && n <= kMaxRows);
                for (uint32_t i = 0; i < n; ++i) {
                    m.Position(job, y + i, s[i], f[i]);
                    // With a vertical fraction of 0 the row below weighs
                    // nothing, so it need not be read.
                    two[i] = s[i] + 1 < sourceHeight && f[i] != Fraction(0);
                }
                const uint32_t after = m.After(job, y + n);
                unsigned char* out = nullptr;
                M::ResultSection([&] { out = bbImage::LockRowsForOverwrite(result, y, n); });
                bool read = out != nullptr;
                for (uint32_t i = 0; read && i < n && !Stopped(run);) {
                    uint32_t got = 0;
                    M::SourceSection([&] {
                        // The rows read last are given back in the same entry.
                        in.Unlock(source);
                        got = in.Lock(source, s + i, two + i, n - i);
                    });
                    read = got != 0;
                    if (read && prefetch)
                        PrefetchNext(source, s, two, i + got, n, after);
                    for (uint32_t k = 0; k < got && !Stopped(run); ++k) {
                        const uint32_t t = s[i + k];
                        // Moving down by one row turns the old bottom into the top.
                        if (topRow != t) {
                            if (bottomRow == t) {
                                std::swap(top, bottom);
                                std::swap(topRow, bottomRow);
                            } else {
                                m.Horizontal(in.row0[k], top);
                                topRow = t;
                            }
                        }
                        uint8_t* row = out + size_t(i + k) * rowBytes;
                        if (two[i + k]) {
                            if (bottomRow != t + 1) {
                                m.Horizontal(in.row1[k], bottom);
                                bottomRow = t + 1;
                            }
                            m.Blend2(top, bottom, in.row0[k], in.row1[k], f[i + k], row);
                        } else {
                            m.Blend1(top, in.row0[k], f[i + k], row);
                        }
                        RowFinished(run, progress, height);
                    }
                    i += got;
                }
                if (out)
                    M::ResultSection([&] { bbImage::UnlockRows(result, out); });
                if (!read)
                    SetStop(run);
                y += n;
            }
        }
        if (in.cache || in.count)
            M::SourceSection([&] { in.Release(source); });
    }
    run.error.Report();
    return !Stopped(run);
}

}  // namespace bbResize
