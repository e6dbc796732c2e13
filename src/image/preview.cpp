// The preview JPEG: the maker (UpdatePreview), the encoder and its libjpeg
// error exit, the file writer and the two public methods.
//
// The preview is made once and kept with the image until its pixels
// change. Large images are streamed: the scaled path feeds the resampler
// 128 source rows at a time and the encoder locks at most 1000 rows at a
// time, so only the small output image ever exists whole.
#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/ImageResample.h"
#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_convert.h"
#include "image/handover_internal.h"
#include "image/image_internal.h"
#include "platform/platform.h"

namespace bbHandover {

const unsigned int kLuminanceTable[64] = {
    2, 2, 2, 2, 2, 4,  5,  5,
    2, 2, 2, 2, 3, 5,  5,  5,
    2, 2, 2, 2, 4, 5,  6,  5,
    2, 2, 2, 3, 5, 7,  7,  5,
    2, 3, 4, 5, 7, 10, 9,  7,
    2, 4, 5, 5, 7, 8,  10, 8,
    5, 6, 7, 7, 8, 10, 10, 8,
    7, 9, 9, 8, 10, 9, 10, 10,
};

const unsigned int kChrominanceTable[64] = {
    2,  2,  4,  7,  9,  8,  9,  10,
    4,  5,  6,  8,  10, 10, 9,  9,
    4,  5,  8,  12, 13, 14, 13, 13,
    7,  8,  10, 9,  10, 10, 9,  9,
    13, 14, 16, 16, 17, 14, 14, 14,
    13, 11, 10, 11, 12, 13, 13, 14,
    19, 17, 14, 13, 13, 11, 13, 13,
    16, 19, 22, 17, 13, 16, 22, 26,
};

namespace {

// A JPEG frame cannot be larger than this on either side; a target beyond
// it could never be encoded, so it is not worth resampling to.
constexpr double kMaxJpegSide = JPEG_MAX_DIMENSION;

// Rows the encoder locks at a time.
constexpr unsigned kEncodeChunk = 1000;

// Everything the encoder's return point needs after a longjmp lives here,
// in memory whose address libjpeg holds, and none of it owns memory through
// a destructor: the frame that calls setjmp holds no C++ object, so the
// jump skips nothing that should have run.
struct EncoderState {
    jpeg_error_mgr err;          // first: libjpeg hands the exit its address
    std::jmp_buf returnPoint;
    jpeg_compress_struct cinfo;
    bool created;                // jpeg_CreateCompress has run
    bool destSet;                // jpeg_mem_dest has run
    unsigned char* buffer;       // libjpeg's output block (malloc'd by it)
    unsigned long size;
    const unsigned char* rows;   // the locked row copy, while one is held
    JSAMPROW pointers[kEncodeChunk];
};

// Hands back what an unfinished compression holds: the locked rows, the
// output block (the memory destination's term method stores its current
// block back, so the block it grew last is the one freed) and the
// compressor. Safe after a jump from any point of the encoder.
void Bailout(EncoderState& s, const BitmapBuffer& source)
{
    if (s.rows) {
        source.Unlock(s.rows);
        s.rows = nullptr;
    }
    if (s.destSet && s.cinfo.dest) {
        s.cinfo.dest->term_destination(&s.cinfo);
        std::free(s.buffer);
        s.buffer = nullptr;
    }
    if (s.created)
        jpeg_destroy_compress(&s.cinfo);
}

// The body of the encoder between its return point and the end; returns
// false when a row lock fails. libjpeg's errors leave it by the jump.
bool Compress(EncoderState& s, const BitmapBuffer& source)
{
    jpeg_create_compress(&s.cinfo);  // jpeg_CreateCompress with the installed JPEG_LIB_VERSION
    s.created = true;
    jpeg_mem_dest(&s.cinfo, &s.buffer, &s.size);
    s.destSet = true;

    const bool rgb = source.Format() == RGB;
    s.cinfo.image_width = source.Width();
    s.cinfo.image_height = source.Height();
    s.cinfo.input_components = rgb ? 3 : 1;
    s.cinfo.in_color_space = rgb ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&s.cinfo);

    // 2 x 2 on the first component (luminance, or the only grey one), 1 x 1
    // on the chrominance components.
    s.cinfo.comp_info[0].h_samp_factor = 2;
    s.cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < s.cinfo.num_components; ++c) {
        s.cinfo.comp_info[c].h_samp_factor = 1;
        s.cinfo.comp_info[c].v_samp_factor = 1;
    }
    // Scale 100 keeps every value as it stands; baseline limits keep them
    // within 1 .. 255 (they already are).
    jpeg_add_quant_table(&s.cinfo, 0, kLuminanceTable, 100, TRUE);
    jpeg_add_quant_table(&s.cinfo, 1, kChrominanceTable, 100, TRUE);

    s.cinfo.density_unit = 1;  // dots per inch
    s.cinfo.X_density = uint16_t(source.Resolution());
    s.cinfo.Y_density = uint16_t(source.Resolution());

    jpeg_start_compress(&s.cinfo, TRUE);
    const size_t bpr = source.BytesPerRow();
    while (s.cinfo.next_scanline < s.cinfo.image_height) {
        const unsigned y = s.cinfo.next_scanline;
        const unsigned n = std::min(kEncodeChunk, s.cinfo.image_height - y);
        s.rows = source.Lock(y, n);
        if (!s.rows)
            return false;
        for (unsigned i = 0; i < n; ++i)
            s.pointers[i] = const_cast<JSAMPROW>(s.rows + i * bpr);
        // A memory destination never suspends, so every row is taken.
        JDIMENSION done = 0;
        while (done < n)
            done += jpeg_write_scanlines(&s.cinfo, s.pointers + done, n - done);
        source.Unlock(s.rows);
        s.rows = nullptr;
    }
    jpeg_finish_compress(&s.cinfo);
    return true;
}

// Bytes of one pixel of the formats the preview takes rows of.
unsigned PixelBytes(ImageFormat format) { return format == RGB ? 3 : 1; }

// The scaled path: the source streamed through the custom resampler into
// an in-memory output image, which is then encoded. False when the output
// or a band could not be had (the preview stays stale and is tried again).
bool MakeScaledPreview(BitmapBuffer& image, BitmapBuffer::Impl& impl, unsigned tw, unsigned th)
{
    const unsigned w = image.Width(), h = image.Height();
    const ImageFormat format = image.Format();
    const bool bw = format == BW;
    const unsigned depth = format == RGB ? 24 : 8;

    impl.DiscardPreview();

    CImageResample resampler;
    tagRESAMPLEINFO info{};
    info.method = 2;
    info.sourceWidth = w;
    info.sourceHeight = h;
    info.targetWidth = tw;
    info.targetHeight = th;
    resampler.Create(&info);

    IMAGEtagSIZE size{};
    const unsigned long total = resampler.Apply(w, h, depth, nullptr, fsFirst, nullptr, &size);
    if (total == (unsigned long)-1 || size.height == 0 || size.width == 0)
        return true;  // nothing the resampler can make: no preview
    const unsigned long rowBytes = total / size.height;

    const double scaled = std::trunc(double(image.Resolution()) * double(tw) / double(w));
    const int resolution = scaled > INT_MAX ? INT_MAX : scaled < INT_MIN ? INT_MIN : int(scaled);
    BitmapBuffer* output = bbImage::NewImage(size.width, size.height, unsigned(rowBytes), bw ? Gray : format,
                                             resolution, 0, nullptr, true);
    unsigned char* out = output ? bbImage::LockRows(*output, 0, size.height) : nullptr;
    if (!out) {
        bbPlatform::ReleaseImage(output);
        return false;
    }

    // The resampler takes tightly packed rows of whole pixels; rows stored
    // with padding (or, from a host, too short for their width) are packed
    // into a zero-filled scratch band first, so it never reads past a row.
    const size_t tight = size_t(w) * (bw ? 1 : PixelBytes(format));
    const size_t stored = bw ? tight : image.BytesPerRow();
    const size_t kept = std::min(stored, tight);
    bbPlatform::HeapBytes packed;
    if (stored != tight) {
        packed = bbPlatform::AllocBytes(tight * BAND_ROWS, true);
        if (!packed) {
            ReportError("##err_no_memory##", nullptr);
            bbImage::UnlockRows(*output, out);
            bbPlatform::ReleaseImage(output);
            return false;
        }
    }

    unsigned char* destination = out;
    unsigned long written = 0;
    bool ok = true;
    for (unsigned y = 0; y < h && ok; y += BAND_ROWS) {
        const unsigned n = std::min(BAND_ROWS, h - y);
        const unsigned char* band = bw ? impl.LockGrayRows(y, n) : impl.LockRowsConst(y, n);
        if (!band) {
            ok = false;
            break;
        }
        unsigned char* rows = const_cast<unsigned char*>(band);
        if (packed) {
            for (unsigned r = 0; r < n; ++r)
                std::memcpy(packed.get() + r * tight, band + r * stored, kept);
            rows = packed.get();
        }
        const unsigned long made =
            resampler.Apply(w, n, depth, rows, y == 0 ? fsFirst : fsMiddle, destination, &size);
        image.Unlock(band);
        // The run never makes more than the measure said it would.
        if (made == (unsigned long)-1 || made > total - written) {
            ok = false;
        } else {
            destination += made;
            written += made;
        }
    }
    bbImage::UnlockRows(*output, out);
    if (!ok) {
        bbPlatform::ReleaseImage(output);
        impl.DiscardPreview();
        return false;
    }
    impl.EncodePreviewOf(output);
    bbPlatform::ReleaseImage(output);
    return true;
}

// The direct path: the image itself, unscaled (a grey copy of a BW image).
void MakeDirectPreview(BitmapBuffer& image, BitmapBuffer::Impl& impl)
{
    if (!bbImage::HasPixels(image)) {
        impl.DiscardPreview();
        return;
    }
    BitmapBuffer* temporary = image.Format() == BW ? bbTransformations::CreateGray(&image, nullptr)
                                                   : bbImage::NewImage(&image);
    impl.DiscardPreview();
    if (!temporary)
        return;
    impl.EncodePreviewOf(temporary);
    bbPlatform::ReleaseImage(temporary);
}

}  // namespace

void PreviewJpegErrorExit(jpeg_common_struct* cinfo)
{
    {
        // Scoped so that the text is gone before the jump.
        try {
            const std::string text = bbPlatform::SystemErrorText();
            switch (cinfo->err->msg_code) {
            case JERR_FILE_READ:
                ReportError("##err_read_file##", text.c_str());
                break;
            case JERR_FILE_WRITE:
                ReportError("##err_write_file##", text.c_str());
                break;
            case JERR_OUT_OF_MEMORY:
                ReportError("##err_no_memory##", nullptr);
                break;
            default:
                ReportError("##err_unsupported_jpeg_file##", nullptr);
                break;
            }
        } catch (...) {
            ReportError("##err_no_memory##", nullptr);
        }
    }
    (*cinfo->err->output_message)(cinfo);
    // EncoderState begins with the error manager that cinfo->err points at.
    std::longjmp(reinterpret_cast<EncoderState*>(cinfo->err)->returnPoint, 1);
}

int EncodePreviewJpeg(const BitmapBuffer* source, unsigned char** bytes, uint32_t* count)
{
    if (!source || (source->Format() != RGB && source->Format() != Gray) || source->Width() == 0 ||
        source->Height() == 0 || source->BytesPerRow() == 0)
        return -1;
    // libjpeg reads a whole pixel row from each row pointer; a row stored
    // shorter than that would be read past its end.
    if (size_t(source->BytesPerRow()) < size_t(source->Width()) * PixelBytes(source->Format()))
        return -1;

    auto* s = static_cast<EncoderState*>(bbPlatform::HeapAlloc(sizeof(EncoderState), true));
    if (!s) {
        ReportError("##err_no_memory##", nullptr);
        return -1;
    }
    s->cinfo.err = jpeg_std_error(&s->err);
    s->err.error_exit = PreviewJpegErrorExit;

    bool ok = false;
    if (setjmp(s->returnPoint) == 0)
        ok = Compress(*s, *source);
    if (!ok) {
        Bailout(*s, *source);
        bbPlatform::HeapFree(s);
        return -1;
    }
    jpeg_destroy_compress(&s->cinfo);
    // A preview of 4 GiB or more cannot be described by the 32-bit size.
    if (s->size > 0xFFFFFFFFul) {
        std::free(s->buffer);
        bbPlatform::HeapFree(s);
        return -1;
    }
    std::free(*bytes);
    *bytes = s->buffer;
    *count = uint32_t(s->size);
    bbPlatform::HeapFree(s);
    return 0;
}

PreviewPlan PlanPreview(unsigned w, unsigned h, int res, unsigned pr, int min)
{
    PreviewPlan plan;
    const bool direct = min >= 1 && (std::max(w, h) <= unsigned(min) || pr >= unsigned(res));
    if (direct) {
        plan.kind = PreviewPlan::Direct;
        return plan;
    }
    // A resolution of 0 or below gives no scale at all: no preview.
    if (res <= 0)
        return plan;
    double tw = std::trunc(double(pr) * double(w) / double(res));
    double th = std::trunc(double(pr) * double(h) / double(res));
    if (min >= 1 && std::max(tw, th) < double(min)) {
        // Division first, then multiplication, as the sizes have always
        // been computed; the longer side becomes the minimum exactly.
        if (tw > th) {
            th = std::trunc(double(min) / tw * th);
            tw = double(min);
        } else {
            tw = std::trunc(double(min) / th * tw);
            th = double(min);
        }
    }
    // A side that truncates to nothing, or one no JPEG can carry, gives no
    // preview rather than an image of zero rows or a resample that is
    // thrown away.
    // (Written so that a NaN from 0 / 0 fails too.)
    if (!(tw >= 1 && th >= 1 && tw <= kMaxJpegSide && th <= kMaxJpegSide))
        return plan;
    plan.kind = PreviewPlan::Scaled;
    plan.targetWidth = unsigned(tw);
    plan.targetHeight = unsigned(th);
    return plan;
}

}  // namespace bbHandover

// ------------------------------------------------------------ the image

void BitmapBuffer::Impl::UpdatePreview()
{
    using namespace bbHandover;
    if (m_previewValid)
        return;
    // Only RGB and Gray can be encoded (BW is previewed as grey); every
    // other format has no preview, and knowing that counts as up to date.
    const ImageFormat format = m_image.m_format;
    if (format != RGB && format != Gray && format != BW) {
        DiscardPreview();
        m_previewValid = true;
        return;
    }
    const PreviewPlan plan = PlanPreview(m_image.m_width, m_image.m_height, m_image.m_resolution, PreviewResolution(),
                                           MinimumPreviewSize());
    switch (plan.kind) {
    case PreviewPlan::None:
        DiscardPreview();
        break;
    case PreviewPlan::Direct:
        MakeDirectPreview(m_image, *this);
        break;
    case PreviewPlan::Scaled:
        if (!MakeScaledPreview(m_image, *this, plan.targetWidth, plan.targetHeight))
            return;  // stays stale: the next request tries again
        break;
    }
    m_previewValid = true;
}

bool BitmapBuffer::Impl::WritePreviewFile(const char* name)
{
    Trace("@ BitmapBuffer::PreviewFile start", nullptr);
    UpdatePreview();
    if (!m_preview || m_previewSize == 0)
        return false;
    const std::string path = name ? name : "";
    bbPlatform::File file;
    // The host's own file: the usual permissions of a new file, less the umask.
    if (!file.CreateForWrite(path, 0666)) {
        bbPlatform::Sleep(500);
        if (!file.CreateForWrite(path, 0666)) {
            ReportError("##err_open_file##", bbPlatform::SystemErrorText().c_str());
            return false;
        }
    }
    // A preview cut short (a full disk) must not pass for a written one.
    bool written = file.WriteAll(m_preview, m_previewSize);
    written = file.Close() && written;
    if (!written) {
        ReportError("##err_write_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    Trace("@ BitmapBuffer::PreviewFile done", nullptr);
    return true;
}

bool BitmapBuffer::Impl::PreviewFile(const char* name)
{
    try {
        std::lock_guard<std::mutex> call(m_callMutex);
        return WritePreviewFile(name);
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
}

void BitmapBuffer::Impl::SetPreview(const BitmapBuffer* image)
{
    DiscardPreview();
    // A null image means no preview at all until the pixels change, as for
    // an image that cannot be encoded.
    if (image)
        EncodePreviewOf(image);
    m_previewValid = true;
}

void BitmapBuffer::Impl::DiscardPreview()
{
    std::free(m_preview);
    m_preview = nullptr;
    m_previewSize = 0;
}

void BitmapBuffer::Impl::EncodePreviewOf(const BitmapBuffer* source)
{
    if (bbHandover::EncodePreviewJpeg(source, &m_preview, &m_previewSize) != 0)
        DiscardPreview();
}

bool BitmapBuffer::PreviewFile(const char* name) { return m_impl && m_impl->PreviewFile(name); }

void BitmapBuffer::SetPreview(const BitmapBuffer* image)
{
    if (m_impl)
        m_impl->SetPreview(image);
}
