// The transformations of namespace bbTransformations. Each takes a source
// image and a progress_callback pointer (null: no progress, no cancel) and
// returns a new image the caller owns (release it with
// bbPlatform::ReleaseImage), or null on failure or cancel. A source is
// never changed.
#pragma once

#include "bitmapbuffer/transform_convert.h"   // CreateBW, CreateGray, CreatePalette, CreateRGB
#include "bitmapbuffer/transform_geometry.h"  // CreateResized, CreateRotated, CreateFlipH/V, CreateCrop
#include "bitmapbuffer/transform_upscale.h"   // CreateUpScale
#include "bitmapbuffer/transform_reduce.h"    // CreateReduced
