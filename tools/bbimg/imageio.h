// Reading and writing image files for bbimg, band by band.
//
// Readers fill a BitmapBuffer through its row locks 128 rows at a time, so
// a store-mode image larger than memory is never held whole; writers read
// it back the same way. Every failure is one line naming the file, thrown
// as Failure; a writer works on a temporary name beside the output and
// renames it only when everything was written, so no partial file is left.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bitmapbuffer/bitmapbuffer.h"
#include "host.h"

namespace bbimg {

enum class FileFormat { Auto, PNG, PNM, JPEG, TIFF, WebP };

constexpr unsigned kBandRows = 128;

// Rows that bbimg's readers, writers and band passes lock at once in
// `image`: one band of an in-memory image; for a store-mode image as many
// whole bands as fit in kChunkBytes (at most kChunkBands, at least one),
// so that the store compresses or decompresses the whole bands of one lock
// side by side where the bands are small. The copies (three at a time: the
// one taken ahead, the one in use, the one being given back) stay bounded
// whatever the image's size.
constexpr unsigned kChunkBands = 8;
constexpr unsigned long long kChunkBytes = 8ull << 20;
unsigned ChunkRows(const BitmapBuffer& image);

// The format named by the file's extension (.png, .jpg/.jpeg, .pbm/.pgm/.ppm/.pnm,
// .tif/.tiff, .webp), or Auto.
FileFormat FormatFromName(const std::string& path);
// "png", "jpeg"/"jpg", "pnm", "tiff"/"tif", "webp", "auto"; throws Failure for anything else.
FileFormat ParseFormat(const std::string& name);
const char* FileFormatName(FileFormat format);
// The PNM kind a name or a --format value asks for: 4 (.pbm, "pbm"), 5
// (.pgm), 6 (.ppm), 0 for any other (.pnm: whichever fits the image).
int PnmKindFromName(const std::string& name);
// The format written to `path`: `format` unless Auto, else the one its
// extension names; throws UsageError when it names none ("-" has none).
FileFormat OutputFormat(const std::string& path, FileFormat format);

// The rows of an image being read that are already in it, for a writer
// that follows the reader band by band (a read and a write at the same
// time, each on its own thread). The reader publishes the image when it has
// made it and the rows as their bands are unlocked, in order; the read ends
// with End(). An image is never released while a writer follows it: its
// release (ImageReleaser) ends the read as failed and waits until the writer
// has given back its rows (WriterDone).
class RowsReady {
public:
    RowsReady() = default;
    RowsReady(const RowsReady&) = delete;
    RowsReady& operator=(const RowsReady&) = delete;
    ~RowsReady();

    // The reader's side.
    void Publish(BitmapBuffer* image, unsigned height);
    void Advance(unsigned rows);  // rows [0, rows) are in the image
    void End(bool complete);      // complete: every row is in the image

    // The writer's side. The image once made, or null when the read ended
    // without one; then true once rows [0, rows) are in the image, false
    // when the read ended without them. WriterDone() when the writer holds
    // no rows of the image any more (it may then be released).
    BitmapBuffer* WaitImage();
    bool WaitRows(unsigned rows);
    // Waits for the end of the read; true when it read every row. A writer
    // keeps its file until then: a read may still fail after its last row
    // (a missing end marker), and then nothing is written.
    bool WaitEnd();
    void WriterDone();

    // Called by ImageReleaser for every image released.
    static void Releasing(BitmapBuffer* image);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    BitmapBuffer* m_image = nullptr;
    unsigned m_height = 0, m_rows = 0;
    bool m_ended = false, m_complete = false, m_writerDone = false;
};

struct ReadInfo {
    FileFormat format = FileFormat::Auto;
    std::string detail;  // e.g. "PNG 8-bit RGB", "JPEG grey"
    std::vector<unsigned char> icc;  // the file's ICC profile (PNG iCCP, JPEG APP2), or empty
    // Set by the caller: a reader that can returns an RGBA or grey + alpha
    // file as its colour (RGB, Gray) and puts the alpha in `alpha` (Gray).
    bool splitAlpha = false;
    Image alpha;
    // Set by the caller: the reader publishes the image and its rows there
    // as it fills them (single-pass readers; the others publish nothing
    // and the caller ends the read when ReadImage returns).
    RowsReady* ready = nullptr;
};

// Reads `path` into a new image; the storage mode is ChooseInMemory(raw
// bytes) unless `inMemory` is given (1 memory, 0 store, -1 choose). With
// Auto the format is found from the file's first bytes.
Image ReadImage(const std::string& path, FileFormat format = FileFormat::Auto, int inMemory = -1,
                ReadInfo* info = nullptr);

// Reads only the header: width, height, format, resolution.
struct FileHeader {
    unsigned width = 0, height = 0;
    ImageFormat format = RGB;
    int resolution = 0;
    FileFormat fileFormat = FileFormat::Auto;
    std::string detail;
    std::vector<unsigned char> icc;  // the file's ICC profile, or empty
};
FileHeader ReadHeader(const std::string& path, FileFormat format = FileFormat::Auto);

enum class TiffCompression { None, LZW, Deflate, JPEG };

// The TIFF and WebP writers' choices (the --compression, --tile,
// --tile-size, --bigtiff and --lossless options).
struct CodecOptions {
    TiffCompression tiffCompression = TiffCompression::LZW;
    unsigned tiffTile = 0;     // tile edge in pixels (a multiple of 16); 0 writes strips
    bool bigTiff = false;      // BigTIFF even when the file stays under 4 GiB
    bool webpLossless = false;
};

struct WriteOptions {
    FileFormat format = FileFormat::Auto;  // Auto: from the extension (OutputFormat)
    int pnmKind = 0;                       // 4, 5, 6 force P4, P5, P6; 0 from the extension
    int jpegQuality = 90;  // JPEG, JPEG-compressed TIFF and lossy WebP
    CodecOptions codec;
    int pngLevel = 3;  // zlib level; 3 is close to 6 in size at a fraction of the time
    // An ICC profile to embed (PNG, JPEG, TIFF); left out when its colour space
    // (grey or RGB) is not the one the file is written in.
    std::vector<unsigned char> icc;
    // Formats that take an alpha plane (TakesAlphaPlane): a Gray image of
    // the same size written as the alpha channel of an RGB or Gray image.
    const BitmapBuffer* alpha = nullptr;
    // JPEG and PNM (PGM) only (WritesGrayView): the image's grey view is
    // written, as a Gray image: the bytes CreateGray would give.
    bool grayView = false;
    // JPEG and PNM only (TakesRowOp), Gray and RGB images: every row is
    // written as the row this makes of it (a step whose result row is made
    // of the same source row alone, such as the mirror left to right); null
    // writes the rows as they are.
    RowOp rowOp;
    // The writer follows a reader (RowsReady): it locks no row before the
    // reader has put it in the image.
    RowsReady* ready = nullptr;
};

// Whether the writer of `format` (with PNM kind `pnmKind`, 0 from the name)
// takes WriteOptions::grayView.
bool WritesGrayView(FileFormat format, int pnmKind);

// Whether the writer of `format` takes WriteOptions::rowOp.
bool TakesRowOp(FileFormat format);

// Whether files of `format` keep an alpha channel.
bool HoldsAlpha(FileFormat format);
// Whether the writer of `format` takes WriteOptions::alpha (the others take
// RGBA and GrayAlpha images).
bool TakesAlphaPlane(FileFormat format);
// Whether an ICC profile is one of the colour space a file is written in
// (grey or RGB).
bool IccFits(const std::vector<unsigned char>& icc, bool gray);

// Writes `image` to `path` (see output.h for links, FIFOs, devices and
// "-"). Formats the file type has no form for are written through the grey
// or colour view (RGB256 as a palette PNG, BW as a 1-bit PNG or PBM, alpha
// kept in PNG, TIFF and WebP); a PBM takes BW images only (SaveImage converts).
void WriteImage(const BitmapBuffer& image, const std::string& path, const WriteOptions& options = {});

}  // namespace bbimg
