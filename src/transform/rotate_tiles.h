// The source of the free rotation re-tiled, for a store-mode source too
// large to read whole.
//
// A turned result row crosses the source diagonally: a 128-row band of the
// result needs source rows spanning its width times the tangent of the
// angle (thousands of rows), but only a narrow slanted strip of each. The
// source's own bands are whole rows, so reading what a result band needs
// from them would mean holding most of the source. SourceTiles instead
// copies the source once into tiles of 128 rows by a few hundred pixels,
// each compressed with LZ4 into one scratch file, and hands out rectangles
// of source pixels through a bounded cache of decompressed tiles shared by
// the workers.
//
// The scratch file lies alone in a store directory of its own (ScratchFile,
// which the quarter turns use as well) and goes with the object, also after
// a failure. One file, not
// a file per tile: a 20000 x 20000 picture has 12,000 tiles, and making
// and removing that many files costs more than the rotation.
//
// Internal to the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bitmapbuffer/BitmapBuffer.h"
#include "platform/platform.h"

namespace bbGeometry {

// The scratch files of one call, alone in a store directory of their own
// ("krot_<pid>_XXXXXX" in the temporary folder, so a sweep finds them after
// a crash); the object removes them and the directory, quietly (the
// system's last error kept for the caller's report), also after a failure.
class ScratchFile {
public:
    ScratchFile() = default;
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Makes the directory and `files` empty files in it. False (last error
    // set, nothing reported) when any cannot be made.
    bool Create(unsigned files = 1);
    bbPlatform::File& File(unsigned i = 0) { return m_files[i]; }
    const std::string& Directory() const { return m_directory; }

private:
    std::string m_directory;
    std::vector<std::string> m_paths;       // of the files made
    std::vector<bbPlatform::File> m_files;
};

class SourceTiles {
public:
    // Tiles of `stripWidth` pixels (a multiple of 8) by 128 rows of
    // `source`, used by workers 0 .. workers - 1, with `cacheTiles`
    // decompressed tiles held at most (four a worker at least).
    SourceTiles(const BitmapBuffer& source, unsigned stripWidth, size_t cacheTiles, unsigned workers);
    // Removes the scratch file and its directory.
    ~SourceTiles();
    SourceTiles(const SourceTiles&) = delete;
    SourceTiles& operator=(const SourceTiles&) = delete;

    // Makes the scratch file and copies the source into it, band by band
    // on up to two of the workers. False when that failed, reported where it failed
    // ("##err_no_memory##"; "##err_write_temp_file##" with the system's
    // text for the directory or a write, once; the source lock's read
    // error).
    bool Build();

    // Copies the source pixels of columns x0 .. x1 and rows y0 .. y1 (both
    // inclusive, inside the image; x0 a multiple of 8 for BW) into `patch`,
    // rows of `stride` bytes, the byte of column x0 first. Worker `worker`
    // may call it while the others do. False when a tile could not be read
    // ("##err_read_temp_file##", once for the call); every later call
    // fails too.
    bool CopyPatch(unsigned worker, unsigned x0, unsigned x1, unsigned y0, unsigned y1, unsigned char* patch,
                   size_t stride);

    // Reads tile `index` (strip + band * strips) into the cache unless it
    // is there or being read, without waiting for a slot; a failure is
    // reported as CopyPatch reports it, and fails the next CopyPatch.
    void Prefetch(unsigned worker, uint32_t index);

    // Tiles read from the scratch file so far (each read decompresses
    // one), and tiles in all: for the tests that check that the cache
    // keeps what is reused.
    size_t TileReads() const { return m_reads.load(); }
    size_t TileCount() const { return m_entries.size(); }

private:
    struct Entry {
        unsigned long long offset = 0;  // of its compressed bytes in the file
        uint32_t packed = 0;            // their count
        int32_t slot = -1;              // the cache slot holding the tile, -1 for none
        uint32_t pins = 0;              // copies from it under way
        bool loading = false;
        // Least recently used order of the held, unpinned tiles.
        int32_t older = -1, newer = -1;
    };

    // The tile of strip k, band b, held and pinned; null when it cannot be
    // read. Unpin gives it back to the cache.
    const unsigned char* Pin(unsigned worker, unsigned k, unsigned b);
    // Reads tile `index` into `slot` (m_mutex let go meanwhile) and makes
    // it held, pinned `pins` times; false when it cannot be read.
    bool Load(unsigned worker, int32_t index, int32_t slot, uint32_t pins, std::unique_lock<std::mutex>& lock);
    void Unpin(unsigned k, unsigned b);
    // Under m_mutex: the LRU list.
    void Unlink(int32_t index);
    void PushNewest(int32_t index);
    // Under m_mutex: a free slot, dropping the least recently used
    // unpinned tile for it when there is none; -1 when every slot is pinned.
    int32_t TakeSlot();
    // The first failure of the call is reported; later ones only stop.
    void Fail(const char* key, bool withSystemText);

    size_t ByteOf(unsigned x) const;
    size_t StripBytes(unsigned k) const;
    size_t TileBytes(unsigned k) const;
    unsigned char* Scratch(unsigned worker) const;

    const BitmapBuffer& m_source;
    const unsigned m_stripWidth;
    const size_t m_cacheTiles;  // cache slots
    const unsigned m_workers;
    const int m_bits;
    unsigned m_strips = 0, m_bands = 0;

    ScratchFile m_scratchFile;
    std::atomic<unsigned long long> m_end{0};  // bytes written to the file
    // Per worker: a tile being cut and its compressed bytes.
    size_t m_scratchBytes = 0;
    bbPlatform::HeapBytes m_scratch;

    std::mutex m_mutex;
    std::condition_variable m_loaded;
    unsigned m_waiting = 0;  // workers waiting on m_loaded
    std::vector<Entry> m_entries;  // index b * m_strips + k
    // The cache: slots of the largest tile, allocated once, so that the
    // tiles read and dropped all through the call never spread over the
    // workers' heaps.
    size_t m_slotBytes = 0;
    bbPlatform::HeapBytes m_slots;
    std::vector<int32_t> m_freeSlots;
    int32_t m_oldest = -1, m_newest = -1;
    std::atomic<bool> m_failed{false};
    std::atomic<size_t> m_reads{0};
};

}  // namespace bbGeometry
