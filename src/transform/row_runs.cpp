#include "transform/row_runs.h"

#include "image/image_internal.h"

namespace bbResize {

// Result rows of one run from row y on, at most `left`. A store-mode result
// takes its rows to the end of y's band (bounded by kBandBlockBytes), so a
// worker's unlock writes into one band at a time; an in-memory one kRunBytes.
uint32_t ResultRun(const BitmapBuffer& result, uint32_t y, uint32_t left, size_t rowBytes)
{
    if (result.InMemory())
        return std::min(RunRows(rowBytes), left);
    const size_t fit = rowBytes ? std::max<size_t>(kBandBlockBytes / rowBytes, 1) : BAND_ROWS;
    const uint32_t toBandEnd = BAND_ROWS - y % BAND_ROWS;
    return uint32_t(std::min<uint64_t>({uint64_t(left), uint64_t(toBandEnd), uint64_t(fit)}));
}

// Asks the cache for the source rows a worker's next lock will copy (an
// in-memory source only), so that copy, made one worker at a time, reads
// from the cache while this worker computes: the rows of result rows
// next .. n - 1 of the run, up to kRunBytes, or row `after` (with the one
// below) when the run is done.
void PrefetchNext(const BitmapBuffer& source, const uint32_t* s, const bool* two, uint32_t next, uint32_t n,
                  uint32_t after)
{
    if (!source.InMemory())
        return;
    const size_t bpr = source.BytesPerRow();
    if (next >= n) {
        if (after < source.Height())
            bbImage::PrefetchRows(source, after, 2);
        return;
    }
    size_t bytes = 0;
    uint32_t last = UINT32_MAX;
    for (uint32_t i = next; i < n && bytes < kRunBytes; ++i) {
        if (s[i] == last)
            continue;
        const unsigned rowsNeeded = two[i] ? 2 : 1;
        bbImage::PrefetchRows(source, s[i], rowsNeeded);
        bytes += rowsNeeded * bpr;
        last = s[i];
    }
}

}  // namespace bbResize
