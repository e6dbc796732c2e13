// TIFF through libtiff, band by band.
//
// Reading: the first image of the file, in strips or tiles, 1, 2, 4, 8 or
// 16 bits per sample; grey (min-is-black or min-is-white), grey + alpha,
// RGB, RGBA, palette, and JPEG-compressed YCbCr (decoded to RGB by the
// codec). 16-bit samples are scaled to 8 bits as the PNG reader does;
// associated (premultiplied) alpha is divided out, since images hold
// straight alpha as PNG does. Refused with a message of their own: CMYK and
// other photometric interpretations, float and signed samples, more than
// 16 bits, planar-separate files with samples under 8 bits, old-style JPEG.
//
// Memory: contiguous strips are decoded a scanline at a time (libtiff
// reads a large strip's compressed data piecewise too). Tiles, and the
// planes of planar-separate files, are decoded one row of tiles or strips at
// a time into a buffer that tall and the image's width wide, from which the
// 128-row bands are filled; that buffer is refused above kMaxTileRowBytes.
//
// Writing: strips of about 64 KiB, or square tiles of --tile-size pixels,
// one row of tiles buffered at a time. BW is written as 1-bit min-is-black
// (1 is white, as in BW), RGB256 as a palette, alpha as unassociated
// alpha. JPEG compression takes 8-bit grey or colour only, so BW and RGB256
// go through the grey and colour views there; RGB is written as YCbCr.
//
// libtiff reports errors through handlers and return values (no jumps), so
// this file throws Failure directly; the handlers keep the first error text
// of the handle for the message.
#include "io_tiff.h"

#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <memory>
#include <mutex>

#include "imageio_bands.h"

namespace bbimg {

namespace {

using namespace io;

// Larger rows of tiles or strips (decoded whole before their bands) are refused.
constexpr unsigned long long kMaxTileRowBytes = 512ull << 20;
// libtiff refuses any one allocation above this (a damaged header asking for a huge strip).
constexpr tmsize_t kMaxLibtiffAlloc = 256 << 20;
// The PNG reader's limit (libpng's default), kept for TIFF too.
constexpr uint32_t kMaxSide = 1000000;

int KeepFirstError(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    auto* message = static_cast<std::string*>(user);
    if (message->empty()) {
        char text[512];
        vsnprintf(text, sizeof text, format, args);
        *message = module && *module ? std::string(module) + ": " + text : std::string(text);
    }
    return 1;  // handled: nothing is printed
}

int DropWarning(TIFF*, void*, const char*, const char*, va_list)
{
    // Unknown tags, odd defaults: the pixels are still right.
    return 1;
}

// A few code paths of libtiff still use the process-wide handlers, which
// print to standard error by default; bbimg keeps its one line.
void SilenceGlobalHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

std::unique_ptr<TIFFOpenOptions, OptionsFree> MakeOptions(std::string* error)
{
    SilenceGlobalHandlers();
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options)
        throw Failure("out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepFirstError, error);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), DropWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibtiffAlloc);
    return options;
}

const char* CompressionName(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return "uncompressed";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "Deflate";
    case COMPRESSION_JPEG: return "JPEG";
    case COMPRESSION_PACKBITS: return "PackBits";
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return "CCITT";
    case COMPRESSION_LZMA: return "LZMA";
    case COMPRESSION_ZSTD: return "Zstandard";
    case COMPRESSION_WEBP: return "WebP";
    default: break;
    }
    return "compressed";
}

// ======================= reading =======================

// What the directory says, and what bbimg makes of it.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE;
    unsigned colours = 1;        // colour samples per pixel: 1 or 3
    bool alpha = false;          // the first extra sample is alpha
    bool premultiplied = false;  // ... associated alpha
    bool tiled = false;
    uint32_t tileWidth = 0, tileHeight = 0;  // strips: the width and the rows per strip
    ImageFormat format = RGB;
};

// Why bbimg refuses the file, or "" when it reads it.
std::string Examine(TIFF* tif, Layout& l)
{
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height))
        return "corrupt TIFF (no image size)";
    if (l.width == 0 || l.height == 0 || l.width > kMaxSide || l.height > kMaxSide)
        return "TIFF size " + std::to_string(l.width) + "x" + std::to_string(l.height) + " out of range";
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric))
        return "corrupt TIFF (no photometric interpretation)";
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    l.tiled = TIFFIsTiled(tif) != 0;

    if (l.compression == COMPRESSION_OJPEG)
        return "old-style JPEG TIFF files are not supported";
    if (!TIFFIsCODECConfigured(l.compression))
        return "TIFF compression " + std::to_string(l.compression) + " is not supported";
    if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID)
        return std::string(sampleFormat == SAMPLEFORMAT_IEEEFP ? "floating-point" : "signed") +
               " TIFF samples are not supported (unsigned 1 to 16 bits are)";
    if (l.bits != 1 && l.bits != 2 && l.bits != 4 && l.bits != 8 && l.bits != 16)
        return std::to_string(l.bits) + "-bit TIFF samples are not supported (1, 2, 4, 8 and 16 bits are)";

    switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_PALETTE:
        l.colours = 1;
        break;
    case PHOTOMETRIC_RGB:
        l.colours = 3;
        break;
    case PHOTOMETRIC_YCBCR:
        if (l.compression != COMPRESSION_JPEG)
            return "YCbCr TIFF files are supported JPEG-compressed only";
        // The JPEG codec converts to RGB; sizes and reads are then RGB.
        if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return "corrupt TIFF (JPEG colour mode)";
        l.colours = 3;
        break;
    case PHOTOMETRIC_SEPARATED:
        return "CMYK (separated) TIFF files are not supported";
    default:
        return "TIFF photometric interpretation " + std::to_string(l.photometric) + " is not supported";
    }
    if (l.samples < l.colours)
        return "corrupt TIFF (" + std::to_string(l.samples) + " samples per pixel)";
    if (l.samples > 8)
        return "TIFF files of " + std::to_string(l.samples) + " samples per pixel are not supported";
    if (l.samples > l.colours) {
        // The first extra sample is alpha (also when it is unspecified, as other
        // readers take it); any further ones are skipped.
        l.alpha = true;
        l.premultiplied = extraCount > 0 && extra && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        if (l.bits > 8)
            return "16-bit palette TIFF files are not supported";
        if (l.alpha)
            return "palette TIFF files with alpha are not supported";
    }
    if (l.colours == 3 && l.bits < 8)
        return std::to_string(l.bits) + "-bit RGB TIFF files are not supported (8 and 16 bits are)";
    if (l.samples == 1)
        l.planar = PLANARCONFIG_CONTIG;  // one plane either way
    if (l.planar == PLANARCONFIG_SEPARATE) {
        if (l.bits < 8)
            return "planar-separate TIFF files with " + std::to_string(l.bits) +
                   "-bit samples are not supported (8 and 16 bits are)";
        if (l.compression == COMPRESSION_JPEG)
            return "planar-separate JPEG-compressed TIFF files are not supported";
    } else if (l.planar != PLANARCONFIG_CONTIG) {
        return "corrupt TIFF (planar configuration " + std::to_string(l.planar) + ")";
    }

    if (l.tiled) {
        // Tiles must start on a byte of the row they are copied into; the
        // format asks for multiples of 16 pixels, which always do.
        const unsigned bitsPerPixel = (l.planar == PLANARCONFIG_SEPARATE ? 1u : l.samples) * l.bits;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tileWidth) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.tileHeight) ||
            l.tileWidth == 0 || l.tileHeight == 0 || (static_cast<unsigned long long>(l.tileWidth) * bitsPerPixel) % 8)
            return "corrupt TIFF (tile size)";
    } else {
        uint32_t rows = l.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        l.tileWidth = l.width;
        l.tileHeight = std::max<uint32_t>(1, std::min(rows, l.height));
    }

    if (l.colours == 1 && !l.alpha)
        l.format = l.photometric == PHOTOMETRIC_PALETTE ? RGB256 : l.bits == 1 ? BW : Gray;
    else if (l.colours == 1)
        l.format = GrayAlpha;
    else
        l.format = l.alpha ? RGBA : RGB;
    return "";
}

std::string DescribeLayout(const Layout& l, bool big)
{
    const char* kind = l.photometric == PHOTOMETRIC_PALETTE ? "palette"
                       : l.colours == 1                     ? (l.alpha ? "grey + alpha" : "grey")
                       : l.alpha                            ? "RGBA"
                                                            : "RGB";
    std::string text = std::string(big ? "BigTIFF " : "TIFF ") + std::to_string(l.bits) + "-bit " + kind + ", " +
                       CompressionName(l.compression);
    if (l.tiled)
        text += ", tiles " + std::to_string(l.tileWidth) + "x" + std::to_string(l.tileHeight);
    if (l.planar == PLANARCONFIG_SEPARATE)
        text += ", planar";
    return text;
}

int ResolutionOf(TIFF* tif)
{
    float x = 0;
    uint16_t unit = RESUNIT_INCH;
    if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) || !(x > 0) || !std::isfinite(x))
        return 72;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    double dpi = unit == RESUNIT_CENTIMETER ? x * 2.54 : unit == RESUNIT_INCH ? x : 0;
    if (!(dpi >= 1) || dpi > 1e6)
        return 72;
    return static_cast<int>(dpi + 0.5);
}

// The decoded rows of the file, one at a time and in order: row y of every
// plane (one plane holding all samples for contiguous files).
class RowSource {
public:
    RowSource(TIFF* tif, const Layout& l, const std::string& path, std::string& error)
        : m_tif(tif), m_l(l), m_path(path), m_error(error)
    {
        m_planes = l.planar == PLANARCONFIG_SEPARATE ? l.samples : 1;
        unsigned samplesPerPlane = m_planes == 1 ? l.samples : 1;
        m_planeRow = (static_cast<unsigned long long>(l.width) * samplesPerPlane * l.bits + 7) / 8;
        m_byUnits = l.tiled || m_planes > 1;
        if (!m_byUnits) {
            tmsize_t line = TIFFScanlineSize(tif);
            if (line <= 0 || static_cast<unsigned long long>(line) < m_planeRow)
                Fail("corrupt TIFF (scanline size)");
            m_rows.resize(static_cast<size_t>(line));
            return;
        }
        // A row of tiles (or of strips, for separate planes) of every plane;
        // rows of tiles hanging below the image are never kept.
        m_keptRows = std::min(l.tileHeight, l.height);
        unsigned long long rowBytes = m_planeRow * m_planes * m_keptRows;
        if (rowBytes > kMaxTileRowBytes)
            throw Failure(m_path + ": a row of TIFF " + (l.tiled ? "tiles" : "strips") + " needs " +
                          std::to_string(rowBytes >> 20) + " MiB at once; bbimg holds at most " +
                          std::to_string(kMaxTileRowBytes >> 20) + " MiB");
        m_rows.resize(static_cast<size_t>(rowBytes));
        tmsize_t unit = l.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
        unsigned long long unitRow = (static_cast<unsigned long long>(l.tileWidth) * samplesPerPlane * l.bits + 7) / 8;
        if (unit <= 0 || static_cast<unsigned long long>(unit) < unitRow * m_keptRows)
            Fail(std::string("corrupt TIFF (") + (l.tiled ? "tile" : "strip") + " size)");
        if (static_cast<unsigned long long>(unit) > kMaxTileRowBytes)
            throw Failure(m_path + ": a TIFF " + (l.tiled ? "tile" : "strip") + " of " +
                          std::to_string(static_cast<unsigned long long>(unit) >> 20) +
                          " MiB is more than bbimg holds at once");
        m_unit.resize(static_cast<size_t>(unit));
        m_unitRow = static_cast<size_t>(unitRow);
    }

    // The planes of row y; rows must be asked for in order.
    const unsigned char* const* Row(uint32_t y)
    {
        if (!m_byUnits) {
            if (TIFFReadScanline(m_tif, m_rows.data(), y, 0) < 0)
                Fail("corrupt or truncated TIFF (row " + std::to_string(y) + ")");
            m_plane[0] = m_rows.data();
            return m_plane;
        }
        if (y < m_top || y >= m_top + m_l.tileHeight || !m_loaded)
            LoadRowOfUnits(y / m_l.tileHeight * m_l.tileHeight);
        for (unsigned s = 0; s < m_planes; ++s)
            m_plane[s] = m_rows.data() + (static_cast<size_t>(s) * m_keptRows + (y - m_top)) * m_planeRow;
        return m_plane;
    }

private:
    [[noreturn]] void Fail(const std::string& what)
    {
        throw Failure(m_path + ": " + what + (m_error.empty() ? "" : " (" + m_error + ")"));
    }

    void LoadRowOfUnits(uint32_t top)
    {
        m_top = top;
        m_loaded = true;
        const uint32_t rows = std::min(m_keptRows, m_l.height - top);
        const unsigned long long bitsPerPixel = (m_planes == 1 ? m_l.samples : 1u) * m_l.bits;
        for (unsigned s = 0; s < m_planes; ++s) {
            unsigned char* plane = m_rows.data() + static_cast<size_t>(s) * m_keptRows * m_planeRow;
            for (uint32_t x = 0; x < m_l.width; x += m_l.tileWidth) {
                tmsize_t got = 0;
                if (m_l.tiled) {
                    got = TIFFReadTile(m_tif, m_unit.data(), x, top, 0, static_cast<uint16_t>(s));
                } else {
                    uint32_t strip = TIFFComputeStrip(m_tif, top, static_cast<uint16_t>(s));
                    got = TIFFReadEncodedStrip(m_tif, strip, m_unit.data(), static_cast<tmsize_t>(m_unit.size()));
                }
                if (got < 0 || static_cast<unsigned long long>(got) < m_unitRow * (rows - 1) + 1)
                    Fail("corrupt or truncated TIFF (" + std::string(m_l.tiled ? "tile" : "strip") + " at row " +
                         std::to_string(top) + ")");
                // Every tile starts on a byte (checked with the tile size).
                const size_t offset = static_cast<size_t>(x * bitsPerPixel / 8);
                const size_t bytes = std::min<size_t>(m_unitRow, m_planeRow - offset);
                for (uint32_t r = 0; r < rows; ++r)
                    memcpy(plane + r * m_planeRow + offset, m_unit.data() + r * m_unitRow, bytes);
            }
        }
    }

    TIFF* m_tif;
    const Layout& m_l;
    const std::string& m_path;
    std::string& m_error;
    unsigned m_planes = 1;
    unsigned long long m_planeRow = 0;  // bytes of one row of one plane
    bool m_byUnits = false;
    std::vector<unsigned char> m_rows;  // a scanline, or a row of tiles/strips of every plane
    std::vector<unsigned char> m_unit;  // one tile or strip
    size_t m_unitRow = 0;
    uint32_t m_keptRows = 0;  // rows of the buffered row of tiles: the tile height, or less for short images
    uint32_t m_top = 0;
    bool m_loaded = false;
    const unsigned char* m_plane[8] = {};
};

// Turns decoded rows into image rows.
class RowConverter {
public:
    RowConverter(const Layout& l) : m_l(l)
    {
        const bool contig = l.planar == PLANARCONFIG_CONTIG;
        m_out = l.colours + (l.alpha ? 1 : 0);
        m_invert = l.photometric == PHOTOMETRIC_MINISWHITE;
        // The common files copy straight through.
        m_copy = contig && l.bits == 8 && l.samples == m_out && !m_invert && !l.premultiplied;
        m_copyBits = l.format == BW;
    }

    void Convert(const unsigned char* const* planes, unsigned char* out) const
    {
        const uint32_t width = m_l.width;
        if (m_copyBits) {
            const size_t bytes = (width + 7) / 8;
            if (m_invert) {
                for (size_t i = 0; i < bytes; ++i)
                    out[i] = static_cast<unsigned char>(~planes[0][i]);
            } else {
                memcpy(out, planes[0], bytes);
            }
            return;
        }
        if (m_copy) {
            memcpy(out, planes[0], static_cast<size_t>(width) * m_out);
            return;
        }
        const bool contig = m_l.planar == PLANARCONFIG_CONTIG;
        const bool palette = m_l.photometric == PHOTOMETRIC_PALETTE;
        for (uint32_t x = 0; x < width; ++x) {
            unsigned char* px = out + static_cast<size_t>(x) * m_out;
            for (unsigned c = 0; c < m_out; ++c) {
                unsigned v = contig ? Sample(planes[0], static_cast<size_t>(x) * m_l.samples + c) : Sample(planes[c], x);
                if (!palette)
                    v = To8(v);
                if (m_invert && c < m_l.colours)
                    v = 255 - v;
                px[c] = static_cast<unsigned char>(v);
            }
            if (m_l.premultiplied) {
                const unsigned a = px[m_out - 1];
                for (unsigned c = 0; c < m_l.colours; ++c)
                    px[c] = static_cast<unsigned char>(a == 0 ? 0 : std::min(255u, (px[c] * 255u + a / 2) / a));
            }
        }
    }

private:
    unsigned Sample(const unsigned char* row, size_t i) const
    {
        switch (m_l.bits) {
        case 8: return row[i];
        case 16: {
            uint16_t v;  // libtiff hands samples over in the host's byte order
            memcpy(&v, row + 2 * i, 2);
            return v;
        }
        default: {
            const size_t bit = i * m_l.bits;
            return (row[bit / 8] >> (8 - m_l.bits - bit % 8)) & ((1u << m_l.bits) - 1);
        }
        }
    }
    unsigned To8(unsigned v) const
    {
        switch (m_l.bits) {
        case 16: return (v * 255 + 32895) >> 16;  // as libpng's png_set_scale_16
        case 8: return v;
        case 4: return v * 17;
        case 2: return v * 85;
        default: return v * 255;
        }
    }

    const Layout& m_l;
    unsigned m_out = 1;
    bool m_invert = false, m_copy = false, m_copyBits = false;
};

// The colour map as 8-bit entries. Maps are 16-bit; a few writers store
// 8-bit values in them, which shows as no entry above 255.
kro_palette PaletteOf(TIFF* tif, const Layout& l, const std::string& path)
{
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
        throw Failure(path + ": corrupt TIFF (palette file without a colour map)");
    const int count = 1 << l.bits;
    bool wide = false;
    for (int i = 0; i < count; ++i)
        wide = wide || r[i] > 255 || g[i] > 255 || b[i] > 255;
    auto to8 = [wide](uint16_t v) { return static_cast<uint8_t>(wide ? (v + 128u) / 257u : v); };
    kro_palette palette{};
    palette.count = count;
    for (int i = 0; i < count; ++i) {
        palette.colors[i][0] = to8(r[i]);
        palette.colors[i][1] = to8(g[i]);
        palette.colors[i][2] = to8(b[i]);
    }
    return palette;
}

}  // namespace

bool IsTiffSignature(const unsigned char* m, size_t n)
{
    if (n < 4)
        return false;
    return (m[0] == 'I' && m[1] == 'I' && (m[2] == 42 || m[2] == 43) && m[3] == 0) ||
           (m[0] == 'M' && m[1] == 'M' && m[2] == 0 && (m[3] == 42 || m[3] == 43));
}

Image ReadTiff(const std::string& path, int inMemory, bool headerOnly, FileHeader* header)
{
    std::string error;
    auto options = MakeOptions(&error);
    // "m": no memory map, so the file's pages do not count against the
    // process as they are read.
    TiffPtr tif(TIFFOpenExt(path.c_str(), "rm", options.get()));
    if (!tif) {
        FILE* probe = fopen(path.c_str(), "rb");
        if (!probe)
            throw Failure(path + ": cannot open (" + strerror(errno) + ")");
        fclose(probe);
        throw Failure(path + ": corrupt or truncated TIFF (" + (error.empty() ? "unreadable header" : error) + ")");
    }
    Layout l;
    std::string refusal = Examine(tif.get(), l);
    if (!refusal.empty())
        throw Failure(path + ": " + refusal + (error.empty() ? "" : " (" + error + ")"));
    if (header) {
        header->width = l.width;
        header->height = l.height;
        header->format = l.format;
        header->resolution = ResolutionOf(tif.get());
        header->detail = DescribeLayout(l, TIFFIsBigTIFF(tif.get()) != 0);
        uint32_t iccLength = 0;
        void* iccData = nullptr;
        if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccLength, &iccData) && iccData)
            header->icc.assign(static_cast<const unsigned char*>(iccData),
                               static_cast<const unsigned char*>(iccData) + iccLength);
    }
    if (headerOnly)
        return Image();

    kro_palette palette{};
    if (l.format == RGB256)
        palette = PaletteOf(tif.get(), l, path);
    RowSource source(tif.get(), l, path, error);
    RowConverter convert(l);
    const unsigned bytesPerRow = BytesPerRowFor(l.format, l.width);
    const unsigned long long raw = static_cast<unsigned long long>(bytesPerRow) * l.height;
    const bool memory = inMemory < 0 ? ChooseInMemory(raw) : inMemory != 0;
    Image image = NewImage(l.width, l.height, bytesPerRow, l.format, ResolutionOf(tif.get()),
                           l.format == RGB256 ? palette.count : 0, l.format == RGB256 ? &palette : nullptr, memory);
    WriteBand band;
    band.Begin(image.get(), l.height);
    // Rows that cannot be had are the store's or the memory's fault, never the file's.
    EachBand(band, l.height, [&] { return path + ": " + CannotHold(*image); }, [&](unsigned y, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            convert.Convert(source.Row(y + i), band.rows + static_cast<size_t>(i) * bytesPerRow);
    });
    return image;
}

// ======================= writing =======================

namespace {

// libtiff's I/O on the output file's stream; the stream stays open (and
// is closed by OutputFile) when libtiff closes its handle.
tmsize_t StreamRead(thandle_t h, void* data, tmsize_t size)
{
    return static_cast<tmsize_t>(fread(data, 1, static_cast<size_t>(size), static_cast<FILE*>(h)));
}
tmsize_t StreamWrite(thandle_t h, void* data, tmsize_t size)
{
    return static_cast<tmsize_t>(fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE*>(h)));
}
toff_t StreamSeek(thandle_t h, toff_t offset, int whence)
{
    FILE* f = static_cast<FILE*>(h);
    if (fseeko(f, static_cast<off_t>(offset), whence) != 0)
        return static_cast<toff_t>(-1);
    return static_cast<toff_t>(ftello(f));
}
int StreamClose(thandle_t)
{
    return 0;
}
toff_t StreamSize(thandle_t h)
{
    FILE* f = static_cast<FILE*>(h);
    struct stat st {};
    if (fflush(f) != 0 || fstat(fileno(f), &st) != 0)
        return 0;
    return static_cast<toff_t>(st.st_size);
}
int StreamMap(thandle_t, void**, toff_t*)
{
    return 0;
}
void StreamUnmap(thandle_t, void*, toff_t) {}

struct WriteLayout {
    View view = View::Raw;
    uint16_t samples = 1, bits = 8, photometric = PHOTOMETRIC_MINISBLACK;
    bool alpha = false, palette = false;
    size_t stride = 0;  // bytes per row of the band as locked
    size_t fileRow = 0; // bytes per row in the file
};

WriteLayout ChooseLayout(const BitmapBuffer& image, bool jpeg)
{
    WriteLayout w;
    const unsigned width = image.Width();
    ImageFormat format = image.Format();
    switch (format) {
    case BW:
        if (jpeg) {
            w.view = View::Gray;
        } else {
            w.bits = 1;
        }
        break;
    case Gray: break;
    case GrayAlpha: w.samples = 2; w.alpha = true; break;
    case RGB: w.samples = 3; w.photometric = PHOTOMETRIC_RGB; break;
    case RGBA: w.samples = 4; w.alpha = true; w.photometric = PHOTOMETRIC_RGB; break;
    case RGB256:
        if (jpeg) {
            w.view = View::RGB;
            w.samples = 3;
            w.photometric = PHOTOMETRIC_RGB;
        } else {
            w.palette = true;
            w.photometric = PHOTOMETRIC_PALETTE;
        }
        break;
    default:
        // No layout the library knows: write what its colour view makes of it.
        w.view = View::RGB;
        w.samples = 3;
        w.photometric = PHOTOMETRIC_RGB;
        break;
    }
    w.fileRow = (static_cast<size_t>(width) * w.samples * w.bits + 7) / 8;
    w.stride = w.view == View::Raw ? image.BytesPerRow() : w.fileRow;
    return w;
}

uint16_t CompressionTag(TiffCompression c)
{
    switch (c) {
    case TiffCompression::None: return COMPRESSION_NONE;
    case TiffCompression::LZW: return COMPRESSION_LZW;
    case TiffCompression::Deflate: return COMPRESSION_ADOBE_DEFLATE;
    case TiffCompression::JPEG: return COMPRESSION_JPEG;
    }
    return COMPRESSION_NONE;
}

}  // namespace

// LZW's 9- to 12-bit codes can grow 8-bit data by half at worst, and JPEG
// at its highest qualities can pass the raw size on noise; Deflate and
// stored data grow by a little. Each strip or tile also has two offsets in
// the directory, and 1 MiB is left for the directory and the tags.
bool TiffMayPass4GiB(unsigned long long rawBytes, unsigned long long units, TiffCompression c)
{
    const double growth = c == TiffCompression::LZW || c == TiffCompression::JPEG ? 1.5 : 1.01;
    const double estimate = static_cast<double>(rawBytes) * growth + static_cast<double>(units) * 8.0 + (1 << 20);
    return estimate >= 4294967296.0;
}

void WriteTiff(const BitmapBuffer& image, const std::string& path, const WriteOptions& options)
{
    const CodecOptions& codec = options.codec;
    const bool jpeg = codec.tiffCompression == TiffCompression::JPEG;
    const unsigned width = image.Width(), height = image.Height();
    const unsigned tile = codec.tiffTile;
    if (tile && (tile % 16 || tile > 65536))
        throw Failure("bad tile size " + std::to_string(tile) + " (a multiple of 16, at most 65536)");
    WriteLayout w = ChooseLayout(image, jpeg);
    const bool ycbcr = jpeg && w.samples == 3;

    // Strips of about 64 KiB; JPEG strips hold whole 16-row MCUs of the
    // 2x2-subsampled YCbCr (8 rows of grey or RGBA).
    uint32_t rowsPerStrip = static_cast<uint32_t>(std::max<size_t>(1, (64u << 10) / std::max<size_t>(1, w.fileRow)));
    if (jpeg)
        rowsPerStrip = (rowsPerStrip + 15) / 16 * 16;
    rowsPerStrip = std::min(rowsPerStrip, std::max(height, 1u));
    const unsigned long long units = tile ? static_cast<unsigned long long>((width + tile - 1) / tile) * ((height + tile - 1) / tile)
                                          : (height + rowsPerStrip - 1) / rowsPerStrip;
    const unsigned long long raw = static_cast<unsigned long long>(w.fileRow) * height;
    const bool big = codec.bigTiff || TiffMayPass4GiB(raw, units, codec.tiffCompression);

    OutputFile out(path);
    std::string error;
    auto openOptions = MakeOptions(&error);
    TiffPtr tif(TIFFClientOpenExt(path.c_str(), big ? "w8" : "w", out.Stream(), StreamRead, StreamWrite, StreamSeek,
                                  StreamClose, StreamSize, StreamMap, StreamUnmap, openOptions.get()));
    auto fail = [&](const std::string& what) {
        return Failure(path + ": cannot write TIFF (" + (error.empty() ? what : error) + ")");
    };
    if (!tif)
        throw fail("cannot start the file");
    TIFF* t = tif.get();
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, w.samples) && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, w.bits) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, CompressionTag(codec.tiffCompression)) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, ycbcr ? PHOTOMETRIC_YCBCR : w.photometric);
    if (ok && w.alpha) {
        uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (ok && jpeg) {
        ok = TIFFSetField(t, TIFFTAG_JPEGQUALITY, std::clamp(options.jpegQuality, 1, 100)) &&
             (!ycbcr || TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB));
    }
    if (ok && !jpeg && codec.tiffCompression != TiffCompression::None && w.bits == 8 && !w.palette)
        ok = TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    std::vector<uint16_t> map;
    if (ok && w.palette) {
        // Every index byte is valid in the file, so all 256 entries are written.
        map.resize(3 * 256);
        const kro_palette& palette = image.Palette();
        for (int i = 0; i < 256; ++i)
            for (int c = 0; c < 3; ++c)
                map[c * 256 + i] = static_cast<uint16_t>(palette.colors[i][c] * 257);
        ok = TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
    }
    if (ok && IccFits(options.icc, w.photometric != PHOTOMETRIC_RGB && w.photometric != PHOTOMETRIC_PALETTE))
        ok = TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(options.icc.size()), options.icc.data());
    if (ok && image.Resolution() > 0) {
        ok = TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(image.Resolution())) &&
             TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(image.Resolution())) &&
             TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (ok)
        ok = tile ? TIFFSetField(t, TIFFTAG_TILEWIDTH, tile) && TIFFSetField(t, TIFFTAG_TILELENGTH, tile)
                  : TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    if (!ok)
        throw fail("cannot set the tags");

    // libtiff's predictor and byte order work in place on what it is given,
    // so rows are copied out of the locked band first.
    const size_t tileRow = tile ? (static_cast<size_t>(tile) * w.samples * w.bits + 7) / 8 : 0;
    std::vector<unsigned char> row(w.fileRow);
    std::vector<unsigned char> rowOfTiles(tile ? static_cast<size_t>(tile) * w.fileRow : 0);
    std::vector<unsigned char> tileBuffer(tile ? static_cast<size_t>(tile) * tileRow : 0);
    uint32_t tileTop = 0;
    auto flushTiles = [&](uint32_t rows) {
        for (uint32_t x = 0; x < width; x += tile) {
            const size_t offset = static_cast<size_t>(x) * w.samples * w.bits / 8;
            const size_t bytes = std::min(tileRow, w.fileRow - offset);
            // Parts of edge tiles outside the image are written as zeros.
            std::fill(tileBuffer.begin(), tileBuffer.end(), 0);
            for (uint32_t r = 0; r < rows; ++r)
                memcpy(tileBuffer.data() + r * tileRow, rowOfTiles.data() + r * w.fileRow + offset, bytes);
            if (TIFFWriteTile(t, tileBuffer.data(), x, tileTop, 0, 0) < 0)
                throw fail("cannot write a tile");
        }
    };

    ReadBand band;
    band.ready = options.ready;
    band.Begin(&image, w.view, height);
    EachBand(band, height, [&] { return path + ": " + kCannotRead; }, [&](unsigned y, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            const unsigned char* in = band.rows + i * w.stride;
            const uint32_t fileY = y + i;
            if (!tile) {
                memcpy(row.data(), in, w.fileRow);
                if (TIFFWriteScanline(t, row.data(), fileY, 0) < 0)
                    throw fail("cannot write row " + std::to_string(fileY));
                continue;
            }
            memcpy(rowOfTiles.data() + (fileY - tileTop) * w.fileRow, in, w.fileRow);
            if (fileY + 1 - tileTop == tile || fileY + 1 == height) {
                flushTiles(fileY + 1 - tileTop);
                tileTop = fileY + 1;
            }
        }
    });
    if (!TIFFWriteDirectory(t))
        throw fail("cannot write the directory");
    tif.reset();
    if (!error.empty())
        throw fail(error);
    CommitAfterRead(out, options.ready, path);
}

}  // namespace bbimg
