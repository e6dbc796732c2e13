// Colour-format conversions: grey, colour, fixed palette, black and white.
//
// Every result is built in the band store and filled part by part through
// the row readers and writers, so memory stays bounded by a few parts of
// the source and of the result per worker (transform/row_parts.h). The grey and
// colour walks and the packing of the dither's levels share their parts
// among workers; the palette's and the dither's error diffusion runs on
// from row to row on one. Source rows come through the grey and colour
// views, which already define how each format becomes grey or colour.
// Nothing here reports errors of its own: a read or write that fails has
// reported itself, and the function then destroys what it built.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <omp.h>

#include "bitmapbuffer/ColorMath.h"
#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_convert.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "transform/convert_internal.h"
#include "transform/row_parts.h"

namespace bbConvert {

void FixedPalette(RGBQUAD quads[256], kro_palette& palette)
{
    std::memset(&palette, 0, sizeof palette);
    palette.count = 256;
    auto set = [&](unsigned i, unsigned r, unsigned g, unsigned b) {
        quads[i] = RGBQUAD{uint8_t(b), uint8_t(g), uint8_t(r), 0};
        palette.colors[i][0] = uint8_t(r);
        palette.colors[i][1] = uint8_t(g);
        palette.colors[i][2] = uint8_t(b);
    };
    for (unsigned i = 0; i < 20; ++i)
        set(i, 0, 0, 0);
    // Blue fastest, then red, then green.
    for (unsigned g = 0; g < 6; ++g)
        for (unsigned r = 0; r < 6; ++r)
            for (unsigned b = 0; b < 6; ++b)
                set(20 + 36 * g + 6 * r + b, 51 * r, 51 * g, 51 * b);
    for (unsigned i = 0; i < 20; ++i) {
        const unsigned v = 255 * (i + 1) / 21;
        set(236 + i, v, v, v);
    }
}

}  // namespace bbConvert

namespace {


void Destroy(BitmapBuffer* image)
{
    if (image)
        bbPlatform::ReleaseImage(image);
}

// A new result of the source's size and resolution, in the band store.
// An image whose store could not be made is no result.
BitmapBuffer* NewResult(const BitmapBuffer& source, ImageFormat format, unsigned bytesPerRow, int colorCount,
                        const kro_palette* palette)
{
    BitmapBuffer* result = bbImage::NewImage(source.Width(), source.Height(), bytesPerRow, format,
                                             source.Resolution(), colorCount, palette, false);
    if (result && !bbImage::HasPixels(*result)) {
        Destroy(result);
        return nullptr;
    }
    return result;
}

// A copy by the pointer constructor (the source's mode, palette for RGB256).
// The constructor reports a failed copy but still builds an object; one
// that lost its pixels or its store is destroyed rather than returned.
BitmapBuffer* Copy(const BitmapBuffer* source)
{
    BitmapBuffer* copy = bbImage::NewImage(source);
    if (copy && !bbImage::HasPixels(*copy)) {
        Destroy(copy);
        return nullptr;
    }
    return copy;
}

// Runs `copy(in, out, n)` over every row of the result in parts that each
// lie in one band of the result, shared among workers, with the source
// rows of the same numbers read in pieces that each lie in one band of the
// source (transform/row_parts.h); in is n source rows as `view` gives them,
// out n result rows. False when a read or write failed.
template <class Copy>
bool PartsInParallel(const BitmapBuffer& source, bbImage::RowView view, BitmapBuffer& result, Copy copy)
{
    const int most = std::max(1, omp_get_max_threads());
    bbImage::SourceRows sourceRows(source, unsigned(most), view);
    bbImage::ResultRows resultRows(result, unsigned(most));
    bbRowParts::Cuts parts;
    bbRowParts::CutAtBands(resultRows, 0, result.Height(), parts);
    const int threads = int(std::max<size_t>(1, std::min<size_t>(size_t(most), parts.size())));
    std::vector<std::unique_ptr<bbImage::RowReader>> readers;
    std::vector<std::unique_ptr<bbImage::RowWriter>> writers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back(new bbImage::RowReader(sourceRows));
        writers.emplace_back(new bbImage::RowWriter(resultRows));
    }
    const size_t outBytes = result.BytesPerRow();
    std::atomic<bool> failed{false};
#pragma omp parallel num_threads(threads)
    {
        bbImage::RowReader& reader = *readers[size_t(omp_get_thread_num())];
        bbImage::RowWriter& writer = *writers[size_t(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1)
        for (size_t p = 0; p < parts.size(); ++p) {
            if (failed)
                continue;
            const unsigned y0 = parts[p].first, n = parts[p].second - y0;
            unsigned char* out = writer.RowsForOverwrite(y0, n);
            if (!out) {
                failed = true;
                continue;
            }
            for (unsigned done = 0; done < n && !failed;) {
                const unsigned m = std::min(n - done, bbRowParts::BandRowsAt(sourceRows, y0 + done));
                const unsigned char* in = reader.Rows(y0 + done, m);
                if (!in) {
                    failed = true;
                    break;
                }
                copy(in, out + size_t(done) * outBytes, m);
                done += m;
            }
            if (!failed && !writer.Commit())
                failed = true;
        }
    }
    readers.clear();
    writers.clear();
    return resultRows.Finish() && !failed && !sourceRows.Failed();
}

// CreateGray / CreateRGB: the view copied into the result, the parts
// shared among workers.
BitmapBuffer* ViewWalk(const BitmapBuffer& source, bool rgb)
{
    const unsigned long long rowBytes = (unsigned long long)source.Width() * (rgb ? 3 : 1);
    if (rowBytes > UINT_MAX)
        return nullptr;
    BitmapBuffer* result = NewResult(source, rgb ? RGB : Gray, unsigned(rowBytes), 0, nullptr);
    if (!result || rowBytes == 0)
        return result;   // rows without bytes: nothing to read or write
    const bool ok = PartsInParallel(source, rgb ? bbImage::RowView::RGB : bbImage::RowView::Gray, *result,
                                    [&](const unsigned char* in, unsigned char* out, unsigned n) {
                                        std::memcpy(out, in, size_t(n) * rowBytes);
                                    });
    if (!ok) {
        Destroy(result);
        return nullptr;
    }
    return result;
}

// CreatePalette: one convertor for the whole image, fed the colour view
// part by part, so the error diffusion runs on across parts.
BitmapBuffer* PaletteWalk(const BitmapBuffer& source)
{
    RGBQUAD quads[256];
    kro_palette palette;
    bbConvert::FixedPalette(quads, palette);
    const unsigned width = source.Width();
    BitmapBuffer* result = NewResult(source, RGB256, width, 256, &palette);
    if (!result || width == 0)
        return result;   // rows without bytes: nothing to read or write
    CImageConvertor convertor;
    convertor.Create(quads, width);
    const unsigned height = source.Height();
    bool ok = true;
    {
        bbImage::SourceRows view(source, 1, bbImage::RowView::RGB);
        bbImage::ResultRows rows(*result, 1);
        bbImage::RowReader reader(view);
        bbImage::RowWriter writer(rows);
        // Parts that each lie in one band of the result, read in pieces that
        // each lie in one band of the source; the convertor runs on across
        // its calls as if the rows came in one.
        bbRowParts::Cuts parts;
        bbRowParts::CutAtBands(rows, 0, height, parts);
        for (size_t p = 0; ok && p < parts.size(); ++p) {
            const unsigned y0 = parts[p].first, n = parts[p].second - y0;
            if (p + 1 < parts.size())
                reader.Ahead(parts[p + 1].first, parts[p + 1].second - parts[p + 1].first);
            unsigned char* out = writer.RowsForOverwrite(y0, n);
            ok = out != nullptr;
            for (unsigned done = 0; ok && done < n;) {
                const unsigned m = std::min(n - done, bbRowParts::BandRowsAt(view, y0 + done));
                const unsigned char* in = reader.Rows(y0 + done, m);
                // The convertor only reads its source rows and writes every
                // pixel of the result rows. It converts nothing (and counts
                // 0 pixels) when its buffers could not be allocated.
                ok = in && convertor.Convert(m, const_cast<unsigned char*>(in), out + size_t(done) * width) ==
                               (unsigned long)m * width;
                done += m;
            }
            ok = out && writer.Commit() && ok;
        }
        ok = rows.Finish() && ok;
    }
    if (!ok) {
        Destroy(result);
        return nullptr;
    }
    return result;
}

// What the dither does with a value v: the written level and the four
// shares of its error. Below 16 counts as 16 and above 255 as 255, both
// leaving no error; the level flips above 128, while the error is measured
// against white from 128 up (v - 255) and against 16 below (v - 16), each
// share truncated towards zero (8, 4, 2 and 1 forty-seconds). One table
// lookup per pixel keeps the chain from one pixel's value to the next
// pixel's carry short. v stays within kLow..kHigh: grey is 0..255 and an
// error at most 127 either way, so a carry is at most 36 in size (12/42 of
// the largest error) and an owed row entry at most 90 (30/42 of it).
struct DitherStep {
    uint8_t out;
    int8_t s8, s4, s2, s1;
};

struct DitherSteps {
    static constexpr int kLow = -256, kHigh = 511;
    DitherStep at[kHigh - kLow + 1];
    constexpr DitherSteps() : at()
    {
        for (int i = 0; i <= kHigh - kLow; ++i) {
            int v = i + kLow;
            v = v < 16 ? 16 : v > 255 ? 255 : v;
            const int e = v >= 128 ? v - 255 : v - 16;
            at[i] = DitherStep{uint8_t(v > 128 ? 255 : 0), int8_t(4 * e / 21), int8_t(2 * e / 21), int8_t(e / 21),
                               int8_t(e / 42)};
        }
    }
};

constexpr DitherSteps kDitherSteps{};

// One row of the Stucki dither. `grey` in, `out` (zeroed) receives 255 for
// white (`out` arrives zeroed); e0 holds the errors owed to this row, e1 and e2 collect those owed
// to the next two rows. Black counts as level 16 and white as 255 when the
// error is measured; the written value flips above 128. A value of exactly
// 128 stays black yet passes on the error of white (128 - 255), as the
// dither has always done. Values stay well inside 16 bits: |e| <= 127 and
// an entry collects less than one such error from its five neighbours.
void DitherRow(const unsigned char* grey, unsigned width, const int16_t* e0, int16_t* e1, int16_t* e2,
               unsigned char* out)
{
    int c1 = 0, c2 = 0;  // owed to pixels x + 1 and x + 2 of this row
    // The entries x - 2 .. x + 2 of the next two rows' errors, in registers:
    // each pixel loads one entry of e1 and stores one of each row instead of
    // ten read-modify-writes. Shares that fall outside the row land in the
    // rows' spare entries (two before, three after), which no pixel reads:
    // they are dropped. e2 arrives all zero, spares included.
    int n1[5] = {e1[-2], e1[-1], e1[0], e1[1], e1[2]};
    int n2[5] = {0, 0, 0, 0, 0};
    for (unsigned x = 0; x < width; ++x) {
        const int v = int16_t(grey[x] + e0[x] + c1);
        const DitherStep& step = kDitherSteps.at[v - DitherSteps::kLow];
        out[x] = step.out;
        const int s8 = step.s8, s4 = step.s4, s2 = step.s2, s1 = step.s1;
        c1 = s8 + c2;
        c2 = s4;
        n1[0] += s2, n1[1] += s4, n1[2] += s8, n1[3] += s4, n1[4] += s2;
        n2[0] += s1, n2[1] += s2, n2[2] += s4, n2[3] += s2, n2[4] += s1;
        // Entry x - 2 has all its shares now.
        e1[long(x) - 2] = int16_t(n1[0]);
        e2[long(x) - 2] = int16_t(n2[0]);
        n1[0] = n1[1], n1[1] = n1[2], n1[2] = n1[3], n1[3] = n1[4], n1[4] = e1[x + 3];
        n2[0] = n2[1], n2[1] = n2[2], n2[2] = n2[3], n2[3] = n2[4], n2[4] = 0;
    }
    for (int i = 0; i < 5; ++i) {
        e1[long(width) - 2 + i] = int16_t(n1[i]);
        e2[long(width) - 2 + i] = int16_t(n2[i]);
    }
}

// One row of 0 and 255 levels packed into bits, eight pixels to a byte,
// the leftmost in the top bit.
void PackRow(const unsigned char* levels, unsigned width, unsigned char* bits)
{
    for (unsigned x0 = 0; x0 < width; x0 += 8) {
        const unsigned n = width - x0 < 8 ? width - x0 : 8;
        unsigned byte = 0;
        for (unsigned i = 0; i < n; ++i)
            byte |= unsigned(levels[x0 + i] != 0) << (7 - i);
        bits[x0 >> 3] = (unsigned char)byte;
    }
}

// CreateBW: the dither into a temporary grey image of 0 and 255, row by
// row, then that image packed into bits (leftmost pixel in the top bit).
BitmapBuffer* DitherWalk(const BitmapBuffer& source)
{
    const unsigned width = source.Width();
    const unsigned height = source.Height();
    if (width == 0)
        return NewResult(source, BW, 0, 0, nullptr);   // rows without bytes: nothing to dither
    BitmapBuffer* temp = NewResult(source, Gray, width, 0, nullptr);
    if (!temp)
        return nullptr;
    // Three error rows, each with two spare entries before it and three after.
    const size_t stride = size_t(width) + 5;
    bbPlatform::HeapBytes errors = bbPlatform::AllocBytes(3 * stride * sizeof(int16_t), true);
    if (!errors) {
        Destroy(temp);
        return nullptr;
    }
    int16_t* e0 = reinterpret_cast<int16_t*>(errors.get()) + 2;
    int16_t* e1 = e0 + stride;
    int16_t* e2 = e1 + stride;
    // The dither runs on from row to row, so this pass is one worker's, in
    // parts that each lie in one band of the temporary image, read in pieces
    // that each lie in one band of the source.
    bool ok = true;
    {
        bbImage::SourceRows view(source, 1, bbImage::RowView::Gray);
        bbImage::ResultRows rows(*temp, 1);
        bbImage::RowReader reader(view);
        bbImage::RowWriter writer(rows);
        bbRowParts::Cuts parts;
        bbRowParts::CutAtBands(rows, 0, height, parts);
        for (size_t p = 0; ok && p < parts.size(); ++p) {
            const unsigned y0 = parts[p].first, n = parts[p].second - y0;
            unsigned char* out = writer.RowsForOverwrite(y0, n);
            ok = out != nullptr;
            if (ok)
                std::memset(out, 0, size_t(n) * width);
            for (unsigned done = 0; ok && done < n;) {
                const unsigned m = std::min(n - done, bbRowParts::BandRowsAt(view, y0 + done));
                const unsigned char* grey = reader.Rows(y0 + done, m);
                ok = grey != nullptr;
                for (unsigned i = 0; ok && i < m; ++i) {
                    int16_t* spent = e0;
                    e0 = e1;
                    e1 = e2;
                    e2 = spent;
                    std::memset(e2 - 2, 0, stride * sizeof(int16_t));
                    DitherRow(grey + size_t(i) * width, width, e0, e1, e2, out + size_t(done + i) * width);
                }
                done += m;
            }
            ok = out && writer.Commit() && ok;
        }
        ok = rows.Finish() && ok;
    }
    errors.reset();
    if (!ok) {
        Destroy(temp);
        return nullptr;
    }

    const unsigned bytesPerRow = width / 8 + (width % 8 != 0);
    BitmapBuffer* result = NewResult(source, BW, bytesPerRow, 0, nullptr);
    if (!result) {
        Destroy(temp);
        return nullptr;
    }
    // The packing is row by row: its parts are shared among workers.
    ok = PartsInParallel(*temp, bbImage::RowView::Stored, *result,
                         [&](const unsigned char* levels, unsigned char* bits, unsigned n) {
                             // The spare low bits of a last, partial byte stay 0.
                             std::memset(bits, 0, size_t(n) * bytesPerRow);
                             for (unsigned i = 0; i < n; ++i)
                                 PackRow(levels + size_t(i) * width, width, bits + size_t(i) * bytesPerRow);
                         });
    if (!ok) {
        Destroy(temp);
        Destroy(result);
        return nullptr;
    }
    Destroy(temp);
    return result;
}

enum class Action { kRefuse, kCopy, kConvert };

// The acceptance table: what each conversion does with each source format.
Action Classify(ImageFormat format, ImageFormat target)
{
    if (format == target)
        return Action::kCopy;
    switch (format) {
    case RGB:
    case Gray:
    case BW:
    case RGB256:
        return Action::kConvert;
    case RGBA:
    case GrayAlpha:
        // The dither does not take the alpha formats.
        return target == BW ? Action::kRefuse : Action::kConvert;
    default:
        return Action::kRefuse;
    }
}

template <class Walk>
BitmapBuffer* Run(const BitmapBuffer* source, ImageFormat target, Walk walk)
{
    if (!source)
        return nullptr;
    try {
        switch (Classify(source->Format(), target)) {
        case Action::kCopy:
            return Copy(source);
        case Action::kConvert:
            return walk(*source);
        case Action::kRefuse:
            break;
        }
    } catch (const std::bad_alloc&) {
        // Only the image object's own bookkeeping can throw, before any
        // result is handed out.
        ReportError("##err_no_memory##", nullptr);
    }
    return nullptr;
}

}  // namespace

namespace bbTransformations {

BitmapBuffer* CreateBW(const BitmapBuffer* source, progress_callback* /*progress*/)
{
    return Run(source, BW, DitherWalk);
}

BitmapBuffer* CreateGray(const BitmapBuffer* source, progress_callback* /*progress*/)
{
    return Run(source, Gray, [](const BitmapBuffer& s) { return ViewWalk(s, false); });
}

BitmapBuffer* CreatePalette(const BitmapBuffer* source, progress_callback* /*progress*/)
{
    return Run(source, RGB256, PaletteWalk);
}

BitmapBuffer* CreateRGB(const BitmapBuffer* source, progress_callback* /*progress*/)
{
    return Run(source, RGB, [](const BitmapBuffer& s) { return ViewWalk(s, true); });
}

}  // namespace bbTransformations
