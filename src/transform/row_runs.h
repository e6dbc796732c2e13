// Row scheduling of the bilinear methods: which result and source rows a
// worker locks at once, and what the workers of one run share.
//
// The locks of one image are taken one worker at a time (each method's
// named critical sections); these runs keep those entries few and the
// band switches of a store-mode image rare, while a worker's memory stays
// bounded whatever the image's size.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/progress.h"
#include "diagnostics/worker_error.h"
#include "image/image_internal.h"
#include "transform/progress.h"
#include "transform/resize_internal.h"

namespace bbResize {

// Workers lock their result rows and the source rows those need in runs of
// consecutive result rows, so the named critical sections around the locks
// are entered once per run rather than once per row, and a store-mode
// source is read band by band instead of switching bands at every row.
// A run's rows stay bounded (kRunBytes of result rows, at most kMaxRun
// rows), so a worker's memory does not grow with the image. The blocks are
// kept small as well: freeing larger ones lets the C heap hand their pages
// back to the system, and every later lock would fault them in again.
constexpr uint32_t kMaxRun = 32;
constexpr uint32_t kMaxRows = BAND_ROWS;  // rows of one run, any mode
constexpr size_t kRunBytes = 64 * 1024;

inline uint32_t RunRows(size_t rowBytes)
{
    const size_t n = rowBytes ? kRunBytes / rowBytes : kMaxRun;
    return uint32_t(n < 1 ? 1 : n > kMaxRun ? kMaxRun : n);
}

// The source rows of a run of result rows: for result row i, row s[i] and,
// when two[i], row s[i] + 1; the rows s[i] never decrease along a run.
// Where the rows needed lie close together (enlarging, or reducing by up to
// two) they are read as one block; otherwise each distinct pair is read on
// its own, so rows that no result row uses are not copied. The blocks held
// at once stay within kRunBytes (or one pair), so Lock may cover only the
// first rows of the run; the reads are made one after another in one
// critical section, so a store-mode source switches bands only where the
// run does.
//
// A store-mode source is read differently: the store decompresses a whole
// band for any row of it, so each worker keeps one block of source rows,
// the two whole bands from the band of the row it needs (or, where those
// would exceed kBandBlockBytes, from that row to the end of its band and
// one row more), and serves its rows from it until it needs a row past it. The workers then switch the source's band about once per
// band each instead of at nearly every read.
constexpr size_t kBandBlockBytes = 4u << 20;

struct SourceRun {
    const unsigned char* blocks[kMaxRows] = {};
    uint32_t count = 0;
    const uint8_t* row0[kMaxRows] = {};
    const uint8_t* row1[kMaxRows] = {};
    // Store-mode sources: the held block of rows [cacheLo, cacheEnd).
    const unsigned char* cache = nullptr;
    uint32_t cacheLo = 0, cacheEnd = 0;

    // Call inside the source critical section. Returns how many of the n
    // result rows the rows now held serve (at least one), or 0 when a read
    // failed; whatever was read is then released.
    uint32_t Lock(const BitmapBuffer& source, const uint32_t* s, const bool* two, uint32_t n)
    {
        if (!source.InMemory())
            return LockBand(source, s, two, n);
        const size_t bpr = source.BytesPerRow();
        const uint32_t lo = s[0];
        // The longest start of the run whose rows form one block of at most
        // kRunBytes and not much more than the pairs themselves.
        uint32_t m = 0;
        while (m < n) {
            const uint32_t span = s[m] + (two[m] ? 1u : 0u) - lo + 1;
            if (m > 0 && (span > 2 * (m + 1) + 1 || size_t(span) * bpr > kRunBytes))
                break;
            ++m;
        }
        if (m > 1 || n == 1) {
            const uint32_t span = s[m - 1] + (two[m - 1] ? 1u : 0u) - lo + 1;
            const unsigned char* block = bbImage::LockRowsConst(source, lo, span);
            if (!block)
                return 0;
            blocks[count++] = block;
            for (uint32_t i = 0; i < m; ++i) {
                row0[i] = block + size_t(s[i] - lo) * bpr;
                row1[i] = two[i] ? row0[i] + bpr : row0[i];
            }
            return m;
        }
        size_t held = 0;
        uint32_t i = 0;
        for (; i < n; ++i) {
            if (i > 0 && s[i] == s[i - 1]) {
                row0[i] = row0[i - 1];
                row1[i] = row1[i - 1];
                continue;
            }
            const size_t bytes = size_t(two[i] ? 2 : 1) * bpr;
            if (i > 0 && held + bytes > kRunBytes)
                break;
            const unsigned char* block = bbImage::LockRowsConst(source, s[i], two[i] ? 2 : 1);
            if (!block) {
                Unlock(source);
                return 0;
            }
            held += bytes;
            blocks[count++] = block;
            row0[i] = block;
            row1[i] = two[i] ? block + bpr : block;
        }
        return i;
    }

    uint32_t LockBand(const BitmapBuffer& source, const uint32_t* s, const bool* two, uint32_t n)
    {
        const size_t bpr = source.BytesPerRow();
        const uint32_t need = s[0] + (two[0] ? 1u : 0u);
        if (!cache || s[0] < cacheLo || need >= cacheEnd) {
            Release(source);
            const uint32_t bandStart = s[0] / BAND_ROWS * BAND_ROWS;
            const size_t fit = bpr ? kBandBlockBytes / bpr : BAND_ROWS;
            uint32_t lo = s[0], end;
            if (fit >= 2 * BAND_ROWS) {
                // Two whole bands, which the store decompresses straight
                // into the block without switching its held band.
                lo = bandStart;
                end = uint32_t(std::min<uint64_t>(uint64_t(bandStart) + 2 * BAND_ROWS, source.Height()));
            } else {
                end = uint32_t(std::min<uint64_t>(bandStart + BAND_ROWS + 1, uint64_t(s[0]) + std::max<size_t>(fit, 2)));
            }
            end = std::min(std::max(end, need + 1), source.Height());
            cache = bbImage::LockRowsConst(source, lo, end - lo);
            if (!cache)
                return 0;
            cacheLo = lo;
            cacheEnd = end;
        }
        uint32_t m = 0;
        for (; m < n && s[m] >= cacheLo && s[m] + (two[m] ? 1u : 0u) < cacheEnd; ++m) {
            row0[m] = cache + size_t(s[m] - cacheLo) * bpr;
            row1[m] = two[m] ? row0[m] + bpr : row0[m];
        }
        return m;
    }

    // Call inside the source critical section: gives back what the last
    // Lock read, except a store-mode source's held block.
    void Unlock(const BitmapBuffer& source)
    {
        for (uint32_t i = 0; i < count; ++i)
            source.Unlock(blocks[i]);
        count = 0;
    }

    // Call inside the source critical section once a worker is done.
    void Release(const BitmapBuffer& source)
    {
        Unlock(source);
        if (cache)
            source.Unlock(cache);
        cache = nullptr;
    }
};

// Result rows of one run from row y on, at most `left`. A store-mode result
// takes its rows to the end of y's band (bounded by kBandBlockBytes), so a
// worker's unlock writes into one band at a time; an in-memory one kRunBytes.
uint32_t ResultRun(const BitmapBuffer& result, uint32_t y, uint32_t left, size_t rowBytes);

// Asks the cache for the source rows a worker's next lock will copy (an
// in-memory source only), so that copy, made one worker at a time, reads
// from the cache while this worker computes: the rows of result rows
// next .. n - 1 of the run, up to kRunBytes, or row `after` (with the one
// below) when the run is done.
void PrefetchNext(const BitmapBuffer& source, const uint32_t* s, const bool* two, uint32_t next, uint32_t n,
                  uint32_t after);

// Shared by the workers of one bilinear run: the stop flag, the
// finished-row counter and a failure that the serial code reports after the
// region. The counter is only touched inside its critical
// section; the flag is set from two different critical sections and read
// outside both, so it is atomic (a plain bool there is a data race).
struct SharedRun {
    std::atomic<bool> stop{false};
    uint32_t finished = 0;
    bbDiag::WorkerError error;
};

inline void SetStop(SharedRun& run)
{
#pragma omp critical(resize_stop)
    run.stop = true;
#pragma omp flush
}

inline bool Stopped(SharedRun& run)
{
#pragma omp flush
    return run.stop;
}

// One finished row: the progress step, one worker at a time.
inline void RowFinished(SharedRun& run, progress_callback* progress, uint32_t height)
{
    if (!progress)
        return;
#pragma omp critical(resize_progress)
    {
        const uint32_t n = run.finished++;
        if (!bbProgress::ProgressStep(*progress, Percent(n, height)))
            run.stop = true;
    }
#pragma omp flush
}

}  // namespace bbResize
