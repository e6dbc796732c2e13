// The conversions' shared pieces, for the resize and the preview and for tests.
#pragma once

#include "bitmapbuffer/types.h"

namespace bbConvert {

// The fixed palette in both of its forms, the same entries in the same
// order: `quads` (blue, green, red, 0) for CImageConvertor and `palette`
// (count 256; red, green, blue) for the image.
//   0 .. 19    black
//   20 .. 235  entry 20 + 36 g + 6 r + b has levels 51 g, 51 r, 51 b (g, r, b in 0..5)
//   236 .. 255 greys 255 (i + 1) / 21 for i = 0 .. 19
void FixedPalette(RGBQUAD quads[256], kro_palette& palette);

}  // namespace bbConvert
