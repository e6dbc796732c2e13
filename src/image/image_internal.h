// Internal helpers around BitmapBuffer for the library's own code.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>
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
    // The block itself, for code that reads or writes it directly: rows
    // still marked zero are filled with zero first and the marks dropped,
    // so the block holds every row as it reads.
    static unsigned char*& Memory(BitmapBuffer& b)
    {
        b.FillZeroRows();
        return b.m_memory;
    }
    // Only whether there is a block and where: rows marked zero in
    // ZeroRows() may hold anything.
    static unsigned char* Memory(const BitmapBuffer& b) { return b.m_memory; }
    static const std::vector<bool>& ZeroRows(const BitmapBuffer& b) { return b.m_zeroRows; }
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

// Copies rows [first, first + n) of an in-memory block into `to` as they
// read: rows marked in `zeroRows` (none when it is empty) are not read from
// the block but filled with zero, or left as they are when `to` is zero
// already (`toIsZero`).
inline void CopyRowsAsRead(unsigned char* to, const unsigned char* from, const std::vector<bool>& zeroRows,
                           unsigned first, unsigned n, size_t bytesPerRow, bool toIsZero)
{
    from += size_t(first) * bytesPerRow;
    if (zeroRows.empty()) {
        std::memcpy(to, from, size_t(n) * bytesPerRow);
        return;
    }
    for (unsigned i = 0; i < n;) {
        const bool zero = zeroRows[first + i];
        unsigned run = 1;
        while (i + run < n && zeroRows[first + i + run] == zero)
            ++run;
        const size_t offset = size_t(i) * bytesPerRow, bytes = size_t(run) * bytesPerRow;
        if (!zero)
            std::memcpy(to + offset, from + offset, bytes);
        else if (!toIsZero)
            std::memset(to + offset, 0, bytes);
        i += run;
    }
}

// A hint for the transformations' workers about rows of an in-memory source
// they are about to lock: fetch them into the cache ahead of the copy. It
// leaves every byte as it is and does nothing for store-mode images. It
// reads the block pointer without the row mutex: that changes only when the
// image grows or moves into a store, which never happens while it is being
// read by a transformation.
inline void PrefetchRows(const BitmapBuffer& image, unsigned y, unsigned n)
{
    const unsigned char* memory = image.InMemory() ? BitmapBufferInternals::Memory(image) : nullptr;
    if (!memory || y >= image.Height())
        return;
    n = std::min(n, image.Height() - y);
    bbPlatform::PrefetchForReading(memory + size_t(y) * image.BytesPerRow(), size_t(n) * image.BytesPerRow());
}

inline bool HasPixels(const BitmapBuffer& image)
{
    return image.InMemory() ? BitmapBufferInternals::Memory(image) != nullptr
                            : BitmapBufferInternals::Store(image).IsOpen();
}

}  // namespace bbImage
