// BitmapBuffer: the whole public interface in one header.
//
//   #include <bitmapbuffer/bitmapbuffer.h>
//
// Images (BitmapBuffer), their formats and palettes, the transformations of
// namespace bbTransformations with their progress record, the resampling
// engine CImageResample, the palette engines CColorMath and CImageConvertor,
// the Lua lock, the error reporter, and the host-side platform calls of
// namespace bbPlatform (heap blocks, the cancel event).
#pragma once

#include "bitmapbuffer/types.h"
#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/platform.h"
#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/progress.h"
#include "bitmapbuffer/transformations.h"
#include "bitmapbuffer/ImageResample.h"
#include "bitmapbuffer/ColorMath.h"
#include "bitmapbuffer/sweep.h"

// The library's version, "major.minor.patch".
BB_API const char* BitmapBufferVersion();
