// The preview JPEG: the maker (UpdatePreview), the encoder and its libjpeg
// error exit, the file writer and the two public methods.
//
// The preview is made once and kept with the image until its pixels
// change. It is streamed from end to end: the scaled path reads the source
// 128 rows at a time through the row reader, resamples each band on its own
// and hands the band's output rows straight to libjpeg's scanline
// interface; the direct path hands the source's rows on a band at a time.
// Neither holds a whole image, of the source's size or of the preview's;
// only the JPEG bytes grow whole (libjpeg's memory destination).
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
#include "image/handover_internal.h"
#include "image/image_internal.h"
#include "image/rows.h"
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

// Rows the encoder takes at a time.
constexpr unsigned kEncodeChunk = 1000;

// Bytes of one pixel of the formats the preview takes rows of.
unsigned PixelBytes(ImageFormat format) { return format == RGB ? 3 : 1; }

// What the encoder makes a JPEG of: the rows a feed hands it.
struct Frame {
    unsigned width;
    unsigned height;
    bool rgb;        // RGB rows, else one grey byte per pixel
    int resolution;  // its low 16 bits are the JFIF density
};

// Whether rows of this geometry can be encoded: RGB or Gray, something to
// encode, and rows long enough for libjpeg, which reads a whole pixel row
// from each row pointer.
bool Encodable(ImageFormat format, unsigned width, unsigned height, size_t bytesPerRow)
{
    return (format == RGB || format == Gray) && width != 0 && height != 0 && bytesPerRow != 0 &&
           bytesPerRow >= size_t(width) * PixelBytes(format);
}

// Where the encoder takes its rows from, top to bottom. Next hands back
// up to `want` rows from row y on (at least one), `*stride` bytes apart
// from `*first`, readable until the next call or the feed's end; 0 when
// they cannot be had (the feed reports why). Next never throws: it is
// called between the encoder's return point and libjpeg.
class RowFeed {
public:
    virtual unsigned Next(unsigned y, unsigned want, const uint8_t** first, size_t* stride) = 0;

protected:
    ~RowFeed() = default;
};

// Everything the encoder's return point needs after a longjmp lives here,
// in memory whose address libjpeg holds, and none of it owns memory through
// a destructor: the frames between the return point and libjpeg hold no
// C++ object, so the jump skips nothing that should have run. The rows
// belong to the feed, which lives outside those frames.
struct EncoderState {
    jpeg_error_mgr err;          // first: libjpeg hands the exit its address
    std::jmp_buf returnPoint;
    jpeg_compress_struct cinfo;
    bool created;                // jpeg_CreateCompress has run
    bool destSet;                // jpeg_mem_dest has run
    unsigned char* buffer;       // libjpeg's output block (malloc'd by it)
    unsigned long size;
    JSAMPROW pointers[kEncodeChunk];
};

// Hands back what an unfinished compression holds: the output block (the
// memory destination's term method stores its current block back, so the
// block it grew last is the one freed) and the compressor. Safe after a
// jump from any point of the encoder.
void Bailout(EncoderState& s)
{
    if (s.destSet && s.cinfo.dest) {
        s.cinfo.dest->term_destination(&s.cinfo);
        std::free(s.buffer);
        s.buffer = nullptr;
    }
    if (s.created)
        jpeg_destroy_compress(&s.cinfo);
}

// The body of the encoder between its return point and the end; returns
// false when the feed fails. libjpeg's errors leave it by the jump.
bool Compress(EncoderState& s, const Frame& frame, RowFeed& feed)
{
    jpeg_create_compress(&s.cinfo);  // jpeg_CreateCompress with the installed JPEG_LIB_VERSION
    s.created = true;
    jpeg_mem_dest(&s.cinfo, &s.buffer, &s.size);
    s.destSet = true;

    s.cinfo.image_width = frame.width;
    s.cinfo.image_height = frame.height;
    s.cinfo.input_components = frame.rgb ? 3 : 1;
    s.cinfo.in_color_space = frame.rgb ? JCS_RGB : JCS_GRAYSCALE;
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
    s.cinfo.X_density = uint16_t(frame.resolution);
    s.cinfo.Y_density = uint16_t(frame.resolution);

    jpeg_start_compress(&s.cinfo, TRUE);
    while (s.cinfo.next_scanline < s.cinfo.image_height) {
        const unsigned y = s.cinfo.next_scanline;
        const unsigned want = std::min(kEncodeChunk, s.cinfo.image_height - y);
        const uint8_t* first = nullptr;
        size_t stride = 0;
        const unsigned n = std::min(want, feed.Next(y, want, &first, &stride));
        if (n == 0)
            return false;
        for (unsigned i = 0; i < n; ++i)
            s.pointers[i] = const_cast<JSAMPROW>(first + i * stride);
        // A memory destination never suspends, so every row is taken (and
        // copied into libjpeg's own buffers before the call returns).
        JDIMENSION done = 0;
        while (done < n)
            done += jpeg_write_scanlines(&s.cinfo, s.pointers + done, n - done);
    }
    jpeg_finish_compress(&s.cinfo);
    return true;
}

// The encoder over a feed: 0 with *bytes a new malloc'd block of *count
// bytes (the previous block freed), or -1 with both left as they were.
int EncodeRows(const Frame& frame, RowFeed& feed, unsigned char** bytes, uint32_t* count)
{
    auto* s = static_cast<EncoderState*>(bbPlatform::HeapAlloc(sizeof(EncoderState), true));
    if (!s) {
        ReportError("##err_no_memory##", nullptr);
        return -1;
    }
    s->cinfo.err = jpeg_std_error(&s->err);
    s->err.error_exit = PreviewJpegErrorExit;

    bool ok = false;
    if (setjmp(s->returnPoint) == 0)
        ok = Compress(*s, frame, feed);
    if (!ok) {
        Bailout(*s);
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

// An image's rows through its public const Lock, up to 1000 at a time.
class LockFeed final : public RowFeed {
public:
    explicit LockFeed(const BitmapBuffer& source) : m_source(source) {}
    ~LockFeed() { Release(); }
    LockFeed(const LockFeed&) = delete;
    LockFeed& operator=(const LockFeed&) = delete;

    unsigned Next(unsigned y, unsigned want, const uint8_t** first, size_t* stride) override
    {
        Release();
        m_rows = m_source.Lock(y, want);
        if (!m_rows)
            return 0;
        *first = m_rows;
        *stride = m_source.BytesPerRow();
        return want;
    }

private:
    void Release()
    {
        if (m_rows)
            m_source.Unlock(m_rows);
        m_rows = nullptr;
    }

    const BitmapBuffer& m_source;
    const unsigned char* m_rows = nullptr;
};

// An image's rows as the row reader gives them (stored, or the grey view
// of a BW image), a band at a time: the direct path without a copy of the
// whole image.
class ViewFeed final : public RowFeed {
public:
    ViewFeed(bbImage::SourceRows& source, unsigned height) : m_reader(source), m_height(height),
        m_rowBytes(source.RowBytes()), m_source(source) {}

    unsigned Next(unsigned y, unsigned want, const uint8_t** first, size_t* stride) override
    {
        try {
            const unsigned n = std::min(want, BAND_ROWS - y % BAND_ROWS);
            const uint8_t* rows = m_reader.Rows(y, n);
            if (!rows)
                return 0;
            if (y + n < m_height)
                m_reader.Ahead(y + n, std::min(BAND_ROWS, m_height - (y + n)));
            *first = rows;
            *stride = m_rowBytes;
            return n;
        } catch (const std::bad_alloc&) {
            ReportError("##err_no_memory##", nullptr);
            return 0;
        }
    }
    bool Failed() const { return m_source.Failed(); }

private:
    bbImage::RowReader m_reader;
    unsigned m_height;
    size_t m_rowBytes;
    bbImage::SourceRows& m_source;
};

// The scaled path's rows: the source read a band of 128 rows at a time
// (the grey view of a BW image, the stored rows otherwise), each band
// resampled on its own into a band of output rows that the encoder takes
// before the next source band is read. The resampler's output bands are
// exactly the rows it would have placed one behind the other into a whole
// output image, so the JPEG is the same.
class ScaledFeed final : public RowFeed {
public:
    // `total` output bytes in rows of `outRow` bytes, as the measure said.
    ScaledFeed(bbImage::SourceRows& source, CImageResample& resampler, unsigned depth, size_t outRow,
               unsigned long total)
        : m_source(source), m_reader(source), m_resampler(resampler), m_depth(depth),
          m_width(source.Image().Width()), m_height(source.Image().Height()), m_outRow(outRow), m_total(total)
    {
    }

    // The resampler takes tightly packed rows of whole pixels; rows stored
    // with padding (or, from a host, too short for their width) are packed
    // into a zero-filled scratch band first, so it never reads past a row.
    // False, reported, when that band cannot be had.
    bool Prepare()
    {
        m_tight = size_t(m_width) * (m_depth == 24 ? 3 : 1);
        m_stored = m_source.RowBytes();
        if (m_stored != m_tight) {
            m_packed = bbPlatform::AllocBytes(m_tight * BAND_ROWS, true);
            if (!m_packed) {
                ReportError("##err_no_memory##", nullptr);
                return false;
            }
        }
        return true;
    }

    unsigned Next(unsigned, unsigned want, const uint8_t** first, size_t* stride) override
    {
        try {
            while (m_handed == m_made) {
                if (m_nextRow >= m_height)
                    return Blank(want, first, stride);
                if (!NextBand()) {
                    m_failed = true;
                    return 0;
                }
            }
            const unsigned n = std::min(want, m_made - m_handed);
            *first = m_out.get() + size_t(m_handed) * m_outRow;
            *stride = m_outRow;
            m_handed += n;
            return n;
        } catch (const std::bad_alloc&) {
            ReportError("##err_no_memory##", nullptr);
            m_failed = true;
            return 0;
        }
    }

    // True when a band could not be read or resampled (the preview is
    // then tried again later), as against a failure of the encoder.
    bool Failed() const { return m_failed; }

private:
    // Reads, packs and resamples the next source band into m_out.
    bool NextBand()
    {
        const unsigned y = m_nextRow;
        const unsigned n = std::min(BAND_ROWS, m_height - y);
        const uint8_t* band = m_reader.Rows(y, n);
        if (!band)
            return false;
        if (y + n < m_height)
            m_reader.Ahead(y + n, std::min(BAND_ROWS, m_height - (y + n)));
        unsigned char* rows = const_cast<unsigned char*>(band);
        if (m_packed) {
            const size_t kept = std::min(m_stored, m_tight);
            for (unsigned r = 0; r < n; ++r)
                std::memcpy(m_packed.get() + r * m_tight, band + r * m_stored, kept);
            rows = m_packed.get();
        }
        const FilterStage stage = y == 0 ? fsFirst : fsMiddle;
        // Measured first (a measure leaves the run as it is), so the band of
        // output rows has room; the run never makes more than the whole
        // image's measure said it would.
        const unsigned long need = m_resampler.Apply(m_width, n, m_depth, rows, stage, nullptr, nullptr);
        if (need == (unsigned long)-1 || need > m_total - m_written)
            return false;
        if (need > m_capacity) {
            m_out = bbPlatform::AllocBytes(need);
            m_capacity = m_out ? need : 0;
            if (!m_out) {
                ReportError("##err_no_memory##", nullptr);
                return false;
            }
        }
        const unsigned long made = m_resampler.Apply(m_width, n, m_depth, rows, stage, m_out.get(), nullptr);
        if (made == (unsigned long)-1 || made > need)
            return false;
        m_nextRow = y + n;
        m_written += made;
        m_made = unsigned(made / m_outRow);
        m_handed = 0;
        return true;
    }

    // Rows the resampler never made stay as a new image's rows read: zero.
    unsigned Blank(unsigned want, const uint8_t** first, size_t* stride)
    {
        if (!m_zero) {
            m_zero = bbPlatform::AllocBytes(m_outRow, true);
            if (!m_zero) {
                ReportError("##err_no_memory##", nullptr);
                m_failed = true;
                return 0;
            }
        }
        *first = m_zero.get();
        *stride = 0;
        return want;
    }

    bbImage::SourceRows& m_source;
    bbImage::RowReader m_reader;
    CImageResample& m_resampler;
    const unsigned m_depth;
    const unsigned m_width, m_height;
    const size_t m_outRow;
    const unsigned long m_total;
    size_t m_tight = 0, m_stored = 0;
    bbPlatform::HeapBytes m_packed;  // the packed band, when rows are not tight
    bbPlatform::HeapBytes m_out;     // the output rows of the current band
    unsigned long m_capacity = 0;
    bbPlatform::HeapBytes m_zero;    // one zero row
    unsigned m_nextRow = 0;          // the next source row to read
    unsigned long m_written = 0;     // output bytes made so far
    unsigned m_made = 0, m_handed = 0;  // output rows of the current band: made, handed on
    bool m_failed = false;
};

// The scaled path: the source streamed through the custom resampler band
// by band and the output rows streamed on into the encoder, so only a band
// of each exists at a time. False when a band could not be read (the
// preview stays stale and is tried again).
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
    const ImageFormat outFormat = bw ? Gray : format;
    if (rowBytes > UINT_MAX || !Encodable(outFormat, size.width, size.height, rowBytes))
        return true;  // no JPEG can be made of such rows

    const double scaled = std::trunc(double(image.Resolution()) * double(tw) / double(w));
    const int resolution = scaled > INT_MAX ? INT_MAX : scaled < INT_MIN ? INT_MIN : int(scaled);
    const Frame frame{size.width, size.height, outFormat == RGB, resolution};

    bbImage::SourceRows source(image, 1, bw ? bbImage::RowView::Gray : bbImage::RowView::Stored);
    ScaledFeed feed(source, resampler, depth, rowBytes, total);
    if (!feed.Prepare())
        return false;
    unsigned char* bytes = nullptr;
    uint32_t count = 0;
    const int encoded = EncodeRows(frame, feed, &bytes, &count);
    if (feed.Failed())
        return false;
    if (encoded == 0)
        impl.TakePreview(bytes, count);
    return true;
}

// The direct path: the image itself, unscaled (a BW image as its grey
// view), streamed from its rows into the encoder.
void MakeDirectPreview(BitmapBuffer& image, BitmapBuffer::Impl& impl)
{
    impl.DiscardPreview();
    if (!bbImage::HasPixels(image))
        return;
    const bool bw = image.Format() == BW;
    const ImageFormat format = bw ? Gray : image.Format();
    const size_t rowBytes = bw ? image.Width() : image.BytesPerRow();
    if (!Encodable(format, image.Width(), image.Height(), rowBytes))
        return;
    const Frame frame{image.Width(), image.Height(), format == RGB, image.Resolution()};
    bbImage::SourceRows source(image, 1, bw ? bbImage::RowView::Gray : bbImage::RowView::Stored);
    ViewFeed feed(source, image.Height());
    unsigned char* bytes = nullptr;
    uint32_t count = 0;
    if (EncodeRows(frame, feed, &bytes, &count) == 0)
        impl.TakePreview(bytes, count);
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
    if (!source || !Encodable(source->Format(), source->Width(), source->Height(), source->BytesPerRow()))
        return -1;
    const Frame frame{source->Width(), source->Height(), source->Format() == RGB, source->Resolution()};
    LockFeed feed(*source);
    return EncodeRows(frame, feed, bytes, count);
}

PreviewPlan PlanPreview(unsigned w, unsigned h, int res, unsigned pr, int min, bool neverEnlarge)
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
    // Never enlarging: a target beyond the image on either side gives the
    // image as it is instead (before the checks below, so an enlargement
    // too large for any JPEG gives the image too).
    if (neverEnlarge && (tw > double(w) || th > double(h))) {
        plan.kind = PreviewPlan::Direct;
        return plan;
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
                                         MinimumPreviewSize(), PreviewNeverEnlarges());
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

void BitmapBuffer::Impl::TakePreview(unsigned char* bytes, uint32_t count)
{
    std::free(m_preview);
    m_preview = bytes;
    m_previewSize = count;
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
