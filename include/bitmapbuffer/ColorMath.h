// The palette engines: nearest colour in a 256-entry palette, and error
// diffusion of 24-bit rows onto such a palette.
//
// Neither class reports errors. A buffer that cannot be allocated leaves
// the object inert: CColorMath answers 0 and builds no table, and
// CImageConvertor converts nothing (its Convert calls return 0).
#pragma once

#include <cstdint>

#include "bitmapbuffer/export.h"
#include "bitmapbuffer/types.h"

// A palette of 256 colours with a table of 65,536 cells answering "which
// entry is nearest" for every colour inside the 0..255 cube.
//
// A colour (r, g, b) falls into cell (b / 8) * 2048 + (g / 4) * 32 + r / 8:
// 5 bits of blue, 6 of green, 5 of red. A cell holds the entry nearest to
// the cell's highest corner (8i + 7, 4j + 3, 8k + 7), not to its centre, so a
// table answer may differ from the exact answer for the colour itself.
// Nearest means the smallest squared distance, the lowest index on ties.
class BB_API CColorMath {
public:
    CColorMath();
    ~CColorMath();
    CColorMath(const CColorMath&) = delete;
    CColorMath& operator=(const CColorMath&) = delete;

    // Copies 256 entries from `palette` (when not null), then rebuilds the
    // whole table from the object's own entries, also when `palette` is null.
    // The contents are undefined until the first call.
    void SetPalette(RGBQUAD* palette);
    // The object's own 256 entries; a change reaches the table only through
    // the next SetPalette (the full search sees it at once).
    RGBQUAD* GetPalette();
    // A copy of entry `index`; an index outside 0..255 is clamped into it.
    RGBQUAD operator[](int index);
    // The table's answer when all three values lie in 0..255; otherwise the
    // exact search for the values as given (not clamped).
    unsigned char GetNearestColor(int r, int g, int b);
    // The table's answer for the values clamped to 0..255; never searches.
    unsigned char GetNearestColorUI(int r, int g, int b);

private:
    friend struct CColorMathInternals;

    // The exact search over all 256 entries.
    unsigned char GetNearestColor2(int r, int g, int b);

    RGBQUAD* palette;      // 256 entries, owned
    unsigned char* table;  // 65,536 cells, owned (followed by a packed copy of the palette)
};

// Maps rows of red, green, blue bytes onto a palette by serpentine error
// diffusion (Floyd-Steinberg weights 7, 5, 3, 1 over 16). The error rows and
// the row count carry over from call to call, so that one object converts
// one image from top to bottom in bands: row n of the image runs left to
// right when n is even, right to left when odd.
//
// The error rows accumulate over the whole image (they are never cleared
// between rows) and start from noise in -10..10 drawn from the C library's
// generator seeded with the time, so results differ from run to run —
// unless the host sets a start-noise seed (SetStartNoiseSeed), which then
// replaces the time and makes every conversion repeatable.
class BB_API CImageConvertor {
public:
    CImageConvertor();
    virtual ~CImageConvertor();
    CImageConvertor(const CImageConvertor&) = delete;
    CImageConvertor& operator=(const CImageConvertor&) = delete;

    // Prepares for an image of `width` pixels per row with `palette` (256
    // entries; null keeps the current entries). When the error rows are
    // already at least `width` wide they are kept with their values;
    // otherwise they are allocated anew and filled with start noise.
    void Create(RGBQUAD* palette, unsigned long width);
    // Refills the error rows with start noise and restarts the row count.
    void ResetErrors();

    // Process-wide: from now on every Create that allocates and every
    // ResetErrors seed the C library's generator with `seed` instead of the
    // time, so the same image gives the same bytes on every run. The
    // generator is shared by the whole process; convertors running on
    // several threads at once draw from it in no fixed order.
    static void SetStartNoiseSeed(unsigned seed);
    // Back to seeding from the time (the initial state).
    static void ClearStartNoiseSeed();
    // Converts `rows` rows of 3 * width bytes from `source` into one palette
    // index per pixel at `destination`. Colours pushed out of the cube by
    // the diffused error get the exact nearest entry. Returns rows * width,
    // the number of pixels; a null destination or no prepared rows converts
    // nothing (and the count of rows does not advance).
    unsigned long Convert(unsigned long rows, unsigned char* source, unsigned char* destination);
    // The same, writing the chosen entry's red, green and blue (3 bytes per
    // pixel); colours outside the cube are clamped into it. Returns pixels.
    unsigned long Convert2RGB(unsigned long rows, unsigned char* source, unsigned char* destination);

private:
    friend struct CImageConvertorInternals;

    template <bool kIndices>
    unsigned long ConvertRows(unsigned long rows, const unsigned char* source, unsigned char* destination);
    void FillStartErrors();
    void SetPaletteAndCells(RGBQUAD* palette);

    CColorMath colorMath;
    int32_t* errorBlock;   // 3 * (capacity + 2) values, owned
    int32_t* errorRed;     // entries -1 .. rowWidth
    int32_t* errorGreen;
    int32_t* errorBlue;
    uint32_t rowWidth;     // pixels per row
    uint32_t rowsDone;     // rows since Create or ResetErrors; parity = next direction
    uint32_t blockWidth;   // width the block was allocated for (>= rowWidth)
    int32_t* workRows;     // inside errorBlock: the three rows interleaved while a call runs
    uint32_t* cellWords;   // cells of a grid reaching past the cube: entry colour and index; owned
    uint32_t unknownWord;  // the word of a cell outside the cube not yet known to have one answer
};
