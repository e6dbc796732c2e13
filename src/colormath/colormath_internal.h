// Access to the palette engines' private state for the library's own code
// (the convertor's inner loop) and for tests. Not exported.
#pragma once

#include <cstdint>

#include "bitmapbuffer/ColorMath.h"

struct CColorMathInternals {
    // Cells per table and the table cell of a colour inside the cube.
    static constexpr unsigned kCells = 65536;
    static unsigned Cell(unsigned r, unsigned g, unsigned b) { return ((b >> 3) << 11) | ((g >> 2) << 5) | (r >> 3); }

    static bool Ready(const CColorMath& m) { return m.palette != nullptr && m.table != nullptr; }
    static const unsigned char* Table(const CColorMath& m) { return m.table; }
    static const RGBQUAD* Palette(const CColorMath& m) { return m.palette; }
    // The exact search over the live entries, as GetNearestColor does it
    // for colours outside the cube.
    static unsigned char FullSearch(CColorMath& m, int r, int g, int b) { return m.GetNearestColor2(r, g, b); }
    // The same answer from the packed copy of the entries that the last
    // SetPalette made; only for callers whose entries cannot have changed
    // since (the convertor owns its CColorMath).
    static unsigned char SnapshotSearch(CColorMath& m, int r, int g, int b);
};

struct CImageConvertorInternals {
    static int32_t* ErrorRow(CImageConvertor& c, int channel)
    {
        return channel == 0 ? c.errorRed : channel == 1 ? c.errorGreen : c.errorBlue;
    }
    static int32_t* ErrorBlock(CImageConvertor& c) { return c.errorBlock; }
    static uint32_t RowWidth(const CImageConvertor& c) { return c.rowWidth; }
    static uint32_t RowsDone(const CImageConvertor& c) { return c.rowsDone; }
    static uint32_t BlockWidth(const CImageConvertor& c) { return c.blockWidth; }
    static CColorMath& Math(CImageConvertor& c) { return c.colorMath; }
    // The index Convert chooses for the working colour (r, g, b), the
    // carried error included: the table's cell inside the cube, the exact
    // nearest entry outside it. 0 before a successful Create.
    static unsigned char Nearest(CImageConvertor& c, int r, int g, int b);
};

#if defined(BB_TEST_HOOKS)
// Test and benchmark builds: how many colours pushed out of the cube by the
// diffused error Convert answered by a search of the whole palette (the
// others outside it are answered from what their cell knows).
unsigned long long ConvertFullSearchCount();
// Makes the packed search use SSE2 even where AVX2 is there (both must
// give the same answers), or goes back to the processor's best.
void UseSSE2SearchOnly(bool sse2Only);
void ResetConvertFullSearchCount();
#endif

namespace bbColorMath {
// The host's start-noise seed: true with `seed` set when one was set with
// CImageConvertor::SetStartNoiseSeed, false when the time seeds.
bool StartNoiseSeed(unsigned& seed);
}  // namespace bbColorMath
