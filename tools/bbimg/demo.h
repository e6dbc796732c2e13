// The demo's built-in picture and image helpers it shares with other commands.
#pragma once

#include "host.h"

namespace bbimg {

// The colour of pixel (x, y) of the built-in width x height picture:
// gradients, texture, sharp edges and a test card; deterministic.
void DemoPixel(unsigned width, unsigned height, unsigned x, unsigned y, unsigned char rgb[3]);
// The built-in picture as an RGB image at 300 dpi, filled band by band.
Image MakeDemoPicture(unsigned width, unsigned height, bool inMemory);
// A copy in the given storage mode, band by band through the row locks.
Image CopyImage(const BitmapBuffer& source, bool inMemory);
// Same geometry, format and stored bytes.
bool SameImage(const BitmapBuffer& a, const BitmapBuffer& b);

}  // namespace bbimg
