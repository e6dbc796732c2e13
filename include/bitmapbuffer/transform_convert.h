// Colour-format conversions.
//
// Each function leaves its source untouched and returns a new image that the
// caller owns (release it with bbPlatform::ReleaseImage), or null. A source
// already in the target format gives a copy (in the source's mode, with its
// palette for RGB256); every other result lives in the band store. Formats
// a function does not take give null with nothing reported; a failure
// while converting gives null, reported only by the row locks themselves.
// `progress` may be null; the conversions report no progress and poll no
// cancel.
#pragma once

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/export.h"
#include "bitmapbuffer/progress.h"
#include "bitmapbuffer/types.h"

namespace bbTransformations {

// 1 bit per pixel by Stucki error diffusion of the grey view, black measured
// as level 16 and white as 255, threshold 128. Takes RGB, Gray, RGB256
// (dithered) and BW (copied); not the alpha formats.
BB_API BitmapBuffer* CreateBW(const BitmapBuffer* source, progress_callback* progress);
// 8-bit grey: the grey view of RGB, BW, RGB256, RGBA and GrayAlpha (alpha
// laid over white); Gray is copied.
BB_API BitmapBuffer* CreateGray(const BitmapBuffer* source, progress_callback* progress);
// 8-bit indices into the fixed 256-colour palette (20 blacks, the 6 x 6 x 6
// cube of levels 0, 51, ..., 255, 20 greys) by serpentine error diffusion of
// the colour view, so the result differs from run to run. Takes RGB, Gray,
// BW, RGBA, GrayAlpha; RGB256 is copied with its own palette.
BB_API BitmapBuffer* CreatePalette(const BitmapBuffer* source, progress_callback* progress);
// 24-bit red, green, blue: the colour view of Gray, BW, RGB256, RGBA and
// GrayAlpha (alpha laid over white); RGB is copied.
BB_API BitmapBuffer* CreateRGB(const BitmapBuffer* source, progress_callback* progress);

}  // namespace bbTransformations
