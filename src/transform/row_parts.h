// How the transformations that go through the row readers and writers
// (image/rows.h) cut their rows into parts: where the bands of the source
// and of the result end, so a reader gives each piece without a copy and a
// writer writes each part straight into its band, and never more than
// kPartRows at once, so the parts of an in-memory image (one band) still
// spread over the workers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "image/rows.h"

namespace bbRowParts {

constexpr uint32_t kPartRows = 128;

using Cuts = std::vector<std::pair<uint32_t, uint32_t>>;

// Rows from y on that lie in one band of the source or of the result (at
// least 1, so a cut always moves on).
inline unsigned BandRowsAt(const bbImage::SourceRows& rows, unsigned y) { return std::max(1u, rows.RowsInBandAt(y)); }
inline unsigned BandRowsAt(const bbImage::ResultRows& rows, unsigned y) { return std::max(1u, rows.RowsInBandAt(y)); }

// The most bytes of source bands the reader of `rows` holds at once (for
// an in-memory source, which holds none, an overestimate).
inline size_t MostHeldBytes(const bbImage::SourceRows& rows)
{
    return rows.MostHeldBands() * rows.RowsInBandAt(0) * rows.RowBytes();
}

// [first, end) cut where a band of `rows` ends, into pieces of at most kPartRows.
template <class Rows>
void CutAtBands(const Rows& rows, uint32_t first, uint32_t end, Cuts& out)
{
    for (uint32_t a = first; a < end;) {
        const uint32_t n = std::min({end - a, kPartRows, std::max(1u, BandRowsAt(rows, a))});
        out.emplace_back(a, a + n);
        a += n;
    }
}

// The first row of the longest piece of source rows ending at `end`
// (exclusive), at most `most` rows long, that lies in one band: for a copy
// that reads its source upwards.
inline uint32_t BandPieceBefore(const bbImage::SourceRows& rows, uint32_t end, uint32_t most)
{
    uint32_t first = end - most;
    for (;;) {
        const uint32_t n = std::max(1u, BandRowsAt(rows, first));
        if (first + n >= end)
            return first;
        first += n;
    }
}

}  // namespace bbRowParts
