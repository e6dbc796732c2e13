// PNG (libpng), JPEG (libjpeg-turbo) and PNM files, read into and written
// out of BitmapBuffer images in bands of 128 rows through the row locks;
// TIFF and WebP have their own files (io_tiff.cpp, io_webp.cpp).
//
// libpng and libjpeg report errors by calling a function that must not
// return; ours longjmp back to a return point in the function that drives
// the library. Those functions keep all their state in a context record
// owned by the caller, so the jump skips no destructor, and clean up on one
// path after the jump (the turbojpeg "bailout" style).
#include "imageio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "imageio_bands.h"
#include "io_tiff.h"
#include "io_webp.h"
#include "output.h"

namespace bbimg {

namespace {

using namespace io;

// The cast to unsigned char matters because tolower takes a value in the unsigned char range or
// EOF; a UTF-8 byte above 127 in a file name would otherwise arrive as a negative number.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// A dot in front of the last slash belongs to a folder, so "out.d/picture" gives an empty string
// while "a/b.PNG" gives "png". A name that ends in a dot also gives an empty string, which the
// callers treat as having no extension.
std::string Extension(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return Lower(path.substr(dot + 1));
}

int DefaultResolution(int dpi)
{
    return dpi > 0 ? dpi : 72;
}

// The format of a file from its first bytes.
FileFormat Sniff(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        throw Failure(path + ": cannot open (" + strerror(errno) + ")");
    // The buffer starts zeroed and each test checks n first, so a file shorter than a signature
    // falls through to the messages at the end instead of matching on bytes that were not read.
    unsigned char magic[12] = {};
    size_t n = fread(magic, 1, sizeof magic, f);
    fclose(f);
    if (n >= 8 && png_sig_cmp(magic, 0, 8) == 0)
        return FileFormat::PNG;
    if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
        return FileFormat::JPEG;
    // The plain kinds P1 to P3 are recognised here too, so that ReadPnm can refuse them with a
    // message that says which kinds work.
    if (n >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6')
        return FileFormat::PNM;
    if (IsTiffSignature(magic, n))
        return FileFormat::TIFF;
    if (IsWebpSignature(magic, n))
        return FileFormat::WebP;
    if (n == 0)
        throw Failure(path + ": empty file");
    throw Failure(path + ": not a PNG, JPEG, PNM, TIFF or WebP file");
}

// ======================= PNG =======================

struct PngContext {
    bool cannotHold = false;  // a band of the image could not be taken
    std::string path;
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Filled by setjmp in PngReadBody or PngWriteBody and used by PngError. It is valid just while
    // that body is still running, because a longjmp into a function that has returned is
    // undefined.
    jmp_buf jump;
    std::string error;
    // Tested by ReadPng and WritePng before the body's result, so that a cancelled run is not
    // reported as a corrupt or unwritable file.
    bool cancelled = false;
    // reading
    int inMemory = -1;
    bool headerOnly = false;
    FileHeader header;
    Image image;
    WriteBand band;
    // writing
    const BitmapBuffer* source = nullptr;
    ReadBand readBand;
    // an alpha plane beside the colour (reading with a split, or writing one)
    bool splitAlpha = false;
    // Reading: the writer following the read (single pass, no alpha plane);
    // writing: the read this writer follows.
    RowsReady* ready = nullptr;
    Image alpha;
    WriteBand alphaBand;
    const BitmapBuffer* alphaSource = nullptr;
    ReadBand alphaReadBand;
    // This buffer, like the vectors below, lives in the context and not in the body that uses it:
    // a longjmp runs no destructors, so a local vector would leak its memory.
    std::vector<unsigned char> scratch;  // one interleaved row
    int level = 3;
    std::vector<png_color> palette;
    std::vector<unsigned char> icc;
};

// libpng requires that this handler does not return. The message is copied into the context before
// the jump, because the text may sit in a buffer of a frame that the jump discards.
void PngError(png_structp png, png_const_charp message)
{
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    ctx->error = message ? message : "error";
    longjmp(ctx->jump, 1);
}

void PngWarning(png_structp, png_const_charp)
{
    // Warnings (an unknown chunk, a bad profile) do not spoil the pixels.
}

// Completes a freshly created read or write struct with its info struct;
// false with ctx.error set when either could not be made.
bool PngMakeInfo(PngContext& ctx)
{
    if (ctx.png)
        ctx.info = png_create_info_struct(ctx.png);
    // When the png struct exists but its info struct could not be made, the png struct stays in
    // ctx.png. The caller's clean-up destroys it and passes a null info pointer in that case.
    if (!ctx.png || !ctx.info) {
        ctx.error = "out of memory";
        return false;
    }
    return true;
}

// The bands of a colour image and its alpha plane walked together; both
// are begun with the same rows per take.
template <class Band, class Rows>
struct BandPair {
    Band& color;
    Band& alpha;
    unsigned Step() const { return color.Step(); }
    // Both bands are taken before either result is tested, and null comes back if one of them
    // failed. The pointer serves as a success sign: the row loops address the two bands through
    // their own rows pointers, not through this value.
    Rows Take(unsigned y, unsigned n)
    {
        Rows c = color.Take(y, n);
        Rows a = alpha.Take(y, n);
        return c && a ? c : nullptr;
    }
    void Release()
    {
        color.Release();
        alpha.Release();
    }
};

// One row of colour samples (`channels` per pixel) and its alpha, to and
// from the interleaved row a codec takes.
void Interleave(const unsigned char* color, const unsigned char* alpha, unsigned char* out, unsigned width,
                unsigned channels)
{
    // With 3 channels and 2 pixels, colour 1 2 3 4 5 6 and alpha 9 8 become 1 2 3 9 4 5 6 8. The
    // output therefore needs width * (channels + 1) bytes.
    for (unsigned x = 0; x < width; ++x) {
        for (unsigned k = 0; k < channels; ++k)
            *out++ = color[x * channels + k];
        *out++ = alpha[x];
    }
}

// Exact inverse of Interleave. PngReadBody relies on that for interlaced files, where it joins a
// row, lets libpng add pixels to it and parts it again.
void Deinterleave(const unsigned char* in, unsigned char* color, unsigned char* alpha, unsigned width,
                  unsigned channels)
{
    for (unsigned x = 0; x < width; ++x) {
        for (unsigned k = 0; k < channels; ++k)
            color[x * channels + k] = *in++;
        alpha[x] = *in++;
    }
}


// Returns false with ctx.error set when libpng failed.
bool PngReadBody(PngContext& ctx)
{
    // Passing &ctx as the error pointer is what lets PngError find the context again through
    // png_get_error_ptr.
    ctx.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, PngError, PngWarning);
    if (!PngMakeInfo(ctx))
        return false;
    // After a jump, locals changed since setjmp have indeterminate values, so this path does
    // nothing but return. What the clean-up needs is in ctx, which belongs to the caller.
    if (setjmp(ctx.jump))
        return false;
    png_init_io(ctx.png, ctx.file);
    png_read_info(ctx.png, ctx.info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(ctx.png, ctx.info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
    // Looked at by the palette case alone. A grey or RGB file that marks one colour as transparent
    // is read without an alpha channel.
    bool trns = png_get_valid(ctx.png, ctx.info, PNG_INFO_tRNS) != 0;

    ImageFormat format = RGB;
    ctx.palette.clear();
    // The image formats used here have at most 8 bits a sample. This call scales with rounding
    // instead of dropping the low byte: 0x00FF becomes 1, not 0.
    if (depth == 16)
        png_set_scale_16(ctx.png);
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
        if (depth == 1) {
            // A 1-bit grey PNG stores white as 1, as BW does: no conversion.
            format = BW;
        } else {
            // This widens by scaling, since the samples are brightness: a 2-bit 1 becomes 85 and a
            // 4-bit 15 becomes 255.
            if (depth < 8)
                png_set_expand_gray_1_2_4_to_8(ctx.png);
            format = Gray;
        }
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        format = GrayAlpha;
        break;
    case PNG_COLOR_TYPE_PALETTE:
        if (trns) {
            // Transparent entries need an alpha channel the palette format lacks.
            png_set_palette_to_rgb(ctx.png);
            png_set_tRNS_to_alpha(ctx.png);
            format = RGBA;
        } else {
            // Palette indexes are spread to one byte each with their values unchanged; scaling
            // them as for grey would point at other colours.
            if (depth < 8)
                png_set_packing(ctx.png);
            png_colorp colors = nullptr;
            int count = 0;
            png_get_PLTE(ctx.png, ctx.info, &colors, &count);
            ctx.palette.assign(colors, colors + count);
            format = RGB256;
        }
        break;
    case PNG_COLOR_TYPE_RGB:
        format = RGB;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        format = RGBA;
        break;
    default:
        ctx.error = "unsupported PNG colour type";
        return false;
    }
    // Returns 7 for an interlaced file and 1 otherwise. It has to come before
    // png_read_update_info, which fixes the layout of the decoded rows; the length reported by
    // png_get_rowbytes further down is the one after these conversions.
    int passes = png_set_interlace_handling(ctx.png);
    png_read_update_info(ctx.png, ctx.info);

    int dpi = 0;
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    // The file gives pixels per metre: 11811 * 0.0254 + 0.5 is 300.4994, which is cut to 300. The
    // horizontal value stands for both directions. Without a pHYs chunk, or with one that gives no
    // unit, dpi stays 0 and the header gets 72.
    if (png_get_pHYs(ctx.png, ctx.info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER)
        dpi = static_cast<int>(resX * 0.0254 + 0.5);

    ctx.header.width = width;
    ctx.header.height = height;
    ctx.header.format = format;
    ctx.header.resolution = DefaultResolution(dpi);
    // The depth is that of the file, not of the image: a 16-bit file is described as "PNG 16-bit"
    // although its samples are stored as 8 bits.
    ctx.header.detail = "PNG " + std::to_string(depth) + "-bit" + (interlace ? " interlaced" : "");
    png_charp iccName = nullptr;
    png_bytep iccData = nullptr;
    png_uint_32 iccLength = 0;
    int iccCompression = 0;
    // The profile's bytes belong to the info struct, which PngFinishRead destroys, so they are
    // copied into the header here.
    if (png_get_iCCP(ctx.png, ctx.info, &iccName, &iccCompression, &iccData, &iccLength) && iccData)
        ctx.header.icc.assign(iccData, iccData + iccLength);
    if (ctx.headerOnly)
        return true;

    unsigned bytesPerRow = BytesPerRowFor(format, width);
    // png_read_row writes a whole decoded row straight into the image's band. If libpng's row were
    // longer than the image's, it would run into the next row and, at the last one, past the band,
    // so any difference ends the read.
    if (png_get_rowbytes(ctx.png, ctx.info) != bytesPerRow) {
        ctx.error = "unexpected row length";
        return false;
    }
    // The cast comes before the product so that it is made in 64 bits: a 40000 x 40000 RGB picture
    // has 4,800,000,000 bytes, more than 32 bits can count.
    unsigned long long raw = static_cast<unsigned long long>(bytesPerRow) * height;
    // A negative ctx.inMemory leaves the choice to ChooseInMemory; 0 forces the store and any
    // other value forces memory. The JPEG and PNM readers use the same convention.
    bool inMemory = ctx.inMemory < 0 ? ChooseInMemory(raw) : ctx.inMemory != 0;
    kro_palette palette{};
    palette.count = static_cast<int32_t>(ctx.palette.size());
    for (size_t i = 0; i < ctx.palette.size() && i < 256; ++i) {
        palette.colors[i][0] = ctx.palette[i].red;
        palette.colors[i][1] = ctx.palette[i].green;
        palette.colors[i][2] = ctx.palette[i].blue;
    }
    if (ctx.splitAlpha && (format == RGBA || format == GrayAlpha)) {
        // Each row is decoded into one interleaved row and parted into the
        // colour's band and the plane's.
        const unsigned channels = format == RGBA ? 3 : 1;
        const ImageFormat colorFormat = format == RGBA ? RGB : Gray;
        const unsigned colorRow = BytesPerRowFor(colorFormat, width);
        ctx.image = NewImage(width, height, colorRow, colorFormat, ctx.header.resolution, 0, nullptr, inMemory);
        ctx.alpha = NewImage(width, height, width, Gray, ctx.header.resolution, 0, nullptr, inMemory);
        ctx.scratch.resize(bytesPerRow);
        BandPair<WriteBand, unsigned char*> both{ctx.band, ctx.alphaBand};
        // One take must cover the same rows in both images. Stored RGB rows are three times as
        // long as alpha rows, so ChunkRows may differ between the two, and the smaller count suits
        // both.
        const unsigned step = std::min(ChunkRows(*ctx.image), ChunkRows(*ctx.alpha));
        for (int pass = 0; pass < passes; ++pass) {
            ctx.band.Begin(ctx.image.get(), height, step);
            ctx.alphaBand.Begin(ctx.alpha.get(), height, step);
            if (!WalkBands(ctx, both, height, kCannotLock, [&ctx, colorRow, width, channels, passes](unsigned n) {
                    for (unsigned i = 0; i < n; ++i) {
                        unsigned char* c = ctx.band.rows + static_cast<size_t>(i) * colorRow;
                        unsigned char* a = ctx.alphaBand.rows + static_cast<size_t>(i) * width;
                        // A later pass merges its pixels into those of the earlier ones.
                        if (passes > 1)
                            Interleave(c, a, ctx.scratch.data(), width, channels);
                        // With the buffer given as the row and null as the display row, libpng
                        // sets just the pixels of the current pass and leaves the others alone.
                        // That is why the row must hold the earlier passes' pixels when it is
                        // handed over.
                        png_read_row(ctx.png, ctx.scratch.data(), nullptr);
                        Deinterleave(ctx.scratch.data(), c, a, width, channels);
                    }
                }))
                return false;
            ctx.band.Finish();
            ctx.alphaBand.Finish();
        }
        png_read_end(ctx.png, nullptr);
        return true;
    }
    ctx.image = NewImage(width, height, bytesPerRow, format, ctx.header.resolution,
                         format == RGB256 ? palette.count : 0, format == RGB256 ? &palette : nullptr,
                         inMemory);
    // Interlaced files come in seven passes over the whole image; each pass
    // merges its pixels into the rows read back through the lock, so a pass
    // ends (every band unlocked) before the next one locks its first band.
    for (int pass = 0; pass < passes; ++pass) {
        // Rows are whole only once the last pass has merged its pixels.
        ctx.band.ready = pass == passes - 1 ? ctx.ready : nullptr;
        ctx.band.Begin(ctx.image.get(), height);
        if (!WalkBands(ctx, ctx.band, height, kCannotLock, [&ctx, bytesPerRow](unsigned n) {
                for (unsigned i = 0; i < n; ++i)
                    png_read_row(ctx.png, ctx.band.rows + static_cast<size_t>(i) * bytesPerRow, nullptr);
            }))
            return false;
        ctx.band.Finish();
    }
    // Reads the chunks after the pixels up to the end marker, so a file cut off behind its last
    // row still fails here instead of passing as complete.
    png_read_end(ctx.png, nullptr);
    return true;
}

// Runs after a normal return, after a longjmp and after an exception, so it copes with a context
// filled to any stage: a null png or info struct is allowed. Setting ctx.file to null keeps a
// second call from closing the stream twice. The images are left for the caller.
void PngFinishRead(PngContext& ctx)
{
    ctx.band.Finish();
    ctx.alphaBand.Finish();
    if (ctx.png)
        png_destroy_read_struct(&ctx.png, ctx.info ? &ctx.info : nullptr, nullptr);
    if (ctx.file)
        fclose(ctx.file);
    ctx.file = nullptr;
}

// With `alpha`, an RGBA or grey + alpha file comes as its colour, and its
// alpha goes to *alpha.
Image ReadPng(const std::string& path, int inMemory, bool headerOnly, FileHeader* header, Image* alpha = nullptr,
              RowsReady* ready = nullptr)
{
    PngContext ctx;
    ctx.path = path;
    ctx.ready = ready;
    ctx.splitAlpha = alpha != nullptr;
    ctx.inMemory = inMemory;
    ctx.headerOnly = headerOnly;
    ctx.file = fopen(path.c_str(), "rb");
    if (!ctx.file)
        throw Failure(path + ": cannot open (" + strerror(errno) + ")");
    bool ok = false;
    // Besides libpng's jumps, the body can be left by a C++ exception, for example the Failure
    // that NewImage throws. The libpng structs and the FILE have no destructors, so they are
    // released here before the exception goes on.
    try {
        ok = PngReadBody(ctx);
    } catch (...) {
        PngFinishRead(ctx);
        throw;
    }
    PngFinishRead(ctx);
    if (ctx.cancelled)
        throw Cancelled{};
    if (!ok) {
        // Rows that cannot be had are the store's or the memory's fault,
        // never the file's.
        const std::string cause = ctx.cannotHold && ctx.image ? CannotHold(*ctx.image) : "";
        // Released after CannotHold has looked at it, because that function takes the image to
        // find the reason.
        ctx.image.reset();
        if (!cause.empty())
            throw Failure(path + ": " + cause);
        throw Failure(path + ": corrupt or truncated PNG (" + ctx.error + ")");
    }
    if (header)
        *header = ctx.header;
    // When the file had no alpha channel ctx.alpha is empty, so *alpha becomes null; that is how a
    // caller can tell that there was nothing to split.
    if (alpha)
        *alpha = std::move(ctx.alpha);
    // ctx.image is a member of a local object and would not be moved implicitly by return, and a
    // unique_ptr cannot be copied, hence the explicit move.
    return std::move(ctx.image);
}

bool PngWriteBody(PngContext& ctx)
{
    const BitmapBuffer& image = *ctx.source;
    ctx.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, PngError, PngWarning);
    if (!PngMakeInfo(ctx))
        return false;
    if (setjmp(ctx.jump))
        return false;
    png_init_io(ctx.png, ctx.file);
    png_set_compression_level(ctx.png, ctx.level);

    unsigned width = image.Width(), height = image.Height();
    int colorType = PNG_COLOR_TYPE_RGB, depth = 8;
    // View::Raw hands out the stored rows unchanged. That works for the formats listed below
    // because their layout is the one PNG uses; BW, for instance, stores white as 1 just as 1-bit
    // grey does.
    View view = View::Raw;
    switch (image.Format()) {
    case BW: colorType = PNG_COLOR_TYPE_GRAY; depth = 1; break;
    case Gray: colorType = PNG_COLOR_TYPE_GRAY; break;
    case GrayAlpha: colorType = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case RGB: colorType = PNG_COLOR_TYPE_RGB; break;
    case RGBA: colorType = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case RGB256: colorType = PNG_COLOR_TYPE_PALETTE; break;
    default:
        // No layout the library knows: write what its colour view makes of it.
        view = View::RGB;
        break;
    }
    // The colour type changes to the one with alpha while the source image stays plain colour or
    // grey; the rows are joined further down. Other formats are refused, since the joining loop
    // assumes 3 or 1 bytes per pixel.
    if (ctx.alphaSource) {
        if (image.Format() != RGB && image.Format() != Gray) {
            ctx.error = "an alpha plane goes only with an RGB or grey image";
            return false;
        }
        colorType = image.Format() == RGB ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_GRAY_ALPHA;
    }
    png_set_IHDR(ctx.png, ctx.info, width, height, depth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        // Every index byte is valid in the file, so all 256 entries are written.
        ctx.palette.resize(256);
        const kro_palette& palette = image.Palette();
        for (int i = 0; i < 256; ++i)
            ctx.palette[i] = png_color{palette.colors[i][0], palette.colors[i][1], palette.colors[i][2]};
        png_set_PLTE(ctx.png, ctx.info, ctx.palette.data(), 256);
    }
    // The second argument is false for a palette file, so it takes an RGB profile: its palette
    // entries are RGB colours even though its rows hold indexes.
    if (IccFits(ctx.icc, colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)) {
        // libpng checks the profile against the image; a profile it finds
        // fault with is left out with a warning rather than failing the file.
        png_set_benign_errors(ctx.png, 1);
        png_set_iCCP(ctx.png, ctx.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, ctx.icc.data(),
                     static_cast<png_uint_32>(ctx.icc.size()));
    }
    if (image.Resolution() > 0) {
        // The reverse of the reader's conversion: 300 / 0.0254 + 0.5 is about 11811.5, cut to
        // 11811, which PngReadBody turns back into 300.
        auto ppm = static_cast<png_uint_32>(image.Resolution() / 0.0254 + 0.5);
        png_set_pHYs(ctx.png, ctx.info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    // Writes the header chunks, so the palette, profile and resolution must have been set by now.
    png_write_info(ctx.png, ctx.info);
    // The colour view has three bytes per pixel with no padding, whereas raw rows are as far apart
    // as the image stores them. 3ull makes the product 64 bits wide.
    size_t stride = view == View::RGB ? 3ull * width : image.BytesPerRow();
    if (ctx.alphaSource) {
        const unsigned channels = image.Format() == RGB ? 3 : 1;
        const size_t alphaStride = ctx.alphaSource->BytesPerRow();
        ctx.scratch.resize(static_cast<size_t>(width) * (channels + 1));
        const unsigned step = std::min(ChunkRows(image), ChunkRows(*ctx.alphaSource));
        ctx.readBand.Begin(&image, View::Raw, height, step);
        ctx.alphaReadBand.Begin(ctx.alphaSource, View::Raw, height, step);
        BandPair<ReadBand, const unsigned char*> both{ctx.readBand, ctx.alphaReadBand};
        if (!WalkBands(ctx, both, height, kCannotRead, [&ctx, stride, alphaStride, width, channels](unsigned n) {
                for (unsigned i = 0; i < n; ++i) {
                    Interleave(ctx.readBand.rows + i * stride, ctx.alphaReadBand.rows + i * alphaStride,
                               ctx.scratch.data(), width, channels);
                    png_write_row(ctx.png, ctx.scratch.data());
                }
            }))
            return false;
        png_write_end(ctx.png, nullptr);
        return true;
    }
    // Reached just when there is no alpha plane, since that branch has returned. From here the
    // bands wait for the read that is still filling the image, when there is one.
    ctx.readBand.ready = ctx.ready;
    ctx.readBand.Begin(&image, view, height);
    if (!WalkBands(ctx, ctx.readBand, height, kCannotRead, [&ctx, stride](unsigned n) {
            for (unsigned i = 0; i < n; ++i)
                png_write_row(ctx.png, ctx.readBand.rows + i * stride);
        }))
        return false;
    png_write_end(ctx.png, nullptr);
    return true;
}

void WritePng(const BitmapBuffer& image, const std::string& path, const WriteOptions& options)
{
    // The stream belongs to this object, so unlike the readers nothing here closes ctx.file.
    // CommitAfterRead is the last step, and every throw before it leaves the output uncommitted.
    OutputFile out(path);
    PngContext ctx;
    ctx.path = path;
    ctx.source = &image;
    ctx.file = out.Stream();
    ctx.level = options.pngLevel;
    ctx.icc = options.icc;
    ctx.alphaSource = options.alpha;
    ctx.ready = options.ready;
    bool ok = PngWriteBody(ctx);
    ctx.readBand.Finish();
    ctx.alphaReadBand.Finish();
    if (ctx.png)
        png_destroy_write_struct(&ctx.png, ctx.info ? &ctx.info : nullptr);
    if (ctx.cancelled)
        throw Cancelled{};
    if (!ok)
        throw Failure(path + ": cannot write PNG (" + ctx.error + ")");
    CommitAfterRead(out, ctx.ready, path);
}

// ======================= JPEG =======================

struct JpegError {
    // Must stay the first member: libjpeg knows just the address of this part, and JpegErrorExit
    // casts that address back to the whole JpegError.
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool warningsPass = false;  // while reading the ICC profile: its damage does not spoil the pixels
};

void JpegErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

// Warnings of the decoder mean damaged data (a premature end of the file,
// corrupt entropy data, ...); the image would come out partly grey, so a
// warning fails the read like an error does. Trace messages are dropped.
void JpegEmitMessage(j_common_ptr cinfo, int level)
{
    // libjpeg gives warnings level -1 and trace messages 0 or more. JpegErrorExit does not return,
    // so a warning abandons the decode at once.
    if (level < 0 && cinfo->is_decompressor && !reinterpret_cast<JpegError*>(cinfo->err)->warningsPass)
        JpegErrorExit(cinfo);
}

struct JpegReadContext {
    bool cannotHold = false;  // a band of the image could not be taken
    FILE* file = nullptr;
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    // Tells the clean-up whether there is a decompressor to destroy; it is set right after
    // jpeg_create_decompress has returned.
    bool created = false;
    bool cancelled = false;
    int inMemory = -1;
    bool headerOnly = false;
    FileHeader header;
    Image image;
    WriteBand band;
    std::vector<JSAMPROW> rows;
    std::string error;
};

bool JpegReadBody(JpegReadContext& ctx)
{
    // The error handlers and the return point are in place before the decompressor is created,
    // because creating it can already raise an error, for instance when memory runs out.
    ctx.cinfo.err = jpeg_std_error(&ctx.err.pub);
    ctx.err.pub.error_exit = JpegErrorExit;
    ctx.err.pub.emit_message = JpegEmitMessage;
    if (setjmp(ctx.err.jump)) {
        ctx.error = ctx.err.message;
        return false;
    }
    jpeg_create_decompress(&ctx.cinfo);
    ctx.created = true;
    jpeg_stdio_src(&ctx.cinfo, ctx.file);
    // Has to precede jpeg_read_header, which drops the markers nobody asked to keep. The limit of
    // 0xFFFF keeps each marker whole, as the profile is put together from their full contents.
    jpeg_save_markers(&ctx.cinfo, JPEG_APP0 + 2, 0xFFFF);  // the ICC profile's chunks
    jpeg_read_header(&ctx.cinfo, TRUE);
    // A damaged profile (chunks missing or numbered wrong) is left out with
    // a warning; the file reads without it.
    JOCTET* iccData = nullptr;
    unsigned iccLength = 0;
    ctx.err.warningsPass = true;
    if (jpeg_read_icc_profile(&ctx.cinfo, &iccData, &iccLength) && iccData)
        ctx.header.icc.assign(iccData, iccData + iccLength);
    ctx.err.warningsPass = false;
    // jpeg_read_icc_profile allocates the block with malloc and leaves it to the caller. It stays
    // null when the file has no usable profile, and free accepts that.
    free(iccData);
    ImageFormat format = RGB;
    // The colour space found in the file decides the output one, which must be set before
    // jpeg_start_decompress. Grey stays at one byte per pixel; the other accepted spaces, YCbCr
    // among them, are converted to RGB by libjpeg.
    switch (ctx.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
        ctx.cinfo.out_color_space = JCS_GRAYSCALE;
        format = Gray;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        ctx.error = "CMYK JPEG files are not supported";
        return false;
    default:
        ctx.cinfo.out_color_space = JCS_RGB;
        format = RGB;
        break;
    }
    int dpi = 0;
    // Unit 1 is dots per inch and unit 2 dots per centimetre: 118 * 2.54 + 0.5 is 300.22, giving
    // 300. Unit 0 states just a pixel shape, so dpi stays 0 and the header gets 72.
    if (ctx.cinfo.density_unit == 1)
        dpi = ctx.cinfo.X_density;
    else if (ctx.cinfo.density_unit == 2)
        dpi = static_cast<int>(ctx.cinfo.X_density * 2.54 + 0.5);
    unsigned width = ctx.cinfo.image_width, height = ctx.cinfo.image_height;
    ctx.header.width = width;
    ctx.header.height = height;
    ctx.header.format = format;
    ctx.header.resolution = DefaultResolution(dpi);
    ctx.header.detail = format == Gray ? "JPEG grey" : "JPEG colour";
    if (ctx.headerOnly)
        return true;

    jpeg_start_decompress(&ctx.cinfo);
    unsigned bytesPerRow = BytesPerRowFor(format, width);
    unsigned long long raw = static_cast<unsigned long long>(bytesPerRow) * height;
    bool inMemory = ctx.inMemory < 0 ? ChooseInMemory(raw) : ctx.inMemory != 0;
    ctx.image = NewImage(width, height, bytesPerRow, format, ctx.header.resolution, 0, nullptr, inMemory);
    ctx.band.Begin(ctx.image.get(), height);
    // Sized once for the largest band. Each band then fills in the addresses of its rows, and a
    // shorter last band uses the first n entries.
    ctx.rows.resize(ctx.band.Step());
    if (!WalkBands(ctx, ctx.band, height, kCannotLock, [&ctx, bytesPerRow](unsigned n) {
            for (unsigned i = 0; i < n; ++i)
                ctx.rows[i] = ctx.band.rows + static_cast<size_t>(i) * bytesPerRow;
            unsigned done = 0;
            // libjpeg may deliver fewer rows than asked for, often just one or two, so the call is
            // repeated from the first row still open. A file that ends early does not leave the
            // loop spinning: its source manager raises a warning, which JpegEmitMessage turns into
            // an error.
            while (done < n)
                done += jpeg_read_scanlines(&ctx.cinfo, ctx.rows.data() + done, n - done);
        }))
        return false;
    // Reads on to the end-of-image marker. The return point is still set, so damage found here
    // fails the read as well.
    jpeg_finish_decompress(&ctx.cinfo);
    return true;
}

Image ReadJpeg(const std::string& path, int inMemory, bool headerOnly, FileHeader* header, RowsReady* ready = nullptr)
{
    JpegReadContext ctx;
    ctx.band.ready = ready;
    ctx.inMemory = inMemory;
    ctx.headerOnly = headerOnly;
    ctx.file = fopen(path.c_str(), "rb");
    if (!ctx.file)
        throw Failure(path + ": cannot open (" + strerror(errno) + ")");
    // Shared by the normal and the exception path. The band is finished first, while the image it
    // belongs to is still held by ctx; fclose needs no test, as a failed open has thrown already.
    auto finish = [&ctx] {
        ctx.band.Finish();
        if (ctx.created)
            jpeg_destroy_decompress(&ctx.cinfo);
        fclose(ctx.file);
    };
    bool ok = false;
    try {
        ok = JpegReadBody(ctx);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (ctx.cancelled)
        throw Cancelled{};
    if (!ok) {
        const std::string cause = ctx.cannotHold && ctx.image ? CannotHold(*ctx.image) : "";
        ctx.image.reset();
        if (!cause.empty())
            throw Failure(path + ": " + cause);
        throw Failure(path + ": corrupt or truncated JPEG (" + ctx.error + ")");
    }
    if (header)
        *header = ctx.header;
    return std::move(ctx.image);
}

struct JpegWriteContext {
    bool cannotHold = false;  // a band of the image could not be taken
    FILE* file = nullptr;
    jpeg_compress_struct cinfo{};
    JpegError err{};
    bool created = false;
    bool cancelled = false;
    const BitmapBuffer* source = nullptr;
    ReadBand band;
    std::vector<JSAMPROW> rows;
    int quality = 90;
    bool grayView = false;        // write the grey view (WriteOptions::grayView)
    RowsReady* ready = nullptr;   // the read this writer follows
    std::vector<unsigned char> icc;
    std::string error;
};

bool JpegWriteBody(JpegWriteContext& ctx)
{
    const BitmapBuffer& image = *ctx.source;
    ctx.cinfo.err = jpeg_std_error(&ctx.err.pub);
    ctx.err.pub.error_exit = JpegErrorExit;
    if (setjmp(ctx.err.jump)) {
        ctx.error = ctx.err.message;
        return false;
    }
    jpeg_create_compress(&ctx.cinfo);
    ctx.created = true;
    jpeg_stdio_dest(&ctx.cinfo, ctx.file);
    // JPEG has neither a 1-bit nor an alpha layout, so BW and grey + alpha images are written as
    // grey, and the alpha is dropped.
    bool gray = ctx.grayView || image.Format() == Gray || image.Format() == BW || image.Format() == GrayAlpha;
    // Stored rows are used where they already match what the encoder takes: Gray images, and RGB
    // ones written in colour. An RGB image with grayView set goes through the grey view, and RGBA
    // or palette images through the RGB view.
    View view = image.Format() == Gray ? View::Raw : image.Format() == RGB && !gray ? View::Raw
                : gray ? View::Gray : View::RGB;
    ctx.cinfo.image_width = image.Width();
    ctx.cinfo.image_height = image.Height();
    ctx.cinfo.input_components = gray ? 1 : 3;
    ctx.cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    // Chooses its settings from in_color_space, so that is set first. It also resets the
    // quantisation tables, so the quality has to come after it. TRUE in that call keeps the table
    // values within the baseline limit of 255.
    jpeg_set_defaults(&ctx.cinfo);
    jpeg_set_quality(&ctx.cinfo, ctx.quality, TRUE);
    // The density fields of the file are 16 bits wide. A resolution outside 1 to 65535 is left out
    // rather than cut to a wrong number.
    if (image.Resolution() > 0 && image.Resolution() <= 65535) {
        ctx.cinfo.density_unit = 1;
        ctx.cinfo.X_density = static_cast<UINT16>(image.Resolution());
        ctx.cinfo.Y_density = static_cast<UINT16>(image.Resolution());
    }
    jpeg_start_compress(&ctx.cinfo, TRUE);
    // The profile's markers belong between jpeg_start_compress and the first row; libjpeg accepts
    // them at no other point.
    if (IccFits(ctx.icc, gray))
        jpeg_write_icc_profile(&ctx.cinfo, ctx.icc.data(), static_cast<unsigned>(ctx.icc.size()));
    size_t stride = view == View::Raw ? image.BytesPerRow() : gray ? image.Width() : 3ull * image.Width();
    unsigned height = image.Height();
    ctx.band.ready = ctx.ready;
    ctx.band.Begin(&image, view, height);
    ctx.rows.resize(ctx.band.Step());
    // The row type of libjpeg is not const although the compressor just reads from it, hence the
    // const_cast. The inner loop repeats because a call may accept fewer rows than it is offered.
    if (!WalkBands(ctx, ctx.band, height, kCannotRead, [&ctx, stride](unsigned n) {
            for (unsigned i = 0; i < n; ++i)
                ctx.rows[i] = const_cast<JSAMPROW>(ctx.band.rows + i * stride);
            unsigned done = 0;
            while (done < n)
                done += jpeg_write_scanlines(&ctx.cinfo, ctx.rows.data() + done, n - done);
        }))
        return false;
    jpeg_finish_compress(&ctx.cinfo);
    return true;
}

void WriteJpeg(const BitmapBuffer& image, const std::string& path, const WriteOptions& options)
{
    OutputFile out(path);
    JpegWriteContext ctx;
    ctx.file = out.Stream();
    ctx.source = &image;
    // libjpeg's scale runs from 1 to 100, so 0 becomes 1 and 150 becomes 100.
    ctx.quality = std::clamp(options.jpegQuality, 1, 100);
    ctx.icc = options.icc;
    ctx.grayView = options.grayView;
    ctx.ready = options.ready;
    ctx.band.rowOp = options.rowOp;
    bool ok = JpegWriteBody(ctx);
    ctx.band.Finish();
    if (ctx.created)
        jpeg_destroy_compress(&ctx.cinfo);
    if (ctx.cancelled)
        throw Cancelled{};
    if (!ok)
        throw Failure(path + ": cannot write JPEG (" + ctx.error + ")");
    CommitAfterRead(out, ctx.ready, path);
}

// ======================= PNM =======================

// Reads the next header number, skipping white space and # comments.
bool PnmNumber(FILE* f, unsigned long& value)
{
    int c = fgetc(f);
    for (;;) {
        if (c == '#') {
            // Stops on the newline itself, which the next turn of the outer loop skips as white
            // space, so several comment lines may follow one another. At the end of the file c is
            // EOF, and the digit test below returns false.
            while (c != '\n' && c != EOF)
                c = fgetc(f);
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            c = fgetc(f);
        } else {
            break;
        }
    }
    if (c < '0' || c > '9')
        return false;
    value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Testing after each digit stops a long run of digits at the first value beyond 32 bits,
        // well before a 64-bit number could wrap.
        if (value > 0xFFFFFFFFul)
            return false;
        c = fgetc(f);
    }
    // Exactly one white-space byte ends the number (the last one ends the header).
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Image ReadPnm(const std::string& path, int inMemory, bool headerOnly, FileHeader* header, RowsReady* ready = nullptr)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        throw Failure(path + ": cannot open (" + strerror(errno) + ")");
    struct Closer {
        FILE* f;
        ~Closer() { fclose(f); }
    } closer{f};

    char magic[2] = {};
    if (fread(magic, 1, 2, f) != 2 || magic[0] != 'P')
        throw Failure(path + ": not a PNM file");
    if (magic[1] >= '1' && magic[1] <= '3')
        throw Failure(path + ": plain (ASCII) PNM files are not supported; use P4, P5 or P6");
    if (magic[1] < '4' || magic[1] > '6')
        throw Failure(path + ": not a PNM file");
    const int kind = magic[1] - '0';
    unsigned long width = 0, height = 0, maxval = 1;
    // The order is that of the header. P4 has no maximum value, so nothing is read for it and
    // maxval keeps its initial 1, which passes the range test below.
    if (!PnmNumber(f, width) || !PnmNumber(f, height) || (kind != 4 && !PnmNumber(f, maxval)))
        throw Failure(path + ": corrupt PNM header");
    // The limit also keeps the later 32-bit products in range: the longest row, 1,000,000 pixels
    // of three 16-bit samples, takes 6,000,000 bytes.
    if (width == 0 || height == 0 || width > 1000000 || height > 1000000)
        throw Failure(path + ": PNM size " + std::to_string(width) + "x" + std::to_string(height) +
                      " out of range");
    if (maxval == 0 || maxval > 65535)
        throw Failure(path + ": PNM maximum value out of range");

    ImageFormat format = kind == 4 ? BW : kind == 5 ? Gray : RGB;
    if (header) {
        header->width = width;
        header->height = height;
        header->format = format;
        header->resolution = DefaultResolution(0);
        header->detail = kind == 4 ? "PBM" : kind == 5 ? "PGM" : "PPM";
        if (maxval > 255)
            header->detail += " 16-bit";
    }
    if (headerOnly)
        return Image();

    unsigned bytesPerRow = BytesPerRowFor(format, width);
    unsigned samples = kind == 6 ? 3 * width : width;
    // Bytes of one row in the file, which can differ from the image's row: 100 pixels of 16-bit P6
    // take 600 bytes in the file and 300 as RGB.
    size_t fileRow = kind == 4 ? bytesPerRow : samples * (maxval > 255 ? 2u : 1u);
    unsigned long long raw = static_cast<unsigned long long>(bytesPerRow) * height;
    bool memory = inMemory < 0 ? ChooseInMemory(raw) : inMemory != 0;
    Image image = NewImage(width, height, bytesPerRow, format, DefaultResolution(0), 0, nullptr, memory);
    std::vector<unsigned char> row(fileRow);
    WriteBand band;
    // Declared after the image and the band, so it is destroyed before them: whichever way the
    // function is left, the band is finished while the image's block still exists.
    struct Unlocker {
        WriteBand& band;
        ~Unlocker() { band.Finish(); }
    } unlocker{band};
    band.ready = ready;
    band.Begin(image.get(), height);
    // Steps through whole bands and a shorter last one: 300 rows with a step of 128 come as 128,
    // 128 and 44.
    for (unsigned y = 0; y < height; y += band.Step()) {
        unsigned n = std::min<unsigned>(band.Step(), height - y);
        if (!band.Take(y, n))
            throw Failure(path + ": " + CannotHold(*image));
        for (unsigned i = 0; i < n; ++i) {
            unsigned char* out = band.rows + static_cast<size_t>(i) * bytesPerRow;
            if (fread(row.data(), 1, fileRow, f) != fileRow)
                throw Failure(path + ": truncated PNM (row " + std::to_string(y + i) + " of " +
                              std::to_string(height) + " is short)");
            if (kind == 4) {
                // PBM marks black with 1; BW marks white with 1.
                for (size_t k = 0; k < fileRow; ++k)
                    out[k] = static_cast<unsigned char>(~row[k]);
            } else if (maxval == 255) {
                memcpy(out, row.data(), samples);
            } else if (maxval < 256) {
                // Scales 0..maxval to 0..255, rounding to the nearest through the added maxval /
                // 2: with maxval 15, a 7 gives (1785 + 7) / 15 = 119. A sample above maxval is cut
                // to it first, since its result would not fit a byte.
                for (unsigned k = 0; k < samples; ++k)
                    out[k] = static_cast<unsigned char>((std::min<unsigned long>(row[k], maxval) * 255 + maxval / 2) / maxval);
            } else {
                for (unsigned k = 0; k < samples; ++k) {
                    // PNM stores 16-bit samples with the high byte first. With maxval 65535, the
                    // bytes 80 00 make 32768, and (32768 * 255 + 32767) / 65535 gives 128.
                    unsigned long v = (static_cast<unsigned long>(row[2 * k]) << 8) | row[2 * k + 1];
                    out[k] = static_cast<unsigned char>((std::min(v, maxval) * 255 + maxval / 2) / maxval);
                }
            }
        }
        band.Release();
        ThrowIfCancelled();
    }
    return image;
}

// `kind` 4, 5 or 6 writes P4, P5 or P6; 0 picks the one that fits the image.
// The caller converts the image first where the kind needs it (P4 takes BW
// only, P5 grey or BW through the grey view).
void WritePnm(const BitmapBuffer& image, const std::string& path, int kind, bool grayView, RowsReady* ready,
              const RowOp& rowOp)
{
    unsigned width = image.Width(), height = image.Height();
    // The grey view is written as the Gray image it stands for.
    ImageFormat format = grayView ? Gray : image.Format();
    if (kind == 0)
        kind = format == BW ? 4 : (format == Gray || format == GrayAlpha) ? 5 : 6;
    // With the grey view requested format is Gray, so P4 is refused then even when the image
    // itself is BW.
    if (kind == 4 && format != BW)
        throw Failure(path + ": a PBM file takes a black-and-white image");
    // Raw rows serve where the stored samples are those of the file; for P4 the bits are still
    // inverted below. Any other image goes through the grey view for P5 and the RGB view for P6.
    View view = (kind == 4 || (kind == 5 && image.Format() == Gray) || (kind == 6 && format == RGB)) ? View::Raw
                : kind == 5 ? View::Gray : View::RGB;
    OutputFile out(path);
    FILE* f = out.Stream();
    size_t stride = view == View::Raw ? image.BytesPerRow() : kind == 5 ? width : 3ull * width;
    // The bytes written per row, apart from stride, the distance between rows in the band: padding
    // at the end of a stored row must not reach the file. A P4 row of 10 pixels takes (10 + 7) / 8
    // = 2 bytes.
    size_t fileRow = kind == 4 ? (width + 7) / 8 : kind == 5 ? width : 3ull * width;
    if (kind == 4)
        fprintf(f, "P4\n%u %u\n", width, height);
    else
        fprintf(f, "P%d\n%u %u\n255\n", kind, width, height);
    std::vector<unsigned char> row(fileRow);
    ReadBand band;
    struct Unlocker {
        ReadBand& band;
        ~Unlocker() { band.Finish(); }
    } unlocker{band};
    band.ready = ready;
    band.rowOp = rowOp;
    band.Begin(&image, view, height);
    for (unsigned y = 0; y < height; y += band.Step()) {
        unsigned n = std::min(band.Step(), height - y);
        if (!band.Take(y, n))
            throw Failure(path + ": " + kCannotRead);
        for (unsigned i = 0; i < n; ++i) {
            const unsigned char* in = band.rows + i * stride;
            if (kind == 4) {
                for (size_t k = 0; k < fileRow; ++k)
                    row[k] = static_cast<unsigned char>(~in[k]);
                // Inverting the row turned zero padding into ones. For a width of 10 the last byte
                // holds 2 pixels, and 0xFF << 6 cut to a byte is 0xC0, which keeps just its top
                // two bits.
                if (width % 8)  // padding bits past the last pixel are written as 0
                    row[fileRow - 1] &= static_cast<unsigned char>(0xFF << (8 - width % 8));
                fwrite(row.data(), 1, fileRow, f);
            } else {
                fwrite(in, 1, fileRow, f);
            }
        }
        band.Release();
        ThrowIfCancelled();
    }
    CommitAfterRead(out, ready, path);
}

}  // namespace

// Gives Auto for an unknown or absent extension instead of failing, so the caller decides what
// that means; OutputFormat turns it into a UsageError.
FileFormat FormatFromName(const std::string& path)
{
    std::string ext = Extension(path);
    if (ext == "png")
        return FileFormat::PNG;
    if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif")
        return FileFormat::JPEG;
    if (ext == "pnm" || ext == "pbm" || ext == "pgm" || ext == "ppm")
        return FileFormat::PNM;
    if (ext == "tif" || ext == "tiff")
        return FileFormat::TIFF;
    if (ext == "webp")
        return FileFormat::WebP;
    return FileFormat::Auto;
}

FileFormat ParseFormat(const std::string& name)
{
    std::string n = Lower(name);
    if (n == "png")
        return FileFormat::PNG;
    if (n == "jpeg" || n == "jpg")
        return FileFormat::JPEG;
    // The three specific names give the same format as "pnm". Which kind was meant is lost here
    // and has to be found with PnmKindFromName from the same text.
    if (n == "pnm" || n == "pbm" || n == "pgm" || n == "ppm")
        return FileFormat::PNM;
    if (n == "tiff" || n == "tif")
        return FileFormat::TIFF;
    if (n == "webp")
        return FileFormat::WebP;
    if (n == "auto" || n.empty())
        return FileFormat::Auto;
    throw UsageError("unknown file format \"" + name + "\" (png, jpeg, pnm, pbm, pgm, ppm, tiff, webp or auto)");
}

// Takes a bare format name or a path: "pgm" gives 5 and "out/a.PPM" gives 6. Text with neither a
// dot nor a slash is taken as the name itself. The result 0, as for "pnm", lets WritePnm pick the
// kind from the image.
int PnmKindFromName(const std::string& name)
{
    std::string ext = Lower(name);
    if (ext.find('.') != std::string::npos || ext.find('/') != std::string::npos)
        ext = Extension(name);
    return ext == "pbm" ? 4 : ext == "pgm" ? 5 : ext == "ppm" ? 6 : 0;
}

// An explicit format wins over the extension. Auto is not returned: either one of the two names a
// format or UsageError is thrown, and WriteImage depends on that.
FileFormat OutputFormat(const std::string& path, FileFormat format)
{
    if (format != FileFormat::Auto)
        return format;
    format = FormatFromName(path);
    if (format != FileFormat::Auto)
        return format;
    if (path == "-")
        throw UsageError("standard output (-) has no extension to name its format; say --format png, jpeg, pnm, "
                         "pbm, pgm, ppm, tiff or webp");
    std::string ext = Extension(path);
    throw UsageError(path + ": " +
                     (ext.empty() ? std::string("the name has no extension to name its format")
                                  : "\"." + ext + "\" names no format bbimg writes") +
                     " (.png, .jpg, .jpeg, .pnm, .pbm, .pgm, .ppm, .tif, .tiff, .webp); say --format");
}

const char* FileFormatName(FileFormat format)
{
    switch (format) {
    case FileFormat::PNG: return "PNG";
    case FileFormat::JPEG: return "JPEG";
    case FileFormat::PNM: return "PNM";
    case FileFormat::TIFF: return "TIFF";
    case FileFormat::WebP: return "WebP";
    case FileFormat::Auto: break;
    }
    return "auto";
}

// ---- a writer following a reader ----

namespace {

// Guards the list alone; the state of each read has its own m_mutex. No function here holds both
// locks at once, so the two cannot deadlock against each other.
std::mutex g_followedMutex;
std::vector<RowsReady*> g_followed;  // reads whose image a writer may be following

}  // namespace

// The list holds plain pointers, so the object must leave it before it is gone. If Publish was
// never called, there is nothing to erase.
RowsReady::~RowsReady()
{
    std::lock_guard<std::mutex> lock(g_followedMutex);
    g_followed.erase(std::remove(g_followed.begin(), g_followed.end(), this), g_followed.end());
}

// The object is listed before its image becomes visible to the writer. Once a writer can hold the
// image, Releasing is therefore able to find the read that belongs to it. A repeated call does not
// list it twice.
void RowsReady::Publish(BitmapBuffer* image, unsigned height)
{
    {
        std::lock_guard<std::mutex> lock(g_followedMutex);
        if (std::find(g_followed.begin(), g_followed.end(), this) == g_followed.end())
            g_followed.push_back(this);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image = image;
    m_height = height;
    m_changed.notify_all();
}

void RowsReady::Advance(unsigned rows)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count just grows, so a smaller value reported later cannot take back rows that a writer
    // was already told about.
    m_rows = std::max(m_rows, rows);
    m_changed.notify_all();
}

void RowsReady::End(bool complete)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first call decides. When Releasing has already ended the read as incomplete, a later
    // End(true) from the reader does not turn it into a success.
    if (!m_ended)
        m_complete = complete;
    m_ended = true;
    m_changed.notify_all();
}

// Blocks until there is an image or the read is over. Null tells the writer that the read failed;
// a read that finished completely before the writer asked still gives its image.
BitmapBuffer* RowsReady::WaitImage()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_image || m_ended; });
    return m_ended && !m_complete ? nullptr : m_image;
}

bool RowsReady::WaitRows(unsigned rows)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this, rows] { return m_rows >= rows || m_ended; });
    // Once the read has ended its outcome counts, not the number of rows: after a failure this
    // returns false even for rows that did arrive, which stops the writer at its next wait.
    return m_ended ? m_complete : true;
}

bool RowsReady::WaitEnd()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_ended; });
    return m_complete;
}

// A writer that follows a read must call this on every way out, after its last use of the image:
// Releasing waits for it without a time limit.
void RowsReady::WriterDone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writerDone = true;
    m_changed.notify_all();
}

void RowsReady::Releasing(BitmapBuffer* image)
{
    // The list's lock is not held while waiting: the writer may release
    // images of its own meanwhile. A followed read outlives its image's release.
    std::vector<RowsReady*> following;
    {
        std::lock_guard<std::mutex> lock(g_followedMutex);
        for (RowsReady* ready : g_followed)
            following.push_back(ready);
    }
    // For a read still under way the release marks it as ended and incomplete, which makes
    // WaitRows return false and so stops the writer. For one that ended completely the writer is
    // left to finish. In both cases the wait lasts until WriterDone.
    for (RowsReady* ready : following) {
        std::unique_lock<std::mutex> lock(ready->m_mutex);
        if (ready->m_image != image)
            continue;
        if (!ready->m_ended) {
            ready->m_ended = true;
            ready->m_complete = false;
            ready->m_changed.notify_all();
        }
        ready->m_changed.wait(lock, [ready] { return ready->m_writerDone; });
        // Cleared so that a later image which happens to get the same address is not taken for
        // this one.
        ready->m_image = nullptr;
    }
}

void ImageReleaser::operator()(BitmapBuffer* image) const
{
    // Must come first: it returns when no follower uses the image any more, and after the next
    // line the image's memory is gone.
    RowsReady::Releasing(image);
    bbPlatform::ReleaseImage(image);
}

// Kind 0 counts as well, because WritePnm then sees the grey view as a Gray image and picks P5.
bool WritesGrayView(FileFormat format, int pnmKind)
{
    return format == FileFormat::JPEG || (format == FileFormat::PNM && (pnmKind == 0 || pnmKind == 5));
}

bool TakesRowOp(FileFormat format)
{
    return format == FileFormat::JPEG || format == FileFormat::PNM;
}

unsigned ChunkRows(const BitmapBuffer& image)
{
    if (image.InMemory())
        return kBandRows;
    const unsigned long long band = static_cast<unsigned long long>(image.BytesPerRow()) * kBandRows;
    // How many bands of this image fit in kChunkBytes. Very long rows give 0, which the clamp
    // raises to 1, so the result is a multiple of kBandRows and at least one band. The test for 0
    // avoids a division by zero when rows have no bytes.
    const unsigned long long fit = band ? kChunkBytes / band : kChunkBands;
    return kBandRows * static_cast<unsigned>(std::clamp<unsigned long long>(fit, 1, kChunkBands));
}

Image ReadImage(const std::string& path, FileFormat format, int inMemory, ReadInfo* info)
{
    if (format == FileFormat::Auto)
        format = Sniff(path);
    FileHeader header;
    Image image;
    // The PNG, JPEG and PNM readers are given the follower in info->ready; TIFF and WebP files are
    // read without one. Auto cannot arrive here from Sniff, which names a format or throws.
    switch (format) {
    case FileFormat::PNG:
        image = ReadPng(path, inMemory, false, &header, info && info->splitAlpha ? &info->alpha : nullptr,
                        info ? info->ready : nullptr);
        break;
    case FileFormat::JPEG: image = ReadJpeg(path, inMemory, false, &header, info ? info->ready : nullptr); break;
    case FileFormat::PNM: image = ReadPnm(path, inMemory, false, &header, info ? info->ready : nullptr); break;
    case FileFormat::TIFF: image = ReadTiff(path, inMemory, false, &header); break;
    case FileFormat::WebP: image = ReadWebp(path, inMemory, false, &header); break;
    case FileFormat::Auto: break;
    }
    // A band whose unlock failed closes the store; a later lock fails, so a
    // reader learns of it at its next band, but the last unlock has no next
    // band: one lock of the last row tells whether every row is there.
    if (image && !image->InMemory() && image->Height() > 0) {
        // The cast selects the const overload of Lock, which gives a read-only pointer; this check
        // has no need to change the row.
        const unsigned char* last = static_cast<const BitmapBuffer&>(*image).Lock(image->Height() - 1, 1);
        if (!last)
            throw Failure(path + ": " + CannotHold(*image));
        image->Unlock(last);
    }
    if (info) {
        info->format = format;
        info->detail = header.detail;
        info->icc = std::move(header.icc);
    }
    return image;
}

// The readers are told to stop after the header, so no pixels are decoded, and the PNG, JPEG and
// PNM readers return before they look at the storage argument of -1. The empty image they return
// is dropped.
FileHeader ReadHeader(const std::string& path, FileFormat format)
{
    if (format == FileFormat::Auto)
        format = Sniff(path);
    FileHeader header;
    switch (format) {
    case FileFormat::PNG: ReadPng(path, -1, true, &header); break;
    case FileFormat::JPEG: ReadJpeg(path, -1, true, &header); break;
    case FileFormat::PNM: ReadPnm(path, -1, true, &header); break;
    case FileFormat::TIFF: ReadTiff(path, -1, true, &header); break;
    case FileFormat::WebP: ReadWebp(path, -1, true, &header); break;
    case FileFormat::Auto: break;
    }
    header.fileFormat = format;
    return header;
}

// An ICC header is 128 bytes long, so anything shorter, an empty vector included, does not fit and
// the writers leave it out. Colour space names take four characters, hence the space in "RGB ".
bool IccFits(const std::vector<unsigned char>& icc, bool gray)
{
    // The profile's header names its colour space at bytes 16..19.
    if (icc.size() < 128)
        return false;
    return memcmp(icc.data() + 16, gray ? "GRAY" : "RGB ", 4) == 0;
}

bool HoldsAlpha(FileFormat format)
{
    return format == FileFormat::PNG || format == FileFormat::TIFF || format == FileFormat::WebP;
}

// Narrower than HoldsAlpha: that one asks whether the file format can store alpha at all, this one
// whether a separate plane in WriteOptions::alpha may go with the image.
bool TakesAlphaPlane(FileFormat format)
{
    return format == FileFormat::PNG;
}

void WriteImage(const BitmapBuffer& image, const std::string& path, const WriteOptions& options)
{
    // Every writer reads width x bits per pixel from each stored row: rows
    // shorter than that (a crafted geometry) would be read past their end.
    const unsigned long long rowBits =
        static_cast<unsigned long long>(image.Width()) * static_cast<unsigned>(BitsPerPixel(image.Format()));
    // Compared in bits, so that 1-bit rows come out right: 10 BW pixels need 10 bits, which one
    // byte cannot hold and two can. 100 RGB pixels need 2400 bits, or 300 bytes.
    if (static_cast<unsigned long long>(image.BytesPerRow()) * 8 < rowBits)
        throw Failure(path + ": rows of " + std::to_string(image.BytesPerRow()) + " bytes cannot hold " +
                      std::to_string(image.Width()) + " pixels of " + FormatName(image.Format()));
    FileFormat format = OutputFormat(path, options.format);
    switch (format) {
    case FileFormat::JPEG: WriteJpeg(image, path, options); break;
    case FileFormat::PNM:
        // An explicit kind wins, then the one the path names; if both are 0, WritePnm chooses by
        // the image's format.
        WritePnm(image, path, options.pnmKind ? options.pnmKind : PnmKindFromName(path), options.grayView,
                 options.ready, options.rowOp);
        break;
    case FileFormat::TIFF: WriteTiff(image, path, options); break;
    case FileFormat::WebP: WriteWebp(image, path, options); break;
    // Stands for PNG: the other formats have their own cases and OutputFormat does not return
    // Auto.
    default: WritePng(image, path, options); break;
    }
}

}  // namespace bbimg
