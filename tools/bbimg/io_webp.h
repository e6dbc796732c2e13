// WebP files through libwebp (see io_webp.cpp for the memory each side holds).
#pragma once

#include <cstddef>
#include <string>

#include "imageio.h"

namespace bbimg {

// WebP pictures are at most this many pixels wide and high.
constexpr unsigned kWebpMaxSide = 16383;

// True when the first 12 bytes are a RIFF header of a WebP file.
bool IsWebpSignature(const unsigned char* magic, size_t n);

// Reads a still WebP picture (animations are refused) as RGB, or RGBA when it has alpha.
Image ReadWebp(const std::string& path, int inMemory, bool headerOnly, FileHeader* header);

// Lossy at options.jpegQuality, or lossless with options.codec.webpLossless;
// alpha is kept.
void WriteWebp(const BitmapBuffer& image, const std::string& path, const WriteOptions& options);

}  // namespace bbimg
