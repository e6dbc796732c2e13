// Row locks and the grey and colour views.
//
// Every lock hands out a private copy of whole rows; the writable Unlock
// writes it back. m_rowMutex guards the parts list, the pixel block's
// contents and the band store (its rows-written flags and its one-band
// cache are only touched under it). The public methods take m_callMutex
// outside it; the library's own callers use the *Rows variants, which take
// only m_rowMutex, so several OpenMP workers can lock different rows at once.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/errors.h"
#include "colormath/grey.h"
#include "diagnostics/OutputStuff.h"
#include "image/image_internal.h"
#include "platform/platform.h"

namespace {

constexpr const char* kLockFail = "BitmapBuffer::Lock FAIL because tif=NULL";

// In-memory blocks at least this large are written back with streaming
// stores (the last-level cache here is 32 MiB).
constexpr size_t kStreamBlockBytes = 32u << 20;

// A row copy for the caller (freed with GlobalFree). Copies whose every
// byte is written before they are handed out need not be zero-filled first.
unsigned char* NewBlock(size_t bytes, bool zero = true)
{
    auto* block = static_cast<unsigned char*>(bbPlatform::AllocBlock(bytes, zero));
    if (!block)
        ReportError("##err_no_memory##", nullptr);
    return block;
}

// A value laid over white by its alpha.
inline unsigned OverWhite(unsigned c, unsigned a) { return (c * a + (255 - a) * 255) >> 8; }

// How many pixels of a stored row ConvertRow converts.
unsigned PixelsInRow(ImageFormat format, unsigned bytesPerRow, unsigned width)
{
    const int bits = BitsPerPixel(format);
    unsigned n = width;
    if (bits >= 8) {
        const unsigned fit = bytesPerRow / unsigned(bits / 8);
        if (fit < n)
            n = fit;
    } else if (bits == 1) {
        const unsigned long long fit = (unsigned long long)bytesPerRow * 8;
        if (fit < n)
            n = unsigned(fit);
    }
    return n;
}

// Converts one stored row to grey (rgb false) or red, green, blue (rgb
// true). Only pixels whose bytes lie inside the stored row are converted;
// the rest of the output row stays as it is (zero). Returns false for a
// format without a pixel layout.
bool ConvertRow(ImageFormat format, const kro_palette& palette, const unsigned char* in,
                unsigned bytesPerRow, unsigned width, bool rgb, unsigned char* out)
{
    const unsigned n = PixelsInRow(format, bytesPerRow, width);
    switch (format) {
    case RGB:
        if (rgb) {
            std::memcpy(out, in, size_t(n) * 3);
        } else {
            bbGrey::FromRGB(in, n, out);
        }
        return true;
    case Gray:
        if (rgb) {
            for (unsigned x = 0; x < n; ++x, out += 3)
                out[0] = out[1] = out[2] = in[x];
        } else {
            std::memcpy(out, in, n);
        }
        return true;
    case BW:
        for (unsigned x = 0; x < n; ++x) {
            const unsigned char v = (in[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
            if (rgb) {
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
            } else {
                out[x] = v;
            }
        }
        return true;
    case RGB256:
        for (unsigned x = 0; x < n; ++x) {
            const uint8_t* c = palette.colors[in[x]];
            if (rgb) {
                out[3 * x] = c[0];
                out[3 * x + 1] = c[1];
                out[3 * x + 2] = c[2];
            } else {
                out[x] = (unsigned char)bbGrey::Of(c[0], c[1], c[2]);
            }
        }
        return true;
    case RGBA:
        for (unsigned x = 0; x < n; ++x, in += 4) {
            const unsigned a = in[3];
            if (rgb) {
                out[3 * x] = (unsigned char)OverWhite(in[0], a);
                out[3 * x + 1] = (unsigned char)OverWhite(in[1], a);
                out[3 * x + 2] = (unsigned char)OverWhite(in[2], a);
            } else {
                out[x] = (unsigned char)OverWhite(bbGrey::Of(in[0], in[1], in[2]), a);
            }
        }
        return true;
    case GrayAlpha:
        for (unsigned x = 0; x < n; ++x, in += 2) {
            const unsigned char v = (unsigned char)OverWhite(in[0], in[1]);
            if (rgb) {
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
            } else {
                out[x] = v;
            }
        }
        return true;
    default:
        return false;
    }
}

}  // namespace

namespace bbImage {

RowLayout LayoutOf(const BitmapBuffer& image)
{
    return RowLayout{image.Format(), image.Palette(), image.BytesPerRow(), image.Width()};
}

bool ConvertRows(const RowLayout& layout, const unsigned char* in, unsigned n, bool rgb, unsigned char* out)
{
    const size_t outRow = size_t(layout.width) * (rgb ? 3 : 1);
    for (unsigned i = 0; i < n; ++i)
        if (!ConvertRow(layout.format, layout.palette, in + size_t(i) * layout.bytesPerRow, layout.bytesPerRow,
                        layout.width, rgb, out + i * outRow))
            return false;
    return true;
}

bool HasViews(const BitmapBuffer& image)
{
    switch (image.Format()) {
    case RGB:
    case Gray:
    case BW:
    case RGB256:
    case RGBA:
    case GrayAlpha: return true;
    default: return false;
    }
}

bool ViewFillsRows(const RowLayout& layout, bool)
{
    return PixelsInRow(layout.format, layout.bytesPerRow, layout.width) == layout.width;
}

void LogClosedStoreLock(bool writable)
{
    bbDiag::LogAt(bbDiag::kLevelError, kLockFail, "BitmapBuffer", writable ? 252 : 304);
}

}  // namespace bbImage

bool BitmapBuffer::Impl::ReadRowsLocked(unsigned y, unsigned n, unsigned char* block) const
{
    const size_t bpr = m_image.m_bytesPerRow;
    if (m_image.m_inMemory) {
        if (!m_memory)
            return false;
        // Rows still zero since the block was allocated are not read: a
        // new result locked for writing costs no pass over its block.
        bbImage::CopyRowsAsRead(block, m_memory, m_zeroRows, y, n, bpr, false);
        return true;
    }
    // The store answers 0xFF for rows never written.
    return m_store.ReadRows(y, n, block);
}

// ---------------------------------------------------------------- writable

unsigned char* BitmapBuffer::Impl::LockRows(unsigned y, unsigned height) { return LockWritable(y, height, true); }

unsigned char* BitmapBuffer::Impl::LockRowsForOverwrite(unsigned y, unsigned height)
{
    return LockWritable(y, height, false);
}

unsigned char* BitmapBuffer::Impl::LockWritable(unsigned y, unsigned height, bool read)
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    // Rows outside the image are refused before anything is touched.
    if ((unsigned long long)y + height > m_image.m_height || (m_image.m_inMemory && !m_memory))
        return nullptr;
    // Every row of the copy is read below, or written by the caller of an
    // overwrite before its Unlock.
    unsigned char* block = NewBlock(size_t(height) * m_image.m_bytesPerRow, false);
    if (!block)
        return nullptr;
    // A save behind an earlier Unlock that failed closes the store now.
    if (!m_image.m_inMemory && !m_store.CheckSaves()) {
        bbPlatform::GlobalFree(block);
        bbDiag::LogAt(bbDiag::kLevelError, kLockFail, "BitmapBuffer", 252);
        return nullptr;
    }
    if (read && !ReadRowsLocked(y, height, block)) {
        ReportError("##err_read_temp_file##", nullptr);
        m_store.Close();
        bbPlatform::GlobalFree(block);
        return nullptr;
    }
    try {
        m_parts.push_back(std::make_shared<Part>(Part{y, height, block}));
    } catch (const std::bad_alloc&) {
        bbPlatform::GlobalFree(block);
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
    return block;
}

void BitmapBuffer::Impl::UnlockRows(unsigned char* data)
{
    // Saves of whole bands this thread must do itself (the helpers are
    // full), done after the row mutex is let go.
    std::vector<std::function<void()>> runHere;
    {
        // Marked stale first thing, also for a pointer that is not a part,
        // but under the row mutex: the transformations' workers unlock rows
        // of one image from several threads at once.
        std::unique_lock<std::mutex> lock(m_rowMutex);
        m_previewValid = false;
        // A call reading the block in place must not see it change.
        if (m_image.m_inMemory)
            WaitForInPlaceReaders(lock);
        auto it = m_parts.begin();
        while (it != m_parts.end() && (*it)->data != data)
            ++it;
        if (it == m_parts.end()) {
            ReportError("##err_unlock_part_never_locked##", nullptr);
            return;
        }
        const Part part = **it;
        m_parts.erase(it);
        const size_t bpr = m_image.m_bytesPerRow;
        if (m_image.m_inMemory) {
            if (m_memory && (unsigned long long)part.y + part.height <= m_image.m_height) {
                unsigned char* dst = m_memory + size_t(part.y) * bpr;
                const size_t bytes = size_t(part.height) * bpr;
                // Rows of a block larger than the caches would be fetched
                // only to be overwritten: stream them past the caches.
                if (size_t(m_image.m_height) * bpr >= kStreamBlockBytes)
                    bbPlatform::StreamCopy(dst, data, bytes);
                else
                    std::memcpy(dst, data, bytes);
                if (!m_zeroRows.empty())
                    for (unsigned i = 0; i < part.height; ++i)
                        m_zeroRows[part.y + i] = false;
            }
            bbPlatform::GlobalFree(data);
            return;
        }
        // The store keeps the copy for the bands it covers whole, which are
        // saved behind this thread, and marks the rows written. On failure
        // it reported what it could; the content is gone.
        std::shared_ptr<uint8_t[]> owner;
        try {
            owner = std::shared_ptr<uint8_t[]>(data, [](uint8_t* p) { bbPlatform::GlobalFree(p); });
        } catch (const std::bad_alloc&) {
            // (The deleter has freed the copy.)
            ReportError("##err_no_memory##", nullptr);
            m_store.Close();
            return;
        }
        if (!m_store.CheckSaves() || !m_store.WriteRowsBehind(part.y, part.height, data, owner, runHere))
            m_store.Close();
    }
    if (runHere.empty())
        return;
    for (std::function<void()>& job : runHere)
        job();
    // A save done here that failed closes the store at once, as a failed
    // write in the Unlock itself does.
    std::lock_guard<std::mutex> lock(m_rowMutex);
    m_store.CheckSaves();
}

void BitmapBuffer::Impl::DiscardRows(unsigned char* data)
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    for (auto it = m_parts.begin(); it != m_parts.end(); ++it) {
        if ((*it)->data == data) {
            bbPlatform::GlobalFree(data);
            m_parts.erase(it);
            return;
        }
    }
}

// ---------------------------------------------------------------- read-only

const unsigned char* BitmapBuffer::Impl::LockRowsConst(unsigned y, unsigned height) const
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    if (y >= m_image.m_height || (m_image.m_inMemory && !m_memory))
        return nullptr;
    // Rows past the bottom stay zero, in both modes: the pixel block ends
    // at the bottom row, and so does the store. The rows above are read.
    const unsigned end = (unsigned long long)y + height > m_image.m_height ? m_image.m_height : y + height;
    const size_t readBytes = size_t(end - y) * m_image.m_bytesPerRow, bytes = size_t(height) * m_image.m_bytesPerRow;
    unsigned char* block = NewBlock(bytes, false);
    if (!block)
        return nullptr;
    std::memset(block + readBytes, 0, bytes - readBytes);
    if (!m_image.m_inMemory && !m_store.CheckSaves()) {
        bbPlatform::GlobalFree(block);
        bbDiag::LogAt(bbDiag::kLevelError, kLockFail, "BitmapBuffer", 304);
        return nullptr;
    }
    if (!ReadRowsLocked(y, end - y, block)) {
        bbPlatform::GlobalFree(block);
        ReportError("##err_read_temp_file##", nullptr);
        return nullptr;
    }
    return block;
}

const unsigned char* BitmapBuffer::Impl::LockView(unsigned y, unsigned height, bool rgb) const
{
    if ((unsigned long long)y + height > m_image.m_height)
        return nullptr;
    const size_t bpr = m_image.m_bytesPerRow;
    bbPlatform::HeapBytes scratch = bbPlatform::AllocBytes(size_t(height) * bpr);
    if (!scratch)
        return nullptr;
    const size_t outRow = size_t(m_image.m_width) * (rgb ? 3 : 1);
    unsigned char* result = NewBlock(size_t(height) * outRow);
    if (!result)
        return nullptr;
    if (!m_image.m_inMemory && !m_store.IsOpen()) {
        bbPlatform::GlobalFree(result);
        ReportError("##err_read_temp_file##", nullptr);
        return nullptr;
    }
    bool read;
    {
        std::lock_guard<std::mutex> lock(m_rowMutex);
        read = (m_image.m_inMemory || m_store.CheckSaves()) && ReadRowsLocked(y, height, scratch.get());
    }
    if (!read) {
        bbPlatform::GlobalFree(result);
        // An in-memory image without pixels is refused quietly.
        if (!m_image.m_inMemory)
            ReportError("##err_read_temp_file##", nullptr);
        return nullptr;
    }
    if (!bbImage::ConvertRows(bbImage::LayoutOf(m_image), scratch.get(), height, rgb, result)) {
        ReportError("##err_unsupported_image_format##", nullptr);
        bbPlatform::GlobalFree(result);
        return nullptr;
    }
    return result;
}

const unsigned char* BitmapBuffer::Impl::LockGrayRows(unsigned y, unsigned height) const
{
    return LockView(y, height, false);
}

const unsigned char* BitmapBuffer::Impl::LockRGBRows(unsigned y, unsigned height) const
{
    return LockView(y, height, true);
}

// ---------------------------------------------------------------- public

unsigned char* BitmapBuffer::Impl::Lock(unsigned y, unsigned height)
{
    std::lock_guard<std::mutex> call(m_callMutex);
    return LockRows(y, height);
}

const unsigned char* BitmapBuffer::Impl::Lock(unsigned y, unsigned height) const
{
    std::lock_guard<std::mutex> call(m_callMutex);
    return LockRowsConst(y, height);
}

const unsigned char* BitmapBuffer::Impl::LockGray(unsigned y, unsigned height) const
{
    std::lock_guard<std::mutex> call(m_callMutex);
    return LockGrayRows(y, height);
}

const unsigned char* BitmapBuffer::Impl::LockRGB(unsigned y, unsigned height) const
{
    std::lock_guard<std::mutex> call(m_callMutex);
    return LockRGBRows(y, height);
}

void BitmapBuffer::Impl::Unlock(unsigned char* data)
{
    std::lock_guard<std::mutex> call(m_callMutex);
    UnlockRows(data);
}

unsigned char* BitmapBuffer::Lock(unsigned y, unsigned height) { return m_impl ? m_impl->Lock(y, height) : nullptr; }

const unsigned char* BitmapBuffer::Lock(unsigned y, unsigned height) const
{
    return m_impl ? static_cast<const Impl*>(m_impl)->Lock(y, height) : nullptr;
}

const unsigned char* BitmapBuffer::LockGray(unsigned y, unsigned height) const
{
    return m_impl ? m_impl->LockGray(y, height) : nullptr;
}

const unsigned char* BitmapBuffer::LockRGB(unsigned y, unsigned height) const
{
    return m_impl ? m_impl->LockRGB(y, height) : nullptr;
}

void BitmapBuffer::Unlock(unsigned char* data)
{
    if (m_impl)
        m_impl->Unlock(data);
    else
        ReportError("##err_unlock_part_never_locked##", nullptr);
}

void BitmapBuffer::Unlock(const unsigned char* data) const
{
    bbPlatform::GlobalFree(const_cast<unsigned char*>(data));
}
