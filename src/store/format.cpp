// The one fact about pixel formats that every area needs, from the store
// (a hand-over's description records it) up to the transformations.
#include <cstdint>

#include "bitmapbuffer/types.h"

int BitsPerPixel(ImageFormat format)
{
    static const int bits[11] = {32, 32, 32, 24, 24, 8, 1, 0, 8, 32, 16};
    const auto f = int32_t(format);
    return f >= 0 && f <= 10 ? bits[f] : 0;
}
