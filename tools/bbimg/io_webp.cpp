// WebP through libwebp.
//
// libwebp decodes and encodes whole pictures, so unlike the other formats
// a WebP picture is held whole once, in libwebp's own layout; the format's
// limit of 16383 x 16383 pixels bounds that to 1 GiB.
//
// Reading: the file goes to the incremental decoder in 64 KiB pieces and
// each 128-row band of the image is filled as soon as the decoder has
// finished its rows, so the image (a store, for large pictures) fills while
// the file is still being read. Peak: the decoder's output picture (width x
// height x 3, or x 4 with alpha; a lossless file adds the 4-byte ARGB
// picture its decoder keeps for back-references) plus the compressed data
// it keeps, besides the image itself.
//
// Writing: the image's bands are converted one at a time into the
// encoder's ARGB picture (width x height x 4 bytes); the encoder then adds
// its own working state, measured at about 20 bytes a pixel lossy or
// lossless (bench/README.md). Lossless files keep the exact colours under
// transparent pixels, so a picture comes back byte for byte.
#include "io_webp.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <memory>

#include "imageio_bands.h"

namespace bbimg {

namespace {

using namespace io;

constexpr size_t kPiece = 64 << 10;

const char* DecodeStatusText(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "file ends early";
    default: break;
    }
    return "decoder error";
}

const char* EncodeErrorText(WebPEncodingError error)
{
    switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "bad dimensions";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the picture's data overflow a partition";
    case VP8_ENC_ERROR_BAD_WRITE: return "write failed";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would pass 4 GiB";
    default: break;
    }
    return "encoder error";
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

struct DecoderDeleter {
    void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

// Frees the decoder's output picture when reading ends, however it ends.
struct OutputFree {
    WebPDecBuffer* buffer;
    ~OutputFree() { WebPFreeDecBuffer(buffer); }
};

int WriteToStream(const uint8_t* data, size_t size, const WebPPicture* picture)
{
    return fwrite(data, 1, size, static_cast<FILE*>(picture->custom_ptr)) == size;
}

int PollCancel(int, const WebPPicture*)
{
    return CancelRequested() ? 0 : 1;
}

}  // namespace

bool IsWebpSignature(const unsigned char* m, size_t n)
{
    return n >= 12 && memcmp(m, "RIFF", 4) == 0 && memcmp(m + 8, "WEBP", 4) == 0;
}

Image ReadWebp(const std::string& path, int inMemory, bool headerOnly, FileHeader* header)
{
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file)
        throw Failure(path + ": cannot open (" + strerror(errno) + ")");
    auto corrupt = [&path](const std::string& why) { return Failure(path + ": corrupt or truncated WebP (" + why + ")"); };

    // The header: the first pieces of the file until the features are known.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        throw Failure(path + ": the WebP library does not match the one bbimg was built with");
    std::vector<uint8_t> head;
    VP8StatusCode status = VP8_STATUS_NOT_ENOUGH_DATA;
    bool end = false;
    while (status == VP8_STATUS_NOT_ENOUGH_DATA && !end) {
        const size_t had = head.size();
        head.resize(had + kPiece);
        const size_t got = fread(head.data() + had, 1, kPiece, file.get());
        head.resize(had + got);
        end = got < kPiece;
        status = WebPGetFeatures(head.data(), head.size(), &config.input);
    }
    if (status != VP8_STATUS_OK)
        throw corrupt(DecodeStatusText(status));
    const WebPBitstreamFeatures& features = config.input;
    if (features.has_animation)
        throw Failure(path + ": animated WebP files are not supported");
    if (features.width <= 0 || features.height <= 0)
        throw corrupt("bad dimensions");
    const unsigned width = static_cast<unsigned>(features.width), height = static_cast<unsigned>(features.height);
    const ImageFormat format = features.has_alpha ? RGBA : RGB;
    if (header) {
        header->width = width;
        header->height = height;
        header->format = format;
        header->resolution = 72;  // WebP records none
        header->detail = std::string("WebP ") + (features.format == 2 ? "lossless" : "lossy") +
                         (features.has_alpha ? " with alpha" : "");
    }
    if (headerOnly)
        return Image();

    const unsigned bytesPerRow = BytesPerRowFor(format, width);
    const unsigned long long raw = static_cast<unsigned long long>(bytesPerRow) * height;
    const bool memory = inMemory < 0 ? ChooseInMemory(raw) : inMemory != 0;
    Image image = NewImage(width, height, bytesPerRow, format, 72, 0, nullptr, memory);

    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    OutputFree freeOutput{&config.output};
    std::unique_ptr<WebPIDecoder, DecoderDeleter> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder)
        throw Failure(path + ": out of memory for the WebP decoder");

    WriteBand band;
    struct Unlocker {
        WriteBand& band;
        ~Unlocker() { band.Finish(); }
    } unlocker{band};
    band.Begin(image.get(), height);
    unsigned next = 0;  // the first row not yet in the image
    // Copies every band whose rows the decoder has finished.
    auto drain = [&](int decodedRows) {
        while (next < height && (next + std::min(band.Step(), height - next) <= static_cast<unsigned>(decodedRows))) {
            const unsigned n = std::min(band.Step(), height - next);
            int lastY = 0, w = 0, h = 0, stride = 0;
            const uint8_t* picture = WebPIDecGetRGB(decoder.get(), &lastY, &w, &h, &stride);
            if (!picture || w != features.width || h != features.height)
                throw corrupt("decoder output");
            if (!band.Take(next, n))
                throw Failure(path + ": " + CannotHold(*image));
            for (unsigned i = 0; i < n; ++i)
                memcpy(band.rows + static_cast<size_t>(i) * bytesPerRow,
                       picture + static_cast<size_t>(next + i) * static_cast<size_t>(stride), bytesPerRow);
            band.Release();
            next += n;
        }
    };

    std::vector<uint8_t> piece = std::move(head);
    for (;;) {
        status = piece.empty() ? VP8_STATUS_SUSPENDED : WebPIAppend(decoder.get(), piece.data(), piece.size());
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
            throw corrupt(DecodeStatusText(status));
        int lastY = 0;
        if (WebPIDecGetRGB(decoder.get(), &lastY, nullptr, nullptr, nullptr))
            drain(status == VP8_STATUS_OK ? static_cast<int>(height) : lastY);
        ThrowIfCancelled();
        if (status == VP8_STATUS_OK)
            break;
        if (end)
            throw corrupt(DecodeStatusText(VP8_STATUS_NOT_ENOUGH_DATA));
        piece.resize(kPiece);
        const size_t got = fread(piece.data(), 1, kPiece, file.get());
        piece.resize(got);
        end = got < kPiece;
    }
    if (next != height)
        throw corrupt("the decoder stopped early");
    band.Finish();
    return image;
}

void WriteWebp(const BitmapBuffer& image, const std::string& path, const WriteOptions& options)
{
    const unsigned width = image.Width(), height = image.Height();
    if (width > kWebpMaxSide || height > kWebpMaxSide)
        throw Failure(path + ": WebP holds at most " + std::to_string(kWebpMaxSide) + "x" +
                      std::to_string(kWebpMaxSide) + " pixels; this image is " + std::to_string(width) + "x" +
                      std::to_string(height));
    WebPConfig config;
    const bool lossless = options.codec.webpLossless;
    if (!WebPConfigInit(&config))
        throw Failure(path + ": the WebP library does not match the one bbimg was built with");
    if (lossless) {
        config.lossless = 1;
        config.exact = 1;
    } else {
        config.quality = static_cast<float>(std::clamp(options.jpegQuality, 1, 100));
    }
    if (!WebPValidateConfig(&config))
        throw Failure(path + ": cannot write WebP (bad encoder settings)");

    WebPPicture picture;
    if (!WebPPictureInit(&picture))
        throw Failure(path + ": the WebP library does not match the one bbimg was built with");
    struct PictureFree {
        WebPPicture* p;
        ~PictureFree() { WebPPictureFree(p); }
    } freePicture{&picture};
    picture.use_argb = 1;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    if (!WebPPictureAlloc(&picture))
        throw Failure(path + ": cannot write WebP (out of memory for a " + std::to_string(width) + "x" +
                      std::to_string(height) + " picture)");

    // Bands into the encoder's ARGB words: alpha formats as they are, every
    // other one through its colour view.
    const ImageFormat format = image.Format();
    const View view = format == RGBA || format == GrayAlpha || format == RGB || format == Gray ? View::Raw : View::RGB;
    const unsigned channels = view == View::RGB ? 3 : format == RGBA ? 4 : format == RGB ? 3 : format == GrayAlpha ? 2 : 1;
    const size_t stride = view == View::Raw ? image.BytesPerRow() : 3ull * width;
    ReadBand band;
    band.ready = options.ready;
    band.Begin(&image, view, height);
    EachBand(band, height, [&] { return path + ": " + kCannotRead; }, [&](unsigned y, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            const unsigned char* in = band.rows + i * stride;
            uint32_t* out = picture.argb + static_cast<size_t>(y + i) * static_cast<size_t>(picture.argb_stride);
            for (unsigned x = 0; x < width; ++x, in += channels) {
                uint32_t r = in[0], g = in[0], b = in[0], a = 255;
                if (channels >= 3) {
                    g = in[1];
                    b = in[2];
                }
                if (channels == 4)
                    a = in[3];
                else if (channels == 2)
                    a = in[1];
                out[x] = a << 24 | r << 16 | g << 8 | b;
            }
        }
    });

    OutputFile out(path);
    picture.writer = WriteToStream;
    picture.custom_ptr = out.Stream();
    picture.progress_hook = PollCancel;
    if (!WebPEncode(&config, &picture)) {
        if (picture.error_code == VP8_ENC_ERROR_USER_ABORT)
            throw Cancelled{};
        throw Failure(path + ": cannot write WebP (" + EncodeErrorText(picture.error_code) + ")");
    }
    CommitAfterRead(out, options.ready, path);
}

}  // namespace bbimg
