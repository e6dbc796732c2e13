// The fixed palette's 256 entries as the library builds them, for the tests
// of the palette engines and of the conversions that use them.
#pragma once

#include <vector>

#include "bitmapbuffer/types.h"
#include "transform/convert_internal.h"

namespace bbColorTest {

inline std::vector<RGBQUAD> FixedQuads()
{
    std::vector<RGBQUAD> q(256);
    kro_palette unused;
    bbConvert::FixedPalette(q.data(), unused);
    return q;
}

}  // namespace bbColorTest
