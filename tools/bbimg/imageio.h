// Reading and writing image files for bbimg, band by band.
//
// Readers fill a BitmapBuffer through its row locks 128 rows at a time, so
// a store-mode image larger than memory is never held whole; writers read
// it back the same way.
#pragma once

#include <string>

#include "bitmapbuffer/bitmapbuffer.h"

namespace bbimg {

enum class FileFormat { Auto, PNG, PNM, JPEG };

// Picks the format from the file name's extension ("" when unknown).
FileFormat FormatFromName(const std::string& path);
FileFormat ParseFormat(const std::string& name);  // "png", "pnm", "jpeg", "auto"

// Reads `path` into a new image (release it with bbPlatform::ReleaseImage).
// Null with a message in `error` ("<file>: <reason>") on failure.
BitmapBuffer* ReadImage(const std::string& path, bool inMemory, std::string& error,
                        FileFormat format = FileFormat::Auto);

// Writes `image` to `path`. RGB256 and the alpha formats are written in the
// nearest form the file format has. On failure no partial file is left.
bool WriteImage(const BitmapBuffer& image, const std::string& path, std::string& error,
                FileFormat format = FileFormat::Auto, int jpegQuality = 90);

}  // namespace bbimg
