// BitmapBuffer: the image object.
//
// An image has a fixed width, a height that only grows at the bottom, a fixed
// number of bytes per row, a pixel format, a resolution, a 256-entry palette
// and a shared OriginalFileInfo record. Its pixels live either in one
// zero-filled memory block (in-memory mode) or in a temporary band store on
// disk (store mode), chosen at construction for the object's life.
//
// Pixels are never handed out in place: Lock returns a private copy of a row
// range (a GlobalAlloc block), Unlock writes it back. In store mode rows never
// written read as 0xFF bytes; in memory they read as 0.
//
// Threads: every public method except the const Unlock, SetResolution,
// SetPreview, the constructors, the destructor and the statics holds the
// image's call mutex for its whole run, so host threads using one image are
// served one call at a time.
//
// Failures are reported through ReportError (see errors.h) and signalled by
// null or false results; no exception leaves these methods.
//
// The object holds the image's geometry, palette and file record, which the
// inline accessors read, and a pointer to its implementation (the pixels or
// the band store, the row locks, the preview), which lives inside the
// library. An image may be constructed by value or, as the library makes
// the images it returns, in place in a GlobalAlloc block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bitmapbuffer/export.h"
#include "bitmapbuffer/types.h"

class BitmapBuffer {
public:
    // A record about the file the image came from, for the host's
    // bookkeeping; copies of an image share it. The library never reads it.
    class OriginalFileInfo {
    public:
        std::string text1 = "UNKNOWN";
        std::string text2 = "UNKNOWN";
    };

    // A new, blank image. `palette` may be null (count 0, all black).
    // Never fails outright: a pixel block or store that cannot be had is
    // reported, and later row operations on the image return null.
    BB_API BitmapBuffer(unsigned width, unsigned height, unsigned bytesPerRow, ImageFormat format,
                        int resolution, int colorCount, const kro_palette* palette, bool inMemory);
    // Deep copies in the source's mode. The pointer form also reports
    // "##err_write_temp_file##" when a row cannot be written to the copy.
    BB_API BitmapBuffer(const BitmapBuffer& source);
    BB_API explicit BitmapBuffer(const BitmapBuffer* source);
    // Releases the pixels, the store and its files on disk, and the preview.
    BB_API ~BitmapBuffer();
    BitmapBuffer& operator=(const BitmapBuffer&) = delete;

    // Appends `rows` rows at the bottom (0 in memory, 0xFF in store mode).
    BB_API void IncreaseInBottom(unsigned rows);
    // Sets the resolution; takes no lock (the store keeps the one it was created with).
    BB_API void SetResolution(int resolution) const;

    // ---- row locks and views ----
    // Writable copy of rows y .. y+height-1; end it with Unlock(unsigned char*).
    BB_API unsigned char* Lock(unsigned y, unsigned height);
    // Read-only copy; rows past the bottom are left zero. End with Unlock(const unsigned char*).
    BB_API const unsigned char* Lock(unsigned y, unsigned height) const;
    // One grey byte per pixel (width bytes per row).
    BB_API const unsigned char* LockGray(unsigned y, unsigned height) const;
    // Red, green, blue bytes per pixel (3 * width bytes per row).
    BB_API const unsigned char* LockRGB(unsigned y, unsigned height) const;
    // Writes a writable copy back and frees it.
    BB_API void Unlock(unsigned char* data);
    // Frees a read-only copy or view.
    BB_API void Unlock(const unsigned char* data) const;

    // ---- hand-over and preview ----
    // Hands the store over under a new name in the temporary folder and
    // returns that name (free it with bbPlatform::FreeText), or null.
    BB_API const char* Detach();
    // Adopts a handed-over store by name; true on success.
    BB_API bool Attach(const char* name);
    // Writes the preview JPEG to `name`; true when written.
    BB_API bool PreviewFile(const char* name);
    // Makes `image`, unscaled, the preview.
    BB_API void SetPreview(const BitmapBuffer* image);

    // ---- process-wide settings ----
    BB_API static void SetPID(int pid);
    BB_API static int PID();
    BB_API static unsigned PreviewResolution();
    BB_API static void SetPreviewResolution(unsigned resolution);
    BB_API static int MinimumPreviewSize();
    BB_API static void SetMinimumPreviewSize(int pixels);
    // Off (the default): the preview is scaled by PreviewResolution() over
    // the image's resolution, so an image below that resolution gets a
    // preview larger than itself. On: where that target would be larger
    // than the image on either side, the preview is the image as it is,
    // with the image's own resolution as its density. Read once per preview.
    BB_API static bool PreviewNeverEnlarges();
    BB_API static void SetPreviewNeverEnlarges(bool on);

    // ---- read accessors ----
    unsigned Width() const { return m_width; }
    unsigned Height() const { return m_height; }
    unsigned BytesPerRow() const { return m_bytesPerRow; }
    ImageFormat Format() const { return m_format; }
    int Resolution() const { return m_resolution; }
    int ColorCount() const { return m_colorCount; }
    const kro_palette& Palette() const { return m_palette; }
    bool InMemory() const { return m_inMemory; }
    const std::shared_ptr<OriginalFileInfo>& FileInfo() const { return m_originalFileInfo; }

    // The implementation, defined inside the library; a host has no use
    // for it (it is an incomplete type outside the library).
    class Impl;

private:
    Impl* m_impl = nullptr;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_bytesPerRow;
    ImageFormat m_format;
    mutable int32_t m_resolution;
    int32_t m_colorCount;
    bool m_inMemory;
    std::shared_ptr<OriginalFileInfo> m_originalFileInfo;
    kro_palette m_palette;
};
