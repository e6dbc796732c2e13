// The temporary-file band store behind a store-mode BitmapBuffer.
//
// This header is installed only because BitmapBuffer holds a TmpFile by
// value; none of it is exported, and hosts never call it.
//
// A store is a directory in the temporary folder with one file per band of
// BAND_ROWS rows, named by the band's first row in decimal. A band file is a
// 4-byte little-endian length L followed by one raw LZ4 block of L bytes that
// decompresses to exactly BAND_ROWS * bytesPerRow bytes. At most one band is
// held in memory at a time.
//
// No lock of its own: every call runs under the owning image's row or call
// mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmapbuffer/types.h"

constexpr unsigned BAND_ROWS = 128;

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
    // Bytes of the largest compressed band with its length: LZ4's worst case.
    size_t ScratchBytes() const;
    // Reads the band from its file (a zero band when there is none) and holds it.
    bool Load();
    // Reads the band from its file into `destination` (a whole band) without
    // holding it; a band never saved reads as zero bytes.
    // `buffer`, when given, holds ScratchBytes() for the compressed band.
    bool LoadInto(uint8_t* destination, uint8_t* buffer) const;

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
    const std::string& FileName() const { return m_fileName; }
    unsigned FirstRow() const { return m_firstRow; }

private:
    size_t BandBytes() const { return size_t(BAND_ROWS) * m_bytesPerRow; }

    uint32_t m_firstRow;
    uint32_t m_bytesPerRow;
    std::shared_ptr<uint8_t[]> m_data;
    std::string m_fileName;
    bool m_dirty = false;
    bool m_saved = false;
};

class TmpFile {
public:
    TmpFile() = default;
    ~TmpFile();
    TmpFile(const TmpFile&) = delete;
    TmpFile& operator=(const TmpFile&) = delete;

    bool Create(unsigned height, unsigned bytesPerRow, unsigned width, short bitsPerPixel,
                ImageFormat format, short resolution);
    unsigned Height() const { return m_height; }
    bool ReadRow(unsigned row, void* destination);
    bool WriteRow(unsigned row, const void* source);
    // Writes `count` consecutive rows from `firstRow` (rows of BytesPerRow()
    // bytes, back to back). Bands that the rows cover whole are compressed
    // straight from `source` to their files, several at once, without being
    // read first; the other rows go through WriteRow.
    bool WriteRows(unsigned firstRow, unsigned count, const uint8_t* source);
    // Reads `count` consecutive rows from `firstRow` into `destination`.
    // Bands that the rows cover whole are decompressed straight into it,
    // several at once (the held band is copied, since it may have changed);
    // the other rows go through ReadRow.
    bool ReadRows(unsigned firstRow, unsigned count, uint8_t* destination);
    void Grow(unsigned newHeight);
    void Close();

    // Hand-over support (the hand-over code defines these).
    bool WriteDescription();
    bool ReadDescription();
    std::string ReleaseDirectory();
    bool AdoptDirectory(const char* name);

    bool IsOpen() const { return m_open; }
    const std::string& Path() const { return m_path; }
    unsigned Width() const { return m_width; }
    unsigned BytesPerRow() const { return m_bytesPerRow; }
    short BitsPerPixel() const { return m_bitsPerPixel; }
    ImageFormat Format() const { return m_format; }
    unsigned short Resolution() const { return m_resolution; }
    size_t BandCount() const { return m_blocks.size(); }
    int Current() const { return m_current; }
    // Saves the held band (if changed) and holds none; false if saving failed.
    bool SaveCurrent();

    // Members are public to the library's own code (hand-over, tests); the
    // class is not part of the exported interface.
    std::string m_path;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_bytesPerRow = 0;
    int16_t m_bitsPerPixel = 0;
    ImageFormat m_format = Raw32A;
    uint16_t m_resolution = 0;
    std::vector<std::shared_ptr<ImageBlock>> m_blocks;
    int32_t m_current = -1;
    bool m_open = false;

private:
    // Makes band `band` the held one; false when that cannot be done.
    bool SwitchTo(unsigned band);
    // How many bands rows [row, row + rows) cover whole, starting at `row`.
    size_t WholeBandsAt(unsigned row, unsigned rows) const;
    bool MakeBlocks(size_t from, size_t to);
};
