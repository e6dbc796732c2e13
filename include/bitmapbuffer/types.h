// Records and enumerations shared by the whole public interface.
#pragma once

#include <cstdint>

#include "bitmapbuffer/export.h"

// Pixel formats. The numeric values are part of the on-disk hand-over
// description and must not change. Values 0, 1, 2, 4 and 7 have no pixel
// layout the library knows; images may still carry them.
enum ImageFormat : int32_t {
    Raw32A = 0,     // 32 bits, no layout
    Raw32B = 1,     // 32 bits, no layout
    Raw32C = 2,     // 32 bits, no layout
    RGB = 3,        // red, green, blue bytes
    Raw24 = 4,      // 24 bits, no layout
    Gray = 5,       // one grey byte, 0 black .. 255 white
    BW = 6,         // 1 bit; leftmost pixel in the most significant bit; set bit = white
    NoLayout = 7,   // 0 bits
    RGB256 = 8,     // one palette index byte
    RGBA = 9,       // red, green, blue, alpha (255 opaque)
    GrayAlpha = 10  // grey, alpha
};

// Bits per pixel of a format; 0 for a value outside 0..10.
BB_API int BitsPerPixel(ImageFormat format);

// A 256-entry palette: 772 bytes, copied whole.
struct kro_palette {
    int32_t count;               // entries in use
    uint8_t colors[256][3];      // red, green, blue
};
static_assert(sizeof(kro_palette) == 772, "kro_palette is a 772-byte record");

// Win32-shaped records, with the Windows field names.
struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};
