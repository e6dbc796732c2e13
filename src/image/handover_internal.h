// Internal pieces of the hand-over and the preview, shared by their two
// sources and reachable by the tests.
#pragma once

#include <cstdint>
#include <string>

#include "bitmapbuffer/BitmapBuffer.h"

struct jpeg_common_struct;

namespace bbHandover {

// ---- the description file "definiotion" ----

constexpr const char* kDescriptionName = "definiotion";
constexpr const char* kPreviewName = "preview.jpg";
constexpr unsigned kDescriptionBytes = 24;
constexpr uint32_t kDescriptionVersion = 1;

// The record after its 4-byte version, as it lies in the file (all
// little-endian, no padding): width, height, bytesPerRow (u32 each),
// bitsPerPixel (i16), format (u32), resolution (u16).
struct Description {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerRow = 0;
    int16_t bitsPerPixel = 0;
    uint32_t format = 0;
    uint16_t resolution = 0;
};

// "<directory>/definiotion".
std::string DescriptionPath(const std::string& directory);

// True when every band holding rows of a `height`-row image has its file
// in `directory`; otherwise `missing` names the first one that has not.
bool BandFilesPresent(const std::string& directory, uint32_t height, std::string& missing);

// The 24 bytes of a version-1 description.
void EncodeDescription(const Description& d, uint8_t out[kDescriptionBytes]);

// Reads and checks `directory`/definiotion. Reports what is wrong
// ("##err_read_temp_file##": with the system text when the file cannot be
// opened, none for a version other than 1, a short reason for a truncated
// record or a geometry no store can hold) and returns false.
bool ReadDescriptionFile(const std::string& directory, Description& d);

// True when the geometry could belong to a real store: a known format with
// its own bits per pixel, rows of at least one byte when the image has a
// width, and bands small enough for one LZ4 block. `why` names the fault.
bool PlausibleGeometry(const Description& d, const char*& why);

// ---- names and moves ----

// A version-4 UUID in canonical text (36 lowercase characters, 8-4-4-4-12)
// from a freshly seeded Mersenne twister.
std::string NewUuid();

// Moves the directory `from` to `to`: a rename, a second rename (the
// replace-and-copy move), a third rename, then a copy of the tree. Each
// failed attempt writes its trace line. When the copy is complete the
// source tree is removed, so a successful move never leaves the old
// directory behind; after a copy that had to skip entries the source stays.
bool MoveDirectory(const std::string& from, const std::string& to);

// Copies the tree `from` into `to` (created when missing), never
// overwriting a file. A failure on one entry is written to standard error
// and the walk goes on, clearing `complete`; failing to reach `from`, to
// make `to`, to list a directory or to copy a subdirectory fails the copy.
bool CopyDirectoryTree(const std::string& from, const std::string& to, bool& complete);

#if defined(BB_TEST_HOOKS)
// Test builds only: called by Attach right after the directory was moved
// to its new store path (null: nothing), so a test can spoil it there.
using AdoptHookForTests = void (*)(const std::string& newPath);
void SetAdoptHookForTests(AdoptHookForTests hook);
#endif

// ---- the preview ----

// How UpdatePreview makes the preview of a w x h image at resolution res.
struct PreviewPlan {
    enum Kind { None, Direct, Scaled } kind = None;
    unsigned targetWidth = 0;
    unsigned targetHeight = 0;
};
PreviewPlan PlanPreview(unsigned w, unsigned h, int res, unsigned previewResolution, int minimumSize);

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
