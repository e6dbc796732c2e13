// Helpers the end-to-end tests share for comparing bbimg's files with the
// library called directly: library images made from test pictures and the
// bytes such an image stores.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bitmapbuffer/bitmapbuffer.h"
#include "e2e_support.h"

namespace e2e {

struct ImageDeleter {
    void operator()(BitmapBuffer* image) const { bbPlatform::ReleaseImage(image); }
};
using ImagePtr = std::unique_ptr<BitmapBuffer, ImageDeleter>;

// An image of the library holding `p` (Gray or RGB), built as a host does.
inline ImagePtr ToImage(const Picture& p, bool inMemory = true)
{
    ImageFormat format = p.channels == 1 ? Gray : RGB;
    void* block = bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer));
    auto* image = new (block) BitmapBuffer(p.width, p.height, p.width * p.channels, format, 72, 0, nullptr, inMemory);
    unsigned char* rows = image->Lock(0, p.height);
    memcpy(rows, p.pixels.data(), p.pixels.size());
    image->Unlock(rows);
    return ImagePtr(image);
}

// The stored bytes of a library image, its rows one after the other.
inline std::vector<uint8_t> StoredBytes(const BitmapBuffer& image)
{
    const size_t row = image.BytesPerRow();
    const unsigned char* rows = image.Lock(0, image.Height());
    std::vector<uint8_t> bytes(rows, rows + row * image.Height());
    image.Unlock(rows);
    return bytes;
}

}  // namespace e2e
