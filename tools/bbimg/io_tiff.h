// TIFF files through libtiff, read into and written out of images band by
// band (see io_tiff.cpp for what is read and what is refused).
#pragma once

#include <cstddef>
#include <string>

#include "imageio.h"

namespace bbimg {

// True when the first bytes are a classic or a BigTIFF header, either byte order.
bool IsTiffSignature(const unsigned char* magic, size_t n);

// Reads the first image of the file; with `headerOnly` fills `header` and returns null.
Image ReadTiff(const std::string& path, int inMemory, bool headerOnly, FileHeader* header);

// Could a classic TIFF of `rawBytes` of pixels in `units` strips or tiles,
// compressed so, pass the 4 GiB its offsets address? Then BigTIFF is written.
bool TiffMayPass4GiB(unsigned long long rawBytes, unsigned long long units, TiffCompression compression);

// Writes strips, or tiles when options.codec.tiffTile is set; BigTIFF when
// asked or when the file could pass 4 GiB.
void WriteTiff(const BitmapBuffer& image, const std::string& path, const WriteOptions& options);

}  // namespace bbimg
