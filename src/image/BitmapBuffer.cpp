// BitmapBuffer: construction, copies, growth, destruction and the
// process-wide settings.
#include "bitmapbuffer/BitmapBuffer.h"

#include <atomic>
#include <cstring>
#include <new>

#include "bitmapbuffer/errors.h"
#include "diagnostics/OutputStuff.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "store/store_internal.h"

namespace {

// One 32-bit word each, read and written without locks.
int g_pid = -1;
unsigned g_previewResolution = 100;
int g_minimumPreviewSize = -1;
// Set by a host at any time, possibly while another thread makes a preview.
std::atomic<bool> g_previewNeverEnlarges{false};

size_t BlockBytes(unsigned height, unsigned bytesPerRow)
{
    return size_t(height) * size_t(bytesPerRow);
}

// The implementation of a new image; null, reported, when there is no memory.
BitmapBuffer::Impl* NewImpl(BitmapBuffer& image)
{
    auto* impl = new (std::nothrow) BitmapBuffer::Impl(image);
    if (!impl)
        ReportError("##err_no_memory##", nullptr);
    return impl;
}

}  // namespace

void BitmapBuffer::SetPID(int pid) { g_pid = pid; }
int BitmapBuffer::PID() { return g_pid; }
unsigned BitmapBuffer::PreviewResolution() { return g_previewResolution; }
void BitmapBuffer::SetPreviewResolution(unsigned resolution) { g_previewResolution = resolution; }
int BitmapBuffer::MinimumPreviewSize() { return g_minimumPreviewSize; }
void BitmapBuffer::SetMinimumPreviewSize(int pixels) { g_minimumPreviewSize = pixels; }
bool BitmapBuffer::PreviewNeverEnlarges() { return g_previewNeverEnlarges.load(std::memory_order_relaxed); }
void BitmapBuffer::SetPreviewNeverEnlarges(bool on) { g_previewNeverEnlarges.store(on, std::memory_order_relaxed); }

BitmapBuffer::BitmapBuffer(unsigned width, unsigned height, unsigned bytesPerRow, ImageFormat format,
                           int resolution, int colorCount, const kro_palette* palette, bool inMemory)
    : m_width(width),
      m_height(height),
      m_bytesPerRow(bytesPerRow),
      m_format(format),
      m_resolution(resolution),
      m_colorCount(colorCount),
      m_inMemory(inMemory)
{
    std::memset(&m_palette, 0, sizeof m_palette);
    if (palette)
        std::memcpy(&m_palette, palette, sizeof m_palette);
    try {
        m_originalFileInfo = std::make_shared<OriginalFileInfo>();
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
    }
    m_impl = NewImpl(*this);
    if (m_impl)
        m_impl->MakeBlank();
}

BitmapBuffer::BitmapBuffer(const BitmapBuffer& source)
    : m_width(source.m_width),
      m_height(source.m_height),
      m_bytesPerRow(source.m_bytesPerRow),
      m_format(source.m_format),
      m_resolution(source.m_resolution),
      m_colorCount(0),
      m_inMemory(source.m_inMemory),
      m_originalFileInfo(source.m_originalFileInfo)
{
    std::memset(&m_palette, 0, sizeof m_palette);
    m_impl = NewImpl(*this);
    if (m_impl)
        m_impl->CopyRowsFrom(source, false);
}

BitmapBuffer::BitmapBuffer(const BitmapBuffer* source)
    : m_width(source->m_width),
      m_height(source->m_height),
      m_bytesPerRow(source->m_bytesPerRow),
      m_format(source->m_format),
      m_resolution(source->m_resolution),
      m_colorCount(0),
      m_inMemory(source->m_inMemory),
      m_originalFileInfo(source->m_originalFileInfo)
{
    std::memset(&m_palette, 0, sizeof m_palette);
    m_impl = NewImpl(*this);
    if (m_impl)
        m_impl->CopyRowsFrom(*source, true);
}

BitmapBuffer::~BitmapBuffer()
{
    delete m_impl;
    m_impl = nullptr;
}

void BitmapBuffer::IncreaseInBottom(unsigned rows)
{
    if (m_impl)
        m_impl->IncreaseInBottom(rows);
    else
        ReportError("##err_no_memory##", nullptr);
}

void BitmapBuffer::SetResolution(int resolution) const { m_resolution = resolution; }

// ------------------------------------------------------------ the implementation

void BitmapBuffer::Impl::MakeBlank()
{
    BitmapBuffer& b = m_image;
    if (b.m_inMemory) {
        // The block starts zero. It is not filled here: every row is marked
        // zero instead, and the rows read as zero until they are written
        // (see m_zeroRows), so a new image costs no pass over its block.
        const size_t bytes = BlockBytes(b.m_height, b.m_bytesPerRow);
        m_memory = static_cast<unsigned char*>(bbPlatform::AllocBlock(bytes, false));
        if (!m_memory) {
            ReportError("##err_no_memory##", nullptr);
            return;
        }
        try {
            m_zeroRows.assign(b.m_height, true);
        } catch (const std::bad_alloc&) {
            std::memset(m_memory, 0, bytes);
        }
        return;
    }
    // A store that cannot be created stays closed; the row operations fail later.
    m_store.Create(bbStore::StorePrefix(BitmapBuffer::PID()), b.m_height, b.m_bytesPerRow, b.m_width,
                   short(BitsPerPixel(b.m_format)), b.m_format, short(b.m_resolution));
}

BitmapBuffer::Impl::~Impl()
{
    if (m_memory) {
        bbPlatform::GlobalFree(m_memory);
        m_memory = nullptr;
    }
    if (!m_image.m_inMemory)
        m_store.Close();
    std::free(m_preview);
    m_preview = nullptr;
    // Row copies still held by callers stay theirs to free.
    m_parts.clear();
}

void BitmapBuffer::Impl::FillZeroRows()
{
    const size_t bpr = m_image.m_bytesPerRow;
    if (m_memory)
        for (size_t row = 0; row < m_zeroRows.size(); ++row)
            if (m_zeroRows[row])
                std::memset(m_memory + row * bpr, 0, bpr);
    m_zeroRows.clear();
}

unsigned char* BitmapBuffer::Impl::DirectRows()
{
    FillZeroRows();
    m_previewValid = false;
    return m_memory;
}

void BitmapBuffer::Impl::CopyRowsFrom(const BitmapBuffer& source, bool reportWriteFailure)
{
    BitmapBuffer& b = m_image;
    if (source.m_format == RGB256) {
        b.m_palette = source.m_palette;
        b.m_colorCount = source.m_colorCount;
    }
    const Impl* from = source.m_impl;

    if (b.m_inMemory) {
        m_memory = static_cast<unsigned char*>(
            bbPlatform::GlobalAlloc(bbPlatform::GMEM_ZEROINIT, BlockBytes(b.m_height, b.m_bytesPerRow)));
        if (!m_memory) {
            ReportError("##err_no_memory##", nullptr);
            return;
        }
        if (!from)
            return;
        // Under the source's row mutex, like the store-mode copy below, so a
        // worker writing rows back meanwhile never leaves the block and its
        // marks out of step.
        std::lock_guard<std::mutex> rows(from->m_rowMutex);
        if (from->m_memory) {
            // Rows the source has never written are zero in the new block
            // already and stay marked so.
            bbImage::CopyRowsAsRead(m_memory, from->m_memory, from->m_zeroRows, 0, b.m_height, b.m_bytesPerRow,
                                    true);
            try {
                m_zeroRows = from->m_zeroRows;
            } catch (const std::bad_alloc&) {
                m_zeroRows.clear();
            }
        }
        return;
    }

    if (!m_store.Create(bbStore::StorePrefix(BitmapBuffer::PID()), b.m_height, b.m_bytesPerRow, b.m_width,
                        short(BitsPerPixel(b.m_format)), b.m_format, short(b.m_resolution)))
        return;
    for (unsigned row = 0; row < b.m_height; ++row) {
        // The same one-row read the const Lock performs, through the
        // source's own row mutex.
        const unsigned char* copy = from ? from->LockRowsConst(row, 1) : nullptr;
        bool ok = copy != nullptr;
        bool writeFailed = false;
        if (ok) {
            ok = m_store.WriteRow(row, copy);
            writeFailed = !ok;
            bbPlatform::GlobalFree(const_cast<unsigned char*>(copy));
        }
        if (!ok) {
            m_store.Close();
            if (writeFailed && reportWriteFailure)
                ReportError("##err_write_temp_file##", nullptr);
            return;
        }
    }
}

void BitmapBuffer::Impl::IncreaseInBottom(unsigned rows)
{
    BitmapBuffer& b = m_image;
    std::lock_guard<std::mutex> call(m_callMutex);
    m_previewValid = false;
    const unsigned long long newHeight = (unsigned long long)b.m_height + rows;
    if (newHeight > 0xFFFFFFFFull) {
        ReportError("##err_no_memory##", nullptr);
        return;
    }
    if (b.m_inMemory) {
        // On failure the old block and the old height stay: never a
        // dangling block, never a height the block does not cover.
        auto* block = static_cast<unsigned char*>(
            bbPlatform::GlobalAlloc(bbPlatform::GMEM_ZEROINIT, BlockBytes(unsigned(newHeight), b.m_bytesPerRow)));
        if (!block) {
            ReportError("##err_no_memory##", nullptr);
            return;
        }
        std::unique_lock<std::mutex> rows_(m_rowMutex);
        // The block goes: no call may be reading it in place.
        WaitForInPlaceReaders(rows_);
        if (m_memory)
            bbImage::CopyRowsAsRead(block, m_memory, m_zeroRows, 0, b.m_height, b.m_bytesPerRow, true);
        bbPlatform::GlobalFree(m_memory);
        m_memory = block;
        b.m_height = unsigned(newHeight);
        // The old rows marked zero were not copied and are zero in the new
        // (zero-filled) block, like the rows added.
        try {
            if (!m_zeroRows.empty())
                m_zeroRows.resize(size_t(newHeight), true);
        } catch (const std::bad_alloc&) {
            m_zeroRows.clear();
        }
        return;
    }
    std::lock_guard<std::mutex> rows_(m_rowMutex);
    // The store adds the rows unwritten (reading as 0xFF), or keeps its
    // height when it cannot (reported).
    if (m_store.CheckSaves() && m_store.Grow(unsigned(newHeight)))
        b.m_height = unsigned(newHeight);
}

namespace bbPlatform {

void ReleaseImage(BitmapBuffer* image)
{
    if (!image)
        return;
    image->~BitmapBuffer();
    GlobalFree(image);
}

}  // namespace bbPlatform
