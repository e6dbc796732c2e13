// The quarter turns by bands of the result, in memory bounded per worker.
//
// A result row of a quarter turn is a source column, so a band of result
// rows needs every source row. The tiled copy (flip_rotate.cpp) holds a
// row of result tiles (up to 2,000 rows) and reads the source again for
// each; here the result is made one 128-row band at a time instead:
//
//  - from an in-memory source, which is read in place, each worker takes
//    result bands in turn and transposes their columns straight from it;
//  - from a store-mode source, through raw scratch files of the result's
//    bytes cut in blocks (one file per worker). Pass 1: the workers take
//    the source's bands in turn (each decompressed once), cut each into
//    blocks of 128 source columns (one result band each), transpose every
//    block in registers and write it where the blocks of its result band
//    lie together. Pass 2: the workers take the result bands in turn and
//    read each band's blocks from the files straight into its rows
//    (scattered reads), which the row writer saves behind. A source of up
//    to 96 MiB is held in memory instead: pass 1 copies each band into it
//    once decompressed, and pass 2 transposes the result bands straight
//    from it, as from an in-memory source.
//
// A worker holds one source band (pass 1) or one result band (pass 2) and
// a block, whatever the image's size (a held source besides). The
// result's bytes, the progress (k x 100 / total over the tiles in walk
// order, a row of tiles reported once its rows are written) and the error
// reports are the tiled copy's.
//
// Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/progress.h"
#include "transform/geometry_internal.h"

namespace bbGeometry {

// The tiles of a quarter turn's result, for its progress.
struct TurnSteps {
    std::vector<uint32_t> rowEnds;  // per row of result tiles, top first: the result row after its last
    std::vector<size_t> tiles;      // per row of result tiles: its count of tiles
    uint64_t total = 1;             // what the steps count against
};

enum class TurnOutcome {
    Done,     // `result` holds the turned image
    Failed,   // reported where it failed (or cancelled): `result` is to be let go
    NotTried  // nothing written to `result` or reported: the tiled copy is to make it
};

// Turns `source` (Rotate90 or RotateMinus90) into `result`, made by the
// caller with the turned size and nothing written to it yet. A scratch
// file that cannot be made or written (a full or missing temporary
// folder, a file size limit) gives NotTried, with nothing reported.
TurnOutcome TurnByBands(const BitmapBuffer& source, BitmapBuffer& result, TiledOp op, const TurnSteps& steps,
                        progress_callback* progress);

// One block of a quarter turn (flip_rotate.cpp, beside the tiled copy's
// kernels): result rows [y0, y0 + rows) and columns [x0, x1), from the
// source rows [sy0, sy0 + n) that `in` gives (whole rows, `inStride`
// apart), into `out`: its first byte that of result column outX0 (a
// multiple of 8) of row y0, its rows `outStride` apart. W and H are the
// source's width and height.
void CopyTurnedBlock(TiledOp op, ImageFormat format, uint32_t W, uint32_t H, const unsigned char* in,
                     size_t inStride, uint32_t sy0, uint32_t n, unsigned char* out, size_t outStride, uint32_t outX0,
                     uint32_t y0, uint32_t rows, uint32_t x0, uint32_t x1);

// [first, end) cut where x + shift is a multiple of `unit` (shift < unit),
// into pieces of at most `unit`.
void CutAtMultiples(uint32_t first, uint32_t end, uint32_t unit, uint32_t shift,
                    std::vector<std::pair<uint32_t, uint32_t>>& out);

// The shift that moves a turn by 90's cuts of result columns, `unit`
// (one source band) wide, to where their source rows begin a band, so each
// piece lies in one: for a store-mode source of a byte format (BW keeps
// whole result bytes per piece), else 0.
uint32_t BandStartShift(TiledOp op, const BitmapBuffer& source, uint32_t unit);

#if defined(BB_TEST_HOOKS)
// Test builds only: which way the quarter turns go. Rule: by bands (in
// place from an in-memory source, through the scratch file from a store
// one); Tiles: the tiled copy; Direct: by bands without a scratch file,
// whatever the source (slow for the store: every result band reads all
// source bands); Held: the two passes with the source held in memory
// between them, whatever its size; Scratch: through the scratch file,
// whatever the source;
// ScratchUnreserved: the same without giving the file its room first, so
// that a full folder fails one of the block writes.
enum class TurnPathForTests { Rule, Tiles, Direct, Held, Scratch, ScratchUnreserved };
void SetTurnPathForTests(TurnPathForTests path);
#endif

}  // namespace bbGeometry
