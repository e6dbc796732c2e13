// The band store behind a store-mode image.
//
// A store is a directory in the temporary folder with one file per band of
// BAND_ROWS rows, named by the band's first row in decimal. A band file is a
// 4-byte little-endian length L followed by one raw LZ4 block of L bytes that
// decompresses to exactly BAND_ROWS * bytesPerRow bytes. At most one band is
// held in memory at a time.
//
// The store also keeps which rows were ever written and the rule for the
// others: a row whose flag is clear reads as 0xFF bytes, whatever its band
// holds (a band still starts as zero bytes, so the band files of a store
// are the same whichever rows were written). Every write marks its rows.
//
// It knows nothing of the image that owns it: the directory prefix, the
// geometry and when to lock come from the caller. Every call runs under
// the owning image's row or call mutex, except the static readers of a
// BandSnapshot.
//
// Saves may run behind the caller: a whole band an Unlock or a
// transformation's result hands over (WriteRowsBehind, ReplaceBand) is
// compressed and written by a helper (store/helpers.h) or, when the
// helpers hold as many of this store's saves as they may, by the caller
// itself (a transformation's worker) or after the caller waited for one
// of them to end (an Unlock). The first band an Unlock hands over has its
// file made, with room for it, by that Unlock. The held band is still
// saved where it is let go. Until its file
// is written a band reads as the bytes handed over. A failed save is kept;
// the row operation that learns of it (CheckSaves) reports it, once, on its
// own thread and closes the store, as after a failed write. Closing,
// releasing and adopting wait for every save first.
//
// Internal to the library; not installed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bitmapbuffer/types.h"
#include "platform/platform.h"

constexpr unsigned BAND_ROWS = 128;

namespace bbStore {
#if defined(BB_TEST_HOOKS)
// Test builds only: the most saves of one store that were on the helpers
// at once and that were in flight at all (on the helpers or their
// callers), since the last reset; and a pause at the start of every save,
// so that saves pile up as they do behind a fast kernel.
struct SavesInFlightForTests {
    size_t onHelpers = 0, inFlight = 0;
};
SavesInFlightForTests MostSavesInFlight();
void ResetSavesInFlightForTests();
void SetSaveDelayForTests(unsigned microseconds);
#endif
}  // namespace bbStore

// What a band read found wrong, kept for its caller to report when the
// rows are needed (a band read ahead of them reports nothing itself).
struct BandError {
    bool set = false;
    const char* key = nullptr;
    bool hasDetail = false;
    std::string detail;
    // Keeps the first failure only.
    void Set(const char* errorKey, const char* errorDetail);
    // ReportError with the key and detail kept (nothing when none was set).
    void Report() const;
};

// One band: its file, and its bytes while it is the held one.
class ImageBlock {
public:
    ImageBlock(unsigned bytesPerRow, unsigned firstRow, const std::string& directory);
    ~ImageBlock();  // deletes the band file
    ImageBlock(const ImageBlock&) = delete;
    ImageBlock& operator=(const ImageBlock&) = delete;

    // Writes the band to its file if it changed, then releases the bytes.
    bool Save();
    // Writes `bytes` (a whole band) to the band's file as its new content,
    // without holding them; any held bytes are dropped once that succeeded.
    // `buffer`, when given, holds ScratchBytes() and is used for the
    // compressed band instead of a buffer of its own.
    bool SaveBytes(const uint8_t* bytes, uint8_t* buffer);
    // SaveBytes' compression and file write alone: the band's bytes and
    // state stay as they are, except that it is marked saved once its file
    // is whole. What fails goes to `error`, or is reported when it is null.
    // Safe outside the owner's mutex: it touches only the file and the flag.
    // `reserved`, when given, is the band's ".part" file as ReserveFile
    // made it, written instead of a new one (and closed either way).
    bool WriteFile(const uint8_t* bytes, uint8_t* buffer, BandError* error,
                   bbPlatform::File* reserved = nullptr);
    // Makes the band's ".part" file with room for the largest compressed
    // band, so that a folder too full (or a file size limit too low) for
    // it fails here rather than in a save behind the caller. False, with
    // nothing left behind and the last error kept, when it cannot.
    bool ReserveFile(bbPlatform::File& file) const;
    // Removes what ReserveFile made, for a save that is not done.
    void DropReserved(bbPlatform::File& file) const;
    // Bytes of the largest compressed band with its length: LZ4's worst case.
    size_t ScratchBytes() const;
    // Reads the band from its file (a zero band when there is none) and holds it.
    bool Load();
    // Reads the band from its file into `destination` (a whole band) without
    // holding it; a band never saved reads as zero bytes.
    // `buffer`, when given, holds ScratchBytes() for the compressed band.
    bool LoadInto(uint8_t* destination, uint8_t* buffer) const;
    // LoadInto for the band file `fileName` of n bytes (saved: a missing
    // file is damage), outside any lock; errors go to `error`, or are
    // reported when it is null.
    static bool ReadFile(const std::string& fileName, bool saved, size_t n, uint8_t* destination, BandError* error);
    // Holds `bytes` (a whole band) as its content, unchanged.
    void Hold(std::shared_ptr<uint8_t[]> bytes) { m_data = std::move(bytes); m_dirty = false; }
    // The held bytes, no longer held.
    std::shared_ptr<uint8_t[]> TakeData() { m_dirty = false; return std::move(m_data); }

    uint8_t* Data() { return m_data.get(); }
    bool Held() const { return m_data != nullptr; }
    void MarkDirty() { m_dirty = true; }
    bool Dirty() const { return m_dirty; }
    // Drops the held bytes without saving.
    void Drop() { m_data.reset(); m_dirty = false; }
    // Forgets the file without deleting it (the directory was handed over).
    void Disown() { m_fileName.clear(); }
    // The band has a file of its own (saved, or adopted with a hand-over):
    // from then on a missing file is damage, not a band never written.
    void MarkSaved() { m_saved = true; }
    bool Saved() const { return m_saved; }
    const std::string& FileName() const { return m_fileName; }
    unsigned FirstRow() const { return m_firstRow; }

private:
    size_t BandBytes() const { return size_t(BAND_ROWS) * m_bytesPerRow; }
    // ReadFile into `destination`, the packed bytes in `buffer` (null: a
    // buffer of the thread's own).
    static bool ReadFileInto(const std::string& fileName, bool saved, size_t n, uint8_t* destination,
                             uint8_t* buffer, BandError* error);

    uint32_t m_firstRow;
    uint32_t m_bytesPerRow;
    std::shared_ptr<uint8_t[]> m_data;
    std::string m_fileName;
    bool m_dirty = false;
    // Set by a save behind the owner, read under its mutex.
    std::atomic<bool> m_saved{false};
};

// A band as its store holds it at one moment, taken under the owner's row
// mutex (TmpFile::Snapshot) and read outside it (TmpFile::ReadSnapshot).
struct BandSnapshot {
    std::string fileName;  // its file
    bool saved = false;
    // The held band's bytes (a copy) or those of a save not yet done; null
    // when the band is in its file.
    std::shared_ptr<const uint8_t[]> bytes;
    unsigned firstRow = 0;
    unsigned rows = 0;  // rows of the band inside the image
    // The rows-written flags of those rows.
    bool written[BAND_ROWS] = {};
    bool AnyWritten() const;
    bool AllWritten() const;
};

// A store's geometry, as its hand-over's description file records it.
struct StoreGeometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerRow = 0;
    int16_t bitsPerPixel = 0;
    uint32_t format = 0;  // an ImageFormat
    uint16_t resolution = 0;
};

class TmpFile {
public:
    TmpFile() = default;
    ~TmpFile();
    TmpFile(const TmpFile&) = delete;
    TmpFile& operator=(const TmpFile&) = delete;

    // Makes a new store directory "<temp folder>/<prefix>XXXXXX" for an
    // image of `height` rows, every row unwritten. False when the directory
    // or the bands cannot be had (the store stays closed); a failure to
    // allocate the rows-written flags is reported ("##err_no_memory##").
    bool Create(const std::string& prefix, unsigned height, unsigned bytesPerRow, unsigned width,
                short bitsPerPixel, ImageFormat format, short resolution);

    // ---- rows ----
    // Reads one row / `count` consecutive rows (rows of BytesPerRow() bytes,
    // back to back). A row never written reads as 0xFF bytes; a run of
    // written rows is read in one pass, which decompresses the bands it
    // covers whole straight into `destination`, several at once.
    bool ReadRow(unsigned row, void* destination);
    bool ReadRows(unsigned firstRow, unsigned count, uint8_t* destination);
    // Writes one row / `count` consecutive rows and marks them written.
    // Bands that the rows cover whole are compressed straight from `source`
    // to their files, several at once, without being read first.
    bool WriteRow(unsigned row, const void* source);
    bool WriteRows(unsigned firstRow, unsigned count, const uint8_t* source);
    // WriteRows of rows whose block `owner` the store may keep: bands they
    // cover whole are saved behind the caller from `source` itself (no
    // copy). Saves the caller must see to itself (back-pressure: wait for
    // a helper, or save the first band where its room cannot be had) are
    // appended to `runHere`, to be run outside its locks; on failure they
    // have been run already.
    bool WriteRowsBehind(unsigned firstRow, unsigned count, const uint8_t* source,
                         const std::shared_ptr<uint8_t[]>& owner, std::vector<std::function<void()>>& runHere);
    // Writes every row never written as 0xFF bytes (what it reads as), so
    // the band files hold the rows as they read. False, with the store
    // closed, when a row cannot be written or no row buffer can be had
    // ("##err_no_memory##").
    bool FillUnwrittenRows();
    bool RowWritten(unsigned row) const { return row < m_written.size() && m_written[row]; }
    // Adds unwritten rows at the bottom; false ("##err_no_memory##"
    // reported, nothing changed) when their flags cannot be had.
    bool Grow(unsigned newHeight);
    // Saves the held band (if changed) and holds none; false if saving failed.
    bool SaveCurrent();
    // Deletes the band files and the directory; the store is closed.
    // Waits for the saves behind the caller first.
    void Close();

    // ---- bands read and written outside the owner's mutex ----
    // Takes band `band` as it reads now (the held band's bytes copied, a
    // pending save's shared). False when the store is closed, the band is
    // not there or no copy can be had ("##err_no_memory##" kept in `error`).
    bool Snapshot(size_t band, BandSnapshot& snapshot, BandError& error) const;
    // The band's bytes as stored (rows never written as they lie in the
    // band, padding rows included) into `destination`, a whole band;
    // errors kept in `error`. Takes no lock.
    static bool ReadSnapshot(const BandSnapshot& snapshot, size_t bandBytes, uint8_t* destination, BandError& error);
    // The file of band `band` when its bytes lie there (saved, neither held
    // nor being saved); false otherwise.
    bool FileToRead(size_t band, std::string& fileName) const;
    // Has the system read the band file `fileName` into memory ahead of a
    // read (opened as a read opens it; quiet, whatever fails). Takes no lock.
    static void ReadFileAhead(const std::string& fileName);
    // Band `band` becomes `bytes` (a whole band, unchanged from now on):
    // its rows inside the image are marked written, a held copy of it is
    // dropped and the save is queued. A save the caller must do itself is
    // left in `runHere`, to be run outside its locks.
    // At most `mostBehind` saves of the store are then on the helpers (see
    // bbStore::SavesBehind); beyond that the caller saves the band.
    bool ReplaceBand(size_t band, std::shared_ptr<const uint8_t[]> bytes, std::function<void()>& runHere,
                     size_t mostBehind);
    // Waits until every save behind the caller has ended.
    void WaitSaves();
    // True once a save behind the caller failed.
    bool SaveFailed() const;
    // Closes the store if a save behind the caller failed, reporting the
    // failure (once, with what the save found); true when it is open.
    bool CheckSaves();

    // ---- hand-over ----
    // Writes the description file (reported on failure), saves every
    // changed band (a band that cannot be saved loses its file, so an
    // adopter refuses the directory rather than read stale pixels) and
    // closes the store without deleting anything. Returns the directory.
    std::string Release();
    // After the released directory was moved away: forgets its path and
    // band files, so closing the store never deletes in a directory that
    // another store may come to have the same name.
    void Forget();
    // Adopts a released directory `name`: checks it where it lies (ours, a
    // plausible description, every band file there), moves it to a new
    // "<prefix>XXXXXX" of the temporary folder and opens it there with
    // every row written. On failure the directory is back where it was
    // (when it had been moved), the store is closed and what went wrong is
    // reported ("##err_read_temp_file##", "##err_write_temp_file##",
    // "##err_rename_file##" or "##err_no_memory##").
    bool Adopt(const char* name, const std::string& prefix);

    // ---- what it is ----
    bool IsOpen() const { return m_open; }
    const std::string& Path() const { return m_path; }
    unsigned Height() const { return m_geometry.height; }
    unsigned Width() const { return m_geometry.width; }
    unsigned BytesPerRow() const { return m_geometry.bytesPerRow; }
    short BitsPerPixel() const { return m_geometry.bitsPerPixel; }
    ImageFormat Format() const { return ImageFormat(m_geometry.format); }
    unsigned short Resolution() const { return m_geometry.resolution; }
    const StoreGeometry& Geometry() const { return m_geometry; }
    size_t BandCount() const { return m_blocks.size(); }
    const ImageBlock& Band(size_t index) const { return *m_blocks[index]; }
    // The held band, -1 for none.
    int Current() const { return m_current; }

private:
    // Makes band `band` the held one; false when that cannot be done.
    bool SwitchTo(unsigned band);
    // How many bands rows [row, row + rows) cover whole, starting at `row`.
    size_t WholeBandsAt(unsigned row, unsigned rows) const;
    bool MakeBlocks(size_t from, size_t to);
    // The band bytes of rows, written or not.
    bool ReadStoredRow(unsigned row, void* destination);
    bool ReadStoredRows(unsigned firstRow, unsigned count, uint8_t* destination);
    bool WriteStoredRow(unsigned row, const void* source);
    void MarkWritten(unsigned firstRow, unsigned count);
    // Gives an adopted directory back to `name` after an adoption that
    // failed past the move, and leaves the store without one.
    void ReturnDirectory(const std::string& name);
    // Queues the save of band `band` as `bytes`, on a helper while the
    // store has at most `most` saves in flight (counting this one). With
    // `mayDefer` a save the helpers cannot take now is left in `runHere`
    // for the caller; without
    // it the caller does it at once. With `firstHere` the first such save
    // of the store has its file made and its room reserved by the caller
    // (or, when that fails, is the caller's). Waits for an earlier save of the same
    // band first (two saves of one band must not race to its file).
    void QueueSave(size_t band, std::shared_ptr<const uint8_t[]> bytes, bool mayDefer, bool firstHere,
                   std::function<void()>& runHere, size_t most);
    // The bytes of a save of `band` not yet done, or null.
    std::shared_ptr<const uint8_t[]> PendingBytes(size_t band) const;
    // The held band is saved if it changed, and let go; false (the band
    // still held and dirty) when it could not be saved.
    bool LetGoOfCurrent();
    // Waits until no save of `band` is pending.
    void WaitSaveOf(size_t band);

    // The saves behind the caller; shared with the jobs doing them.
    struct Saves {
        mutable std::mutex mutex;
        std::condition_variable changed;
        struct Pending {
            std::shared_ptr<const uint8_t[]> bytes;
            uint64_t id;
        };
        std::map<size_t, Pending> pending;  // by band
        size_t running = 0;                 // saves queued or under way, here or on helpers
        size_t waiting = 0;                 // of them, an Unlock's left to wait for a helper
        uint64_t lastId = 0;
        bool anySaved = false;  // an Unlock's save was queued since the store opened
        bool reported = false;  // the failure was reported
        bool failed = false;
        BandError error;  // what the first failed save found
    };
    // Reports a failed save behind the caller, once.
    void ReportFailedSave();

    std::string m_path;
    StoreGeometry m_geometry;
    std::vector<std::shared_ptr<ImageBlock>> m_blocks;
    // One flag per row: written since the store was made (or adopted).
    std::vector<bool> m_written;
    int32_t m_current = -1;
    bool m_open = false;
    mutable Saves m_saves;
};
