// Internal helpers around BitmapBuffer for the library's own code.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/errors.h"
#include "platform/platform.h"
#include "store/TmpFile.h"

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

// The image's implementation: the pixels (one block in memory, or the band
// store), the row locks, the preview. The public object keeps the geometry
// the accessors read; the implementation reads and sets it through its
// owner. Library code uses the verbs below (mostly through the bbImage
// functions that follow), never the members.
class BitmapBuffer::Impl {
public:
    explicit Impl(BitmapBuffer& owner) : m_image(owner) {}
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The implementation of `image`; null only when it could not be had
    // when the image was made (reported then).
    static Impl* Of(const BitmapBuffer& image) { return image.m_impl; }

    // ---- making the pixels (BitmapBuffer.cpp) ----
    // A blank image of the owner's geometry: a block whose rows read as zero,
    // or a new store whose rows read as 0xFF.
    void MakeBlank();
    // The rows (and, for RGB256, the palette) of `source`, in the owner's mode.
    void CopyRowsFrom(const BitmapBuffer& source, bool reportWriteFailure);
    void IncreaseInBottom(unsigned rows);

    // ---- rows (locks.cpp) ----
    // The row operations without the call mutex, for the library's own
    // transformations (often on OpenMP workers) and copies; the public
    // locks are these under the call mutex.
    unsigned char* LockRows(unsigned y, unsigned height);
    // A writable part whose copy is not filled with the rows' bytes, for a
    // caller that writes every byte of it before the Unlock (a result
    // computed row by row): the same part and write-back, without reading
    // rows only to overwrite them.
    unsigned char* LockRowsForOverwrite(unsigned y, unsigned height);
    const unsigned char* LockRowsConst(unsigned y, unsigned height) const;
    const unsigned char* LockGrayRows(unsigned y, unsigned height) const;
    const unsigned char* LockRGBRows(unsigned y, unsigned height) const;
    void UnlockRows(unsigned char* data);
    // Frees a part from LockRows or LockRowsForOverwrite without writing
    // it back: its rows stay as they were.
    void DiscardRows(unsigned char* data);
    // The public forms: the same under the call mutex.
    unsigned char* Lock(unsigned y, unsigned height);
    const unsigned char* Lock(unsigned y, unsigned height) const;
    const unsigned char* LockGray(unsigned y, unsigned height) const;
    const unsigned char* LockRGB(unsigned y, unsigned height) const;
    void Unlock(unsigned char* data);

    // In-memory images: the block itself, for code that writes it
    // directly. Rows never written are filled with zero first, so the block
    // holds every row as it reads, and the preview is marked stale, as an
    // Unlock would leave it. Null when there is no block.
    unsigned char* DirectRows();
    // Only where the block is (null for none), for a cache hint or a check:
    // rows never written may hold anything.
    const unsigned char* BlockAddress() const { return m_memory; }
    // True when rows can be had: a block in memory, an open store otherwise.
    bool HasPixels() const { return m_image.m_inMemory ? m_memory != nullptr : m_store.IsOpen(); }
    // Writable parts not yet unlocked.
    size_t PartCount() const { return m_parts.size(); }

    // ---- the transformations' rows (rows.cpp) ----
    // In-memory images, read in place: the block with every row as it
    // reads (rows never written filled with zero first), held until
    // EndInPlaceRead. Until every such reading ended, the writable Unlock,
    // IncreaseInBottom, Detach and Attach wait: a thread that reads an
    // image in place must not call them on it. Null when there is no block.
    const unsigned char* BeginInPlaceRead() const;
    void EndInPlaceRead() const;
    // In-memory images, written in place: rows [y, y + n) of the block.
    // With `fill` the rows read as they read now (rows never written are
    // zero-filled; they stay marked so until EndInPlaceWrite, so rows
    // never committed keep reading as zero). Null when the rows are not there.
    unsigned char* BeginInPlaceWrite(unsigned y, unsigned n, bool fill);
    // Rows [y, y + n) written in place: no longer marked zero, the preview stale.
    void EndInPlaceWrite(unsigned y, unsigned n);
    // Store mode, under the row mutex: band `band` as it reads now. False
    // when the store is closed (`closed` set) or no copy could be had
    // (kept in `error`).
    bool SnapshotBand(size_t band, BandSnapshot& snapshot, BandError& error, bool& closed) const;
    // Store mode: has the system read band `band`'s file ahead, when the
    // band lies in its file (quiet; the read itself reports what is wrong).
    void ReadBandAhead(size_t band) const;
    // Store mode: band `band` becomes `bytes` (see TmpFile::ReplaceBand),
    // with at most `mostBehind` of the store's saves on the helpers; a save
    // to do on this thread is run outside the row mutex. False when the
    // store is closed.
    bool ReplaceBand(size_t band, std::shared_ptr<const uint8_t[]> bytes, size_t mostBehind);
    // Store mode: rows [y, y + n) written from `rows` through the store's
    // row writing (the held band), as an Unlock writes them. False when
    // the store is closed or the write failed (the store closed then).
    bool WriteStoreRows(unsigned y, unsigned n, const uint8_t* rows);
    // Store mode: waits for the saves behind; false (the store closed) when
    // one failed or the store is closed.
    bool FinishSaves();
    // Store mode, a failed read of rows to be written: the store is closed,
    // as a failed writable lock closes it.
    void CloseStore();

    // ---- the store ----
    TmpFile& Store() { return m_store; }
    const TmpFile& Store() const { return m_store; }

    // ---- hand-over (handover.cpp) ----
    const char* Detach();
    bool Attach(const char* name);

    // ---- the preview (preview.cpp) ----
    // Makes the preview if it is stale.
    void UpdatePreview();
    // UpdatePreview, then writes the preview JPEG to `name`.
    bool WritePreviewFile(const char* name);
    bool PreviewFile(const char* name);
    void SetPreview(const BitmapBuffer* image);
    void MarkPreviewStale() { m_previewValid = false; }
    bool PreviewValid() const { return m_previewValid; }
    const unsigned char* PreviewBytes() const { return m_preview; }
    uint32_t PreviewSize() const { return m_previewSize; }
    // Frees the preview bytes (the preview stays as valid as it was).
    void DiscardPreview();
    // Makes `bytes` (malloc'd, `count` long) the preview bytes in place of
    // the current ones.
    void TakePreview(unsigned char* bytes, uint32_t count);
    // Encodes `source` as the preview bytes; none when that fails.
    void EncodePreviewOf(const BitmapBuffer* source);

private:
    // One outstanding writable lock.
    struct Part {
        uint32_t y;
        uint32_t height;
        unsigned char* data;
    };

    // Reads rows [y, y+n) into `block` (bytesPerRow each) under m_rowMutex,
    // which the caller holds. The store answers 0xFF for never-written rows.
    bool ReadRowsLocked(unsigned y, unsigned n, unsigned char* block) const;
    // Fills the rows marked in m_zeroRows with zero and drops the marks, for
    // code about to use the block directly.
    void FillZeroRows();
    // The shared body of LockRows (read true) and LockRowsForOverwrite.
    unsigned char* LockWritable(unsigned y, unsigned height, bool read);
    // The shared body of LockGrayRows / LockRGBRows.
    const unsigned char* LockView(unsigned y, unsigned height, bool rgb) const;
    // Detach's first step for an in-memory image: its rows move into a new store.
    bool MoveIntoStore();
    // Waits, under m_rowMutex (held by `lock`), until no call reads the
    // block in place.
    void WaitForInPlaceReaders(std::unique_lock<std::mutex>& lock) const
    {
        m_readersGone.wait(lock, [this] { return m_inPlaceReaders == 0; });
    }

    BitmapBuffer& m_image;
    mutable std::mutex m_rowMutex;
    mutable std::mutex m_callMutex;
    // Calls reading the block in place (under m_rowMutex), and their end.
    mutable unsigned m_inPlaceReaders = 0;
    mutable std::condition_variable m_readersGone;
    unsigned char* m_memory = nullptr;
    // In-memory mode: the rows known to be still all zero as the block was
    // allocated (true) or possibly written (false); empty when nothing is
    // known. Lets a lock of rows never written skip reading the block.
    std::vector<bool> m_zeroRows;
    mutable TmpFile m_store;
    std::vector<std::shared_ptr<Part>> m_parts;
    unsigned char* m_preview = nullptr;
    uint32_t m_previewSize = 0;
    bool m_previewValid = false;
};

namespace bbImage {

// The verbs library code calls on an image; each is safe on an image whose
// implementation could not be had (no rows, nothing done).
inline BitmapBuffer::Impl* Core(const BitmapBuffer& image) { return BitmapBuffer::Impl::Of(image); }

inline unsigned char* LockRows(BitmapBuffer& image, unsigned y, unsigned height)
{
    BitmapBuffer::Impl* impl = Core(image);
    return impl ? impl->LockRows(y, height) : nullptr;
}
inline unsigned char* LockRowsForOverwrite(BitmapBuffer& image, unsigned y, unsigned height)
{
    BitmapBuffer::Impl* impl = Core(image);
    return impl ? impl->LockRowsForOverwrite(y, height) : nullptr;
}
inline const unsigned char* LockRowsConst(const BitmapBuffer& image, unsigned y, unsigned height)
{
    const BitmapBuffer::Impl* impl = Core(image);
    return impl ? impl->LockRowsConst(y, height) : nullptr;
}
inline const unsigned char* LockGrayRows(const BitmapBuffer& image, unsigned y, unsigned height)
{
    const BitmapBuffer::Impl* impl = Core(image);
    return impl ? impl->LockGrayRows(y, height) : nullptr;
}
inline const unsigned char* LockRGBRows(const BitmapBuffer& image, unsigned y, unsigned height)
{
    const BitmapBuffer::Impl* impl = Core(image);
    return impl ? impl->LockRGBRows(y, height) : nullptr;
}
// Writes a part from LockRows or LockRowsForOverwrite back and frees it.
inline void UnlockRows(BitmapBuffer& image, unsigned char* data)
{
    if (BitmapBuffer::Impl* impl = Core(image))
        impl->UnlockRows(data);
    else
        ReportError("##err_unlock_part_never_locked##", nullptr);
}

inline void DiscardRows(BitmapBuffer& image, unsigned char* data)
{
    if (BitmapBuffer::Impl* impl = Core(image))
        impl->DiscardRows(data);
}

// The image's band store (closed for in-memory images). The image must
// have its implementation (HasPixels, or made by the library).
inline TmpFile& Store(BitmapBuffer& image) { return Core(image)->Store(); }
inline const TmpFile& Store(const BitmapBuffer& image) { return Core(image)->Store(); }

// See BitmapBuffer::Impl::DirectRows.
inline unsigned char* DirectRows(BitmapBuffer& image)
{
    BitmapBuffer::Impl* impl = Core(image);
    return impl ? impl->DirectRows() : nullptr;
}
inline const unsigned char* BlockAddress(const BitmapBuffer& image)
{
    const BitmapBuffer::Impl* impl = Core(image);
    return impl ? impl->BlockAddress() : nullptr;
}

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
    const unsigned char* memory = image.InMemory() ? BlockAddress(image) : nullptr;
    if (!memory || y >= image.Height())
        return;
    n = std::min(n, image.Height() - y);
    bbPlatform::PrefetchForReading(memory + size_t(y) * image.BytesPerRow(), size_t(n) * image.BytesPerRow());
}

// What converting a stored row into a view needs of its image: a copy, so
// that a helper converting a band never reads the image itself.
struct RowLayout {
    ImageFormat format;
    kro_palette palette;
    unsigned bytesPerRow;
    unsigned width;
};
RowLayout LayoutOf(const BitmapBuffer& image);

// The stored rows [0, n) of an image laid out as `layout` in `in` (BytesPerRow() each) as
// LockGray (rgb false) or LockRGB gives them, into `out` (width or 3 *
// width bytes a row; pixels past a short stored row are left as they are).
// False for a format without a pixel layout.
bool ConvertRows(const RowLayout& layout, const unsigned char* in, unsigned n, bool rgb, unsigned char* out);
// True when the views of `image` can be made (a format with a pixel layout).
bool HasViews(const BitmapBuffer& image);
// True when a converted row fills every byte of its output row.
bool ViewFillsRows(const RowLayout& layout, bool rgb);
// What a lock of a closed store writes to the log, as LockRows (writable)
// or LockRowsConst does.
void LogClosedStoreLock(bool writable);

inline bool HasPixels(const BitmapBuffer& image)
{
    const BitmapBuffer::Impl* impl = Core(image);
    return impl && impl->HasPixels();
}

}  // namespace bbImage
