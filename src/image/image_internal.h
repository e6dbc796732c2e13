// Internal helpers around BitmapBuffer for the library's own code.
#pragma once

#include <new>
#include <utility>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/errors.h"
#include "platform/platform.h"

namespace bbImage {

// Constructs an image in place in a zero-filled GlobalAlloc block, the way
// every image the library makes is made; release it with
// bbPlatform::ReleaseImage. Null (with "##err_no_memory##" reported) when
// the block cannot be had.
template <class... Args>
BitmapBuffer* NewImage(Args&&... args);

// True when the image can deliver rows: in-memory with a pixel block, or
// store mode with an open store.
bool HasPixels(const BitmapBuffer& image);

}  // namespace bbImage

// Access to the image's private members for the library's own code (the
// hand-over, the preview) and its tests. Not exported.
struct BitmapBufferInternals {
    static TmpFile& Store(BitmapBuffer& b) { return b.m_tmpFile; }
    static const TmpFile& Store(const BitmapBuffer& b) { return b.m_tmpFile; }
    static std::mutex& RowMutex(const BitmapBuffer& b) { return b.m_rowMutex; }
    static std::mutex& CallMutex(const BitmapBuffer& b) { return b.m_callMutex; }
    static std::vector<bool>& RowsWritten(BitmapBuffer& b) { return b.m_rowsWritten; }
    static unsigned char*& Memory(BitmapBuffer& b) { return b.m_memory; }
    static unsigned char* Memory(const BitmapBuffer& b) { return b.m_memory; }
    static unsigned char*& Preview(BitmapBuffer& b) { return b.m_preview; }
    static uint32_t& PreviewSize(BitmapBuffer& b) { return b.m_previewSize; }
    static bool& PreviewValid(BitmapBuffer& b) { return b.m_previewValid; }
    static size_t PartCount(const BitmapBuffer& b) { return b.m_parts.size(); }
    static bool& InMemoryFlag(BitmapBuffer& b) { return b.m_inMemory; }
    static void SetGeometry(BitmapBuffer& b, unsigned width, unsigned height, unsigned bytesPerRow,
                            ImageFormat format, int resolution)
    {
        b.m_width = width;
        b.m_height = height;
        b.m_bytesPerRow = bytesPerRow;
        b.m_format = format;
        b.m_resolution = resolution;
    }
    static bool ReadRows(const BitmapBuffer& b, unsigned y, unsigned n, unsigned char* block)
    {
        return b.ReadRowsLocked(y, n, block);
    }
};

namespace bbImage {

template <class... Args>
BitmapBuffer* NewImage(Args&&... args)
{
    void* block = bbPlatform::GlobalAlloc(bbPlatform::GMEM_ZEROINIT, sizeof(BitmapBuffer));
    if (!block) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
    return new (block) BitmapBuffer(std::forward<Args>(args)...);
}

inline bool HasPixels(const BitmapBuffer& image)
{
    return image.InMemory() ? BitmapBufferInternals::Memory(image) != nullptr
                            : BitmapBufferInternals::Store(image).IsOpen();
}

}  // namespace bbImage
