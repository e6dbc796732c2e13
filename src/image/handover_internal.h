// Internal pieces of the hand-over and the preview, shared by their two
// sources and reachable by the tests. The description file and the moves
// of store directories are the band store's (store/store_internal.h).
#pragma once

#include <cstdint>
#include <string>

#include "bitmapbuffer/BitmapBuffer.h"

struct jpeg_common_struct;

namespace bbHandover {

// ---- names ----

// A version-4 UUID in canonical text (36 lowercase characters, 8-4-4-4-12)
// from a freshly seeded Mersenne twister.
std::string NewUuid();

// ---- the preview ----

// How UpdatePreview makes the preview of a w x h image at resolution res.
// With neverEnlarge (BitmapBuffer::PreviewNeverEnlarges), a scaled target
// larger than the image on either side becomes the direct path.
struct PreviewPlan {
    enum Kind { None, Direct, Scaled } kind = None;
    unsigned targetWidth = 0;
    unsigned targetHeight = 0;
};
PreviewPlan PlanPreview(unsigned w, unsigned h, int res, unsigned previewResolution, int minimumSize,
                        bool neverEnlarge = false);

// Encodes `source` (RGB or Gray) as the preview JPEG. On success *bytes is
// a new malloc'd block of *count bytes (the previous block is freed) and 0
// is returned; on failure -1, and *bytes / *count are left as they were.
int EncodePreviewJpeg(const BitmapBuffer* source, unsigned char** bytes, uint32_t* count);

// libjpeg's error exit for the encoder: reports by message code and jumps
// back to the encoder's return point. Never returns.
void PreviewJpegErrorExit(jpeg_common_struct* cinfo);

// The two quantisation tables, natural order, put into the JPEG unscaled.
extern const unsigned int kLuminanceTable[64];
extern const unsigned int kChrominanceTable[64];

}  // namespace bbHandover
