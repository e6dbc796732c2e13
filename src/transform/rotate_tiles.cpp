// The free rotation's re-tiled source: LZ4 tiles in one scratch file, a
// bounded cache of decompressed tiles.
#include "transform/rotate_tiles.h"

#include <lz4.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "bitmapbuffer/errors.h"
#include "diagnostics/internal_assert.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "platform/names.h"
#include "store/store_internal.h"
#include "transform/geometry_internal.h"

namespace bbGeometry {

namespace {

// LZ4's fast mode for the tiles: they live for one call, so speed counts
// more than size. At the default the tiles took as long to compress as the
// result's bands, which the store must compress at its default.
constexpr int kAcceleration = 16;

// Workers that read the source to cut it: each holds one source band, and
// the source keeps about twice as many decompressed besides (its helpers
// decompress ahead). Two keep up with the decompression and hold 40 MB of
// a 20000-pixel-wide RGB source; eight would hold 130 MB, for little gain
// in time.
constexpr unsigned kCutters = 2;

}  // namespace

SourceTiles::SourceTiles(const BitmapBuffer& source, unsigned stripWidth, size_t cacheTiles, unsigned workers)
    : m_source(source),
      m_stripWidth(stripWidth),
      // Room for a few per worker beyond the one each pins at a time, so a
      // worker seldom waits for a slot.
      m_cacheTiles(std::max<size_t>(cacheTiles, size_t(4) * (workers ? workers : 1))),
      m_workers(workers ? workers : 1),
      m_bits(BitsPerPixel(source.Format()))
{
    BB_ASSERT(stripWidth > 0 && stripWidth % 8 == 0);
}

ScratchFile::~ScratchFile()
{
    if (m_directory.empty())
        return;
    // Quietly: the removal must not change the error a caller is about to
    // report.
    const int error = bbPlatform::GetLastError();
    for (bbPlatform::File& file : m_files)
        file.Close();
    for (const std::string& path : m_paths)
        bbPlatform::RemoveFile(path);
    bbPlatform::RemoveDirectory(m_directory);
    bbPlatform::SetLastError(error);
}

bool ScratchFile::Create(unsigned files)
{
    // A directory of the store's kind, made with its name in one step.
    m_directory = bbPlatform::MakeTempDirectory(bbStore::StorePrefix(BitmapBuffer::PID()));
    if (m_directory.empty())
        return false;
    m_files.resize(files);
    for (unsigned i = 0; i < files; ++i) {
        const std::string path =
            m_directory + "/" + bbNames::kRotationTilesName + (i ? std::to_string(i) : std::string());
        if (!m_files[i].CreateNew(path))
            return false;
        m_paths.push_back(path);
    }
    return true;
}

SourceTiles::~SourceTiles() = default;

size_t SourceTiles::ByteOf(unsigned x) const
{
    return m_bits == 1 ? x / 8 : size_t(x) * unsigned(m_bits / 8);
}

size_t SourceTiles::StripBytes(unsigned k) const
{
    const unsigned first = k * m_stripWidth;
    return RowBytes(std::min(m_stripWidth, m_source.Width() - first), m_bits);
}

size_t SourceTiles::TileBytes(unsigned k) const { return size_t(BAND_ROWS) * StripBytes(k); }

unsigned char* SourceTiles::Scratch(unsigned worker) const
{
    return m_scratch.get() + size_t(worker) * m_scratchBytes;
}

void SourceTiles::Fail(const char* key, bool withSystemText)
{
    if (m_failed.exchange(true))
        return;
    ReportError(key, withSystemText ? bbPlatform::SystemErrorText().c_str() : nullptr);
}

bool SourceTiles::Build()
{
    const unsigned W = m_source.Width(), H = m_source.Height();
    BB_ASSERT(W > 0 && H > 0 && m_bits > 0);
    m_strips = (W + m_stripWidth - 1) / m_stripWidth;
    m_bands = (H + BAND_ROWS - 1) / BAND_ROWS;
    const size_t tiles = size_t(m_strips) * m_bands;
    // The first strip is the widest. A worker's scratch holds a tile and
    // LZ4's worst case for it.
    m_slotBytes = TileBytes(0);
    if (m_slotBytes > size_t(LZ4_MAX_INPUT_SIZE)) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    m_scratchBytes = m_slotBytes + size_t(LZ4_compressBound(int(m_slotBytes)));
    const size_t slots = std::min(m_cacheTiles, tiles);
    const unsigned cutters = unsigned(std::min<size_t>(std::min(m_workers, kCutters), m_bands));
    m_scratch = bbPlatform::AllocBytes(m_scratchBytes * m_workers);
    m_slots = bbPlatform::AllocBytes(m_slotBytes * slots);
    // The readers go before their source.
    std::unique_ptr<bbImage::SourceRows> rows;
    std::vector<std::unique_ptr<bbImage::RowReader>> readers;
    bool made = m_scratch && m_slots;
    if (made) {
        try {
            m_entries.resize(tiles);
            m_freeSlots.reserve(slots);
            for (size_t i = slots; i-- > 0;)
                m_freeSlots.push_back(int32_t(i));
            rows.reset(new bbImage::SourceRows(m_source, cutters));
            for (unsigned w = 0; w < cutters; ++w)
                readers.emplace_back(new bbImage::RowReader(*rows));
        } catch (const std::bad_alloc&) {
            made = false;
        }
    }
    if (!made) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }

    if (!m_scratchFile.Create()) {
        ReportError("##err_write_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }

    // Each worker reads source bands and cuts each into its tiles, which it
    // compresses and appends to the file: nothing is allocated here beyond
    // what the source's reads allocate (and report). A tile always has
    // 128 rows; those below the source are zero and never sampled.
    const size_t sourceStride = rows->RowBytes();
    const int bands = int(m_bands);
#pragma omp parallel num_threads(cutters) if (cutters > 1)
    {
        const unsigned worker = unsigned(omp_get_thread_num());
        bbImage::RowReader& reader = *readers[worker];
        unsigned char* const tile = Scratch(worker);
        char* const packed = reinterpret_cast<char*>(tile + m_slotBytes);
        const int packedRoom = int(m_scratchBytes - m_slotBytes);
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < bands; ++b) {
            if (m_failed.load(std::memory_order_relaxed))
                continue;
            const unsigned y = unsigned(b) * BAND_ROWS;
            const unsigned n = std::min(BAND_ROWS, H - y);
            const uint8_t* source = reader.Rows(y, n);
            if (!source) {
                m_failed = true;  // reported by the read
                continue;
            }
            for (unsigned k = 0; k < m_strips && !m_failed.load(std::memory_order_relaxed); ++k) {
                const size_t bytes = StripBytes(k);
                const uint8_t* from = source + ByteOf(k * m_stripWidth);
                for (unsigned r = 0; r < n; ++r)
                    std::memcpy(tile + size_t(r) * bytes, from + size_t(r) * sourceStride, bytes);
                std::memset(tile + size_t(n) * bytes, 0, size_t(BAND_ROWS - n) * bytes);
                const int size = LZ4_compress_fast(reinterpret_cast<const char*>(tile), packed, int(TileBytes(k)),
                                                   packedRoom, kAcceleration);
                if (size <= 0) {
                    Fail("##err_no_memory##", false);  // as the store says it
                    break;
                }
                const unsigned long long at = m_end.fetch_add(static_cast<unsigned long long>(size));
                if (!m_scratchFile.File().WriteAllAt(packed, size_t(size), at)) {
                    Fail("##err_write_temp_file##", true);
                    break;
                }
                Entry& e = m_entries[size_t(b) * m_strips + k];
                e.offset = at;
                e.packed = uint32_t(size);
            }
        }
    }
    return !m_failed.load();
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

bool SourceTiles::Load(unsigned worker, int32_t index, int32_t slot, uint32_t pins, std::unique_lock<std::mutex>& lock)
{
    Entry& e = m_entries[size_t(index)];
    e.loading = true;
    lock.unlock();
    unsigned char* const into = m_slots.get() + size_t(slot) * m_slotBytes;
    char* const packed = reinterpret_cast<char*>(Scratch(worker) + m_slotBytes);
    const int bytes = int(TileBytes(unsigned(size_t(index) % m_strips)));
    bool read = m_scratchFile.File().ReadAllAt(packed, e.packed, e.offset);
    if (!read) {
        Fail("##err_read_temp_file##", true);
    } else if (LZ4_decompress_safe(packed, reinterpret_cast<char*>(into), int(e.packed), bytes) != bytes) {
        // The file was changed under the call.
        Fail("##err_read_temp_file##", false);
        read = false;
    }
    ++m_reads;
    lock.lock();
    e.loading = false;
    if (!read) {
        m_freeSlots.push_back(slot);
    } else {
        e.slot = slot;
        e.pins = pins;
        if (!pins)
            PushNewest(index);
    }
    if (m_waiting)
        m_loaded.notify_all();
    return read;
}

const unsigned char* SourceTiles::Pin(unsigned worker, unsigned k, unsigned b)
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
            return m_slots.get() + size_t(e.slot) * m_slotBytes;
        }
        // This worker reads the tile; others that want it wait. With
        // every slot pinned (more workers than slots) it waits too.
        if (!e.loading && (slot = TakeSlot()) >= 0)
            break;
        ++m_waiting;
        m_loaded.wait(lock);
        --m_waiting;
    }
    if (!Load(worker, index, slot, 1, lock))
        return nullptr;
    return m_slots.get() + size_t(e.slot) * m_slotBytes;
}

void SourceTiles::Prefetch(unsigned worker, uint32_t index)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Entry& e = m_entries[index];
    if (m_failed.load() || e.slot >= 0 || e.loading)
        return;
    const int32_t slot = TakeSlot();
    if (slot >= 0)
        Load(worker, int32_t(index), slot, 0, lock);
}

void SourceTiles::Unpin(unsigned k, unsigned b)
{
    const int32_t index = int32_t(size_t(b) * m_strips + k);
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry& e = m_entries[size_t(index)];
    if (--e.pins == 0) {
        PushNewest(index);
        // A worker may wait for a slot.
        if (m_waiting)
            m_loaded.notify_all();
    }
}

bool SourceTiles::CopyPatch(unsigned worker, unsigned x0, unsigned x1, unsigned y0, unsigned y1,
                            unsigned char* patch, size_t stride)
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
            const unsigned char* tile = Pin(worker, k, b);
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
