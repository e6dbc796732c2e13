// The free rotation's re-tiled source: strips in the store, a bounded cache
// of their decompressed bands.
#include "transform/rotate_tiles.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "bitmapbuffer/errors.h"
#include "diagnostics/internal_assert.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "store/TmpFile.h"
#include "transform/geometry_internal.h"

namespace bbGeometry {

SourceTiles::SourceTiles(const BitmapBuffer& source, unsigned stripWidth, size_t cacheBytes, unsigned workers)
    : m_source(source),
      m_stripWidth(stripWidth),
      // Whole tiles, and never fewer than the workers pin at once (a patch
      // spans a few tiles each way), so a worker never waits for room.
      m_cacheTiles(std::max<size_t>(cacheBytes / (size_t(BAND_ROWS) * RowBytes(stripWidth, BitsPerPixel(source.Format()))),
                                    size_t(16) * workers)),
      m_workers(workers ? workers : 1),
      m_bits(BitsPerPixel(source.Format()))
{
    BB_ASSERT(stripWidth > 0 && stripWidth % 8 == 0);
}

SourceTiles::~SourceTiles()
{
    for (BitmapBuffer* strip : m_stripImages)
        if (strip)
            bbPlatform::ReleaseImage(strip);
}

size_t SourceTiles::ByteOf(unsigned x) const
{
    return m_bits == 1 ? x / 8 : size_t(x) * unsigned(m_bits / 8);
}

size_t SourceTiles::StripBytes(unsigned k) const
{
    const unsigned first = k * m_stripWidth;
    return RowBytes(std::min(m_stripWidth, m_source.Width() - first), m_bits);
}

bool SourceTiles::Build()
{
    const unsigned W = m_source.Width(), H = m_source.Height();
    BB_ASSERT(W > 0 && H > 0 && m_bits > 0);
    m_strips = (W + m_stripWidth - 1) / m_stripWidth;
    m_bands = (H + BAND_ROWS - 1) / BAND_ROWS;
    // Strips of whole bands: every band is written whole, so each goes
    // straight to its file when it is unlocked and a failed write is
    // reported as one, never later as a failed read. The rows below the
    // source stay zero and are never sampled.
    const unsigned stripHeight = m_bands * BAND_ROWS;
    if (stripHeight < H) {  // past the row count an image can have
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    std::vector<std::unique_ptr<bbImage::RowReader>> readers;
    std::unique_ptr<bbImage::SourceRows> rows;
    const size_t slots = std::min(m_cacheTiles, size_t(m_strips) * m_bands);
    m_tileBytes = size_t(BAND_ROWS) * StripBytes(0);
    m_slotBytes = bbPlatform::AllocBytes(slots * m_tileBytes);
    if (!m_slotBytes) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    try {
        m_stripImages.assign(m_strips, nullptr);
        m_entries.resize(size_t(m_strips) * m_bands);
        m_freeSlots.reserve(slots);
        for (size_t i = slots; i-- > 0;)
            m_freeSlots.push_back(int32_t(i));
        rows.reset(new bbImage::SourceRows(m_source, m_workers));
        for (unsigned w = 0; w < m_workers; ++w)
            readers.emplace_back(new bbImage::RowReader(*rows));
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    for (unsigned k = 0; k < m_strips; ++k) {
        const unsigned width = std::min(m_stripWidth, W - k * m_stripWidth);
        m_stripImages[k] = bbImage::NewImage(width, stripHeight, unsigned(StripBytes(k)), m_source.Format(),
                                             m_source.Resolution(), 0, nullptr, false);
        // Made and reported as the result image is.
        if (!m_stripImages[k] || !bbImage::HasPixels(*m_stripImages[k]))
            return false;
    }

    // Each worker reads source bands and cuts each into its strips' bands.
    // Workers start at different strips, so two of them seldom wait for one
    // strip's row mutex, under which its bands are compressed. Nothing is
    // allocated here beyond what the locks allocate (and report).
    const size_t sourceStride = rows->RowBytes();
    std::atomic<bool> failed{false};
    const int bands = int(m_bands);
    const unsigned workers = unsigned(std::min<size_t>(m_workers, m_bands));
#pragma omp parallel num_threads(workers) if (workers > 1)
    {
        bbImage::RowReader& reader = *readers[size_t(omp_get_thread_num()) % readers.size()];
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < bands; ++b) {
            if (failed.load(std::memory_order_relaxed))
                continue;
            const unsigned y = unsigned(b) * BAND_ROWS;
            const unsigned n = std::min(BAND_ROWS, H - y);
            const uint8_t* source = reader.Rows(y, n);
            if (!source) {
                failed = true;
                continue;
            }
            const unsigned first = unsigned((size_t(b) % workers) * m_strips / workers);
            for (unsigned q = 0; q < m_strips; ++q) {
                const unsigned k = (first + q) % m_strips;
                BitmapBuffer& strip = *m_stripImages[k];
                const size_t bytes = StripBytes(k);
                unsigned char* band = bbImage::LockRowsForOverwrite(strip, y, BAND_ROWS);
                if (!band) {
                    failed = true;
                    break;
                }
                const uint8_t* from = source + ByteOf(k * m_stripWidth);
                for (unsigned r = 0; r < n; ++r)
                    std::memcpy(band + size_t(r) * bytes, from + size_t(r) * sourceStride, bytes);
                std::memset(band + size_t(n) * bytes, 0, size_t(BAND_ROWS - n) * bytes);
                bbImage::UnlockRows(strip, band);
                // A band that could not be written closed the strip's store.
                if (!bbImage::HasPixels(strip)) {
                    failed = true;
                    break;
                }
            }
        }
    }
    return !failed.load();
}

void SourceTiles::Unlink(int32_t index)
{
    Entry& e = m_entries[size_t(index)];
    if (e.older >= 0)
        m_entries[size_t(e.older)].newer = e.newer;
    else
        m_oldest = e.newer;
    if (e.newer >= 0)
        m_entries[size_t(e.newer)].older = e.older;
    else
        m_newest = e.older;
    e.older = e.newer = -1;
}

void SourceTiles::PushNewest(int32_t index)
{
    Entry& e = m_entries[size_t(index)];
    e.older = m_newest;
    e.newer = -1;
    if (m_newest >= 0)
        m_entries[size_t(m_newest)].newer = index;
    else
        m_oldest = index;
    m_newest = index;
}

int32_t SourceTiles::TakeSlot()
{
    if (!m_freeSlots.empty()) {
        const int32_t slot = m_freeSlots.back();
        m_freeSlots.pop_back();
        return slot;
    }
    if (m_oldest < 0)
        return -1;
    const int32_t index = m_oldest;
    Unlink(index);
    Entry& e = m_entries[size_t(index)];
    const int32_t slot = e.slot;
    e.slot = -1;
    return slot;
}

const unsigned char* SourceTiles::Pin(unsigned k, unsigned b)
{
    const int32_t index = int32_t(size_t(b) * m_strips + k);
    Entry& e = m_entries[size_t(index)];
    std::unique_lock<std::mutex> lock(m_mutex);
    int32_t slot = -1;
    for (;;) {
        if (m_failed.load())
            return nullptr;
        if (e.slot >= 0) {
            if (e.pins++ == 0)
                Unlink(index);
            return m_slotBytes.get() + size_t(e.slot) * m_tileBytes;
        }
        // This worker reads the tile; others that want it wait. With
        // every slot pinned (more workers than slots) it waits too.
        if (!e.loading && (slot = TakeSlot()) >= 0)
            break;
        m_loaded.wait(lock);
    }
    e.loading = true;
    lock.unlock();
    unsigned char* const into = m_slotBytes.get() + size_t(slot) * m_tileBytes;
    // The lock's copy is freed at once on this thread, so its memory is
    // the same block again for the next read.
    const unsigned char* rows = bbImage::LockRowsConst(*m_stripImages[k], b * BAND_ROWS, BAND_ROWS);
    if (rows) {
        std::memcpy(into, rows, size_t(BAND_ROWS) * StripBytes(k));
        m_stripImages[k]->Unlock(rows);
    }
    ++m_reads;
    lock.lock();
    e.loading = false;
    if (!rows) {
        m_freeSlots.push_back(slot);
        m_failed = true;
    } else {
        e.slot = slot;
        e.pins = 1;
    }
    m_loaded.notify_all();
    return rows ? into : nullptr;
}

void SourceTiles::Unpin(unsigned k, unsigned b)
{
    const int32_t index = int32_t(size_t(b) * m_strips + k);
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry& e = m_entries[size_t(index)];
    if (--e.pins == 0) {
        PushNewest(index);
        // A worker may wait for a slot.
        m_loaded.notify_all();
    }
}

bool SourceTiles::CopyPatch(unsigned x0, unsigned x1, unsigned y0, unsigned y1, unsigned char* patch, size_t stride)
{
    // The patch's bytes: from the byte of column x0 to the last byte of
    // column x1.
    const size_t first = ByteOf(x0);
    const size_t last = m_bits == 1 ? x1 / 8 : ByteOf(x1) + unsigned(m_bits / 8) - 1;
    for (unsigned k = x0 / m_stripWidth; k <= x1 / m_stripWidth; ++k) {
        const size_t stripFirst = ByteOf(k * m_stripWidth);
        const size_t stripBytes = StripBytes(k);
        const size_t from = std::max(first, stripFirst);
        const size_t to = std::min(last, stripFirst + stripBytes - 1);
        for (unsigned b = y0 / BAND_ROWS; b <= y1 / BAND_ROWS; ++b) {
            const unsigned char* tile = Pin(k, b);
            if (!tile)
                return false;
            const unsigned top = b * BAND_ROWS;
            const unsigned r0 = std::max(y0, top), r1 = std::min(y1, top + BAND_ROWS - 1);
            for (unsigned r = r0; r <= r1; ++r)
                std::memcpy(patch + size_t(r - y0) * stride + (from - first),
                            tile + size_t(r - top) * stripBytes + (from - stripFirst), to - from + 1);
            Unpin(k, b);
        }
    }
    return true;
}

}  // namespace bbGeometry
