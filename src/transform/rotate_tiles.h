// The source of the free rotation re-tiled, for a store-mode source too
// large to read whole.
//
// A turned result row crosses the source diagonally: a 128-row band of the
// result needs source rows spanning its width times the tangent of the
// angle (thousands of rows), but only a narrow slanted strip of each. The
// source's own bands are whole rows, so reading what a result band needs
// from them would mean holding most of the source. SourceTiles instead
// copies the source once into vertical strips of a few hundred pixels,
// each a scratch store-mode image of the source's format (so a tile is one
// 128-row band of a strip: 96 KiB, compressed in its own file), and hands
// out rectangles of source pixels through a bounded cache of decompressed
// tiles shared by the workers. The strips live in the temporary folder
// like every store and go with the object, also after a failure.
//
// Internal to the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bitmapbuffer/BitmapBuffer.h"
#include "platform/platform.h"

namespace bbGeometry {

class SourceTiles {
public:
    // Strips of `stripWidth` pixels (a multiple of 8) of `source`, read by
    // up to `workers` threads at once, with at most about `cacheBytes` of
    // decompressed tiles held.
    SourceTiles(const BitmapBuffer& source, unsigned stripWidth, size_t cacheBytes, unsigned workers);
    // Releases the held tiles and the strips with their stores.
    ~SourceTiles();
    SourceTiles(const SourceTiles&) = delete;
    SourceTiles& operator=(const SourceTiles&) = delete;

    // Makes the strips and copies the source into them, band by band on
    // `workers` threads. False when that failed: a strip that could not be
    // made or written, or a source band that could not be read, reported
    // where it failed ("##err_no_memory##", the store's write error, the
    // source lock's read error).
    bool Build();

    // Copies the source pixels of columns x0 .. x1 and rows y0 .. y1 (both
    // inclusive, inside the image; x0 a multiple of 8 for BW) into `patch`,
    // rows of `stride` bytes, the byte of column x0 first. Safe to call
    // from several workers at once. False when a tile could not be read
    // (reported by its lock, once for the call); every later call fails too.
    bool CopyPatch(unsigned x0, unsigned x1, unsigned y0, unsigned y1, unsigned char* patch, size_t stride);

    // Tiles read from the strips so far (each read decompresses one), for
    // the tests and benchmarks that check the cache keeps what is reused.
    size_t TileReads() const { return m_reads.load(); }
    size_t TileCount() const { return m_entries.size(); }

private:
    struct Entry {
        int32_t slot = -1;  // the cache slot holding the tile, -1 for none
        uint32_t pins = 0;  // copies from it under way
        bool loading = false;
        // Least recently used order of the held, unpinned tiles.
        int32_t older = -1, newer = -1;
    };

    // The tile of strip k, band b, held and pinned; null when it cannot be
    // read. Unpin gives it back to the cache.
    const unsigned char* Pin(unsigned k, unsigned b);
    void Unpin(unsigned k, unsigned b);
    // Under m_mutex: the LRU list.
    void Unlink(int32_t index);
    void PushNewest(int32_t index);
    // Under m_mutex: a free slot, dropping the least recently used
    // unpinned tile for it when there is none; -1 when every slot is pinned.
    int32_t TakeSlot();

    size_t ByteOf(unsigned x) const;
    size_t StripBytes(unsigned k) const;

    const BitmapBuffer& m_source;
    const unsigned m_stripWidth;
    const size_t m_cacheTiles;  // cache slots
    const unsigned m_workers;
    const int m_bits;
    unsigned m_strips = 0, m_bands = 0;
    std::vector<BitmapBuffer*> m_stripImages;

    std::mutex m_mutex;
    std::condition_variable m_loaded;
    std::vector<Entry> m_entries;  // index b * m_strips + k
    // The cache: m_cacheTiles slots of m_tileBytes, allocated once, so
    // that the tiles read and dropped all through the call never spread
    // over the workers' heaps.
    size_t m_tileBytes = 0;
    bbPlatform::HeapBytes m_slotBytes;
    std::vector<int32_t> m_freeSlots;
    int32_t m_oldest = -1, m_newest = -1;
    std::atomic<bool> m_failed{false};
    std::atomic<size_t> m_reads{0};
};

}  // namespace bbGeometry
