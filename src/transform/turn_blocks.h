// The quarter turns' block copy: result pixels whose columns are runs of
// one source row each, transposed in registers.
//
// Result pixel (r, i) of a block, rows [0, rows) and columns [0, columns),
// is the source pixel at first + i * stepX + r * (down ? BPP : -BPP): a
// result column is a run of pixels side by side in one source row (going
// right for the turn by 90, left for the turn by -90), and neighbouring
// result columns lie a source row (`stepX` bytes, either sign) apart.
//
// Every form gives the plain loop's bytes, reads only the block's source
// pixels and writes only the block's bytes of each result row: the bytes
// beside them may be another worker's, and the source may end right after
// the last pixel read.
//
// Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bbGeometry {

enum class TurnKernel {
    Plain,  // pixel by pixel: the reference
    Ssse3,  // 16 x 16 bytes, 4 x 4 RGB pixels
    Avx2,   // 32 x 16 bytes, 8 x 8 RGB pixels
};

// The fastest form the processor and the user's switch allow
// (bbPlatform::VectorKernels).
TurnKernel BestTurnKernel();

// Whether the processor can run `kernel`, whatever the switch: for the
// tests, which run every form by name.
bool TurnKernelRuns(TurnKernel kernel);

// Copies the block as above. `bpp`: bytes per pixel, any count (the vector
// forms take 1 and 3; other sizes, and the rows and columns past their
// whole blocks, go pixel by pixel). `kernel` must run here.
void TurnBlock(TurnKernel kernel, unsigned bpp, const uint8_t* first, ptrdiff_t stepX, bool down, uint8_t* out,
               size_t outStride, uint32_t rows, uint32_t columns);

}  // namespace bbGeometry
