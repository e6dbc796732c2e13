// Pictures: colour, alpha plane and ICC profile through bbimg's steps. See picture.h.
#include "picture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "single.h"

namespace bbimg {

namespace {

// Counts colour channels without alpha: 3 for RGB and RGBA, 1 for every other format, GrayAlpha
// included.
unsigned ChannelsOf(ImageFormat format)
{
    return format == RGB || format == RGBA ? 3 : 1;
}

// Walks the rows of `color` (written back) and of `alpha` (read only) band
// by band, calling rows(c, a, width * channels bytes) for every row. Rows
// of a band are independent, so they are shared among the OpenMP threads.
template <class Rows>
void EachRow(BitmapBuffer& color, const BitmapBuffer* alpha, Rows rows)
{
    const unsigned width = color.Width(), height = color.Height();
    const size_t colorStride = color.BytesPerRow();
    const size_t alphaStride = alpha ? alpha->BytesPerRow() : 0;
    for (unsigned y = 0; y < height; y += kBandRows) {
        const unsigned n = std::min(kBandRows, height - y);
        unsigned char* c = color.Lock(y, n);
        // The plane is locked only once the colour is, so a null `a` with a plane given means that
        // one of the two locks failed.
        const unsigned char* a = c && alpha ? alpha->Lock(y, n) : nullptr;
        if (!c || (alpha && !a)) {
            // The band already locked is released before the throw; `c` then serves only to tell
            // which image the message is about.
            if (c)
                color.Unlock(c);
            throw Failure(CannotHold(c ? *alpha : color));
        }
#pragma omp parallel for schedule(static)
        for (int i = 0; i < static_cast<int>(n); ++i)
            rows(c + i * colorStride, a ? a + i * alphaStride : nullptr, width);
        color.Unlock(c);
        if (a)
            alpha->Unlock(a);
        // Checked between bands, where no row is locked and no parallel loop is running: an
        // exception may not leave an OpenMP region.
        ThrowIfCancelled();
    }
}

// The rule of one pixel sample of every in-place pass, channels known at compile time.
template <unsigned Channels, class Sample>
void WithAlpha(BitmapBuffer& color, const BitmapBuffer& alpha, Sample sample)
{
    EachRow(color, &alpha, [sample](unsigned char* c, const unsigned char* a, unsigned width) {
        // `width` counts pixels here, not bytes. One alpha byte serves all channels of its pixel:
        // with 3 channels, pixel 2 is bytes 6 to 8 of the colour and byte 2 of the plane.
        for (unsigned x = 0; x < width; ++x)
            for (unsigned k = 0; k < Channels; ++k)
                c[x * Channels + k] = sample(c[x * Channels + k], a[x]);
    });
}

template <class Sample>
void WithAlpha(BitmapBuffer& color, const BitmapBuffer& alpha, Sample sample)
{
    // The channel count is settled once per image, so the inner loop runs with a constant.
    if (ChannelsOf(color.Format()) == 3)
        WithAlpha<3>(color, alpha, sample);
    else
        WithAlpha<1>(color, alpha, sample);
}

// 255 is odd, so (v + 127) / 255 is v / 255 rounded to the nearest, with no ties.
inline unsigned char Div255(unsigned v)
{
    return static_cast<unsigned char>((v + 127) / 255);
}

// An empty image of the colour's size in another format, in the same storage.
Image Beside(const BitmapBuffer& like, ImageFormat format, bool inMemory)
{
    return NewImage(like.Width(), like.Height(), BytesPerRowFor(format, like.Width()), format, like.Resolution(), 0,
                    nullptr, inMemory);
}

// The colour and the plane interleaved again into one RGBA or GrayAlpha
// image, band by band, for writers that take those.
Image Merged(const Picture& picture)
{
    const BitmapBuffer& color = *picture.color;
    const BitmapBuffer& alpha = *picture.alpha;
    const unsigned channels = ChannelsOf(color.Format());
    // Both planes stay alive while the merged image is filled, but the storage is chosen from the
    // sum of their sizes, which is about what the new image takes.
    Image merged = Beside(color, channels == 3 ? RGBA : GrayAlpha, ChooseInMemory(RawBytes(color) + RawBytes(alpha)));
    const unsigned width = color.Width(), height = color.Height();
    const size_t cs = color.BytesPerRow(), as = alpha.BytesPerRow(), ms = merged->BytesPerRow();
    for (unsigned y = 0; y < height; y += kBandRows) {
        const unsigned n = std::min(kBandRows, height - y);
        const unsigned char* c = color.Lock(y, n);
        // Each lock is tried only when the one before it succeeded, so `m` is set only if all
        // three are held.
        const unsigned char* a = c ? alpha.Lock(y, n) : nullptr;
        unsigned char* m = a ? merged->Lock(y, n) : nullptr;
        if (m) {
#pragma omp parallel for schedule(static)
            for (int i = 0; i < static_cast<int>(n); ++i) {
                const unsigned char* cr = c + i * cs;
                const unsigned char* ar = a + i * as;
                unsigned char* mr = m + i * ms;
                // Alpha goes last in each pixel: in RGBA, pixel 2 takes bytes 8 to 10 from the
                // colour and byte 11 from the plane.
                for (unsigned x = 0; x < width; ++x) {
                    for (unsigned k = 0; k < channels; ++k)
                        mr[x * (channels + 1) + k] = cr[x * channels + k];
                    mr[x * (channels + 1) + channels] = ar[x];
                }
            }
            merged->Unlock(m);
        }
        if (a)
            alpha.Unlock(a);
        if (c)
            color.Unlock(c);
        // Thrown after the unlocks above; the first null pointer in locking order names the image
        // that failed.
        if (!m)
            throw Failure(CannotHold(!c ? color : !a ? alpha : *merged));
        ThrowIfCancelled();
    }
    return merged;
}

// A plane through the same call as the colour, in its share of the range.
Image RunOnPlane(const BitmapBuffer& plane, const Op& op, const char* which, int begin, int end, double& seconds)
{
    // Works on a copy, because the caller runs the same op on the other plane too and must find
    // its caption unchanged.
    Op named = op;
    if (*which) {
        const std::string suffix = std::string(" (") + which + ")";
        if (op.captionFor) {
            // The old function is captured by value, so the new one does not call itself or depend
            // on the lifetime of `op`.
            const auto captionFor = op.captionFor;
            named.captionFor = [captionFor, suffix](const BitmapBuffer& source) { return captionFor(source) + suffix; };
        } else {
            named.caption += suffix;
        }
    }
    // Timed apart and then added, so that `seconds` sums up all the steps of one RunPictureOp
    // call.
    double s = 0;
    Image result = RunOp(plane, named, begin, end, &s);
    seconds += s;
    return result;
}

}  // namespace

ImageFormat Picture::Format() const
{
    // The format is that of the whole picture, as Merged would build it, so an RGB colour with a
    // plane counts as RGBA.
    if (!alpha)
        return color->Format();
    return ChannelsOf(color->Format()) == 3 ? RGBA : GrayAlpha;
}

std::string Describe(const Picture& picture)
{
    return std::to_string(picture.color->Width()) + "x" + std::to_string(picture.color->Height()) + " " +
           FormatName(picture.Format());
}

void Note(const std::string& text)
{
    if (GlobalSettings().quiet)
        return;
    fprintf(stderr, "bbimg: note: %s\n", text.c_str());
    fflush(stderr);
}

void Premultiply(BitmapBuffer& color, const BitmapBuffer& alpha)
{
    // With colour 200 and alpha 128: 25600 / 255 is 100.4, stored as 100.
    WithAlpha(color, alpha, [](unsigned c, unsigned a) { return Div255(c * a); });
}

void Unpremultiply(BitmapBuffer& color, const BitmapBuffer& alpha)
{
    WithAlpha(color, alpha, [](unsigned c, unsigned a) {
        // Adding a / 2 rounds to the nearest: 100 at alpha 128 gives 25564 / 128 = 199, one off
        // the 200 it may have come from. The limit is needed where filtering left a colour above
        // its alpha: 130 at alpha 128 would give 259. Alpha 0 is taken out first, as it cannot
        // divide.
        return a == 0 ? static_cast<unsigned char>(0)
                      : static_cast<unsigned char>(std::min(255u, (c * 255 + a / 2) / a));
    });
}

void CompositeOnWhite(BitmapBuffer& color, const BitmapBuffer& alpha)
{
    // Colour 100 at alpha 128 gives (12800 + 32385) / 255, rounded to 177; alpha 255 keeps the
    // colour and alpha 0 gives white.
    WithAlpha(color, alpha, [](unsigned c, unsigned a) { return Div255(c * a + 255 * (255 - a)); });
}

void Invert(BitmapBuffer& image)
{
    // Only the bytes that hold pixels are counted, not the padding up to the stride. A BW row of
    // 10 pixels takes 2 bytes, and the 6 spare bits of the last one are flipped as well.
    const size_t bytes = image.Format() == BW ? (image.Width() + 7ull) / 8
                                              : static_cast<size_t>(image.Width()) * BitsPerPixel(image.Format()) / 8;
    // Inverting twice restores every byte, which the free rotation in RunPictureOp relies on.
    EachRow(image, nullptr, [bytes](unsigned char* c, const unsigned char*, unsigned) {
        for (size_t k = 0; k < bytes; ++k)
            c[k] = static_cast<unsigned char>(255 - c[k]);
    });
}

Picture PictureOf(Image image, std::vector<unsigned char> icc)
{
    Picture picture;
    picture.icc = std::move(icc);
    const ImageFormat format = image->Format();
    // Every other format is taken over as it is, without a copy, and the null plane marks the
    // picture as opaque.
    if (format != RGBA && format != GrayAlpha) {
        picture.color = std::move(image);
        return picture;
    }
    const unsigned channels = format == RGBA ? 3 : 1;
    // Both planes go where the source image is kept, in memory or not.
    const bool inMemory = image->InMemory();
    picture.color = Beside(*image, channels == 3 ? RGB : Gray, inMemory);
    picture.alpha = Beside(*image, Gray, inMemory);
    const unsigned width = image->Width(), height = image->Height();
    const size_t ss = image->BytesPerRow(), cs = picture.color->BytesPerRow(), as = picture.alpha->BytesPerRow();
    for (unsigned y = 0; y < height; y += kBandRows) {
        const unsigned n = std::min(kBandRows, height - y);
        // The cast picks the const Lock, since the source is only read here.
        const unsigned char* s = static_cast<const BitmapBuffer&>(*image).Lock(y, n);
        unsigned char* c = s ? picture.color->Lock(y, n) : nullptr;
        unsigned char* a = c ? picture.alpha->Lock(y, n) : nullptr;
        if (a) {
#pragma omp parallel for schedule(static)
            for (int i = 0; i < static_cast<int>(n); ++i) {
                const unsigned char* sr = s + i * ss;
                unsigned char* cr = c + i * cs;
                unsigned char* ar = a + i * as;
                for (unsigned x = 0; x < width; ++x) {
                    for (unsigned k = 0; k < channels; ++k)
                        cr[x * channels + k] = sr[x * (channels + 1) + k];
                    // The last byte of each pixel is its alpha, the reverse of what Merged does.
                    ar[x] = sr[x * (channels + 1) + channels];
                }
            }
            picture.alpha->Unlock(a);
        }
        if (c)
            picture.color->Unlock(c);
        if (s)
            image->Unlock(s);
        // As in Merged, all locks are released before the throw, and the first null pointer tells
        // which image failed.
        if (!a)
            throw Failure(CannotHold(!s ? *image : !c ? *picture.color : *picture.alpha));
        ThrowIfCancelled();
    }
    return picture;
}

Picture LoadPicture(const std::string& path, const std::string& inFormat, double* seconds)
{
    ReadInfo info;
    // Asks the reader for a separate alpha plane, which saves interleaving the planes only to
    // split them again.
    info.splitAlpha = true;
    Image image = LoadImage(path, inFormat, seconds, &info);
    // A reader that cannot part the planes gives an RGBA or GrayAlpha image.
    Picture picture = PictureOf(std::move(image), std::move(info.icc));
    // A plane from the reader arrives beside an image without alpha, for which PictureOf leaves
    // the plane null.
    if (info.alpha)
        picture.alpha = std::move(info.alpha);
    return picture;
}

void SavePicture(Picture& picture, const std::string& path, WriteOptions options, double* seconds)
{
    const FileFormat format = OutputFormat(path, options.format);
    // `options` is a copy, so the profile and the plane pointer set here do not reach the caller's
    // options.
    options.icc = picture.icc;
    const bool keepAlpha = picture.alpha && HoldsAlpha(format);
    if (picture.alpha && !keepAlpha) {
        Note(path + ": " + FileFormatName(format) + " cannot hold alpha; composited on white");
        CompositeOnWhite(*picture.color, *picture.alpha);
        // From here on the picture is opaque and is saved by the last call below, like one that
        // never had a plane.
        picture.alpha.reset();
    }
    if (keepAlpha && !TakesAlphaPlane(format)) {
        // The merged image is a temporary that lives until SaveImage returns.
        SaveImage(*Merged(picture), path, options, seconds);
        return;
    }
    // The pointer is only borrowed; `picture` keeps the plane alive during the call.
    if (keepAlpha)
        options.alpha = picture.alpha.get();
    SaveImage(*picture.color, path, options, seconds);
}

Picture RunPictureOp(Picture source, const Op& op, int rangeBegin, int rangeEnd, double* seconds)
{
    double total = 0;
    // Such an op gets its input converted first: a palette image to RGB, a BW one to Gray. By the
    // invariant in picture.h this concerns opaque pictures only.
    if (op.onlyGrayOrRGB && (source.color->Format() == RGB256 || source.color->Format() == BW)) {
        const bool palette = source.color->Format() == RGB256;
        Op to = MakeOp(palette ? "rgb" : "gray", "");
        // The range is empty, from rangeBegin to rangeBegin, so the conversion takes no share of
        // the progress while its time still counts.
        source.color = RunOnPlane(*source.color, to, "", rangeBegin, rangeBegin, total);
    }
    Picture result;
    result.icc = std::move(source.icc);
    if (!source.alpha) {
        result.color = RunOnPlane(*source.color, op, "", rangeBegin, rangeEnd, total);
        if (seconds)
            *seconds = total;
        return result;
    }
    // The colour takes its bytes' share of the range, the plane the rest.
    const unsigned channels = ChannelsOf(source.color->Format());
    // For the range 0 to 100 the colour ends at 75 with RGB (3 of 4 bytes) and at 50 with Gray (1
    // of 2). The product comes before the division, so no share is lost to rounding early.
    const int middle = rangeBegin + (rangeEnd - rangeBegin) * static_cast<int>(channels) / static_cast<int>(channels + 1);
    switch (op.alpha) {
    case AlphaRule::Flatten:
        Note(op.caption + ": the result cannot hold alpha; composited on white");
        CompositeOnWhite(*source.color, *source.alpha);
        // With the plane gone the op is a single step and takes the whole range.
        source.alpha.reset();
        result.color = RunOnPlane(*source.color, op, "", rangeBegin, rangeEnd, total);
        break;
    case AlphaRule::KeepAlpha:
        result.color = RunOnPlane(*source.color, op, "", rangeBegin, rangeEnd, total);
        // The plane is handed on untouched, so this rule only suits an op that leaves the size and
        // the place of the pixels alone.
        result.alpha = std::move(source.alpha);
        break;
    case AlphaRule::Copy:
        result.color = RunOnPlane(*source.color, op, "", rangeBegin, middle, total);
        // The source colour is released before the plane is run, so it does not take up storage
        // during the second step.
        source.color.reset();
        result.alpha = RunOnPlane(*source.alpha, op, "alpha", middle, rangeEnd, total);
        break;
    case AlphaRule::Filter:
    case AlphaRule::FreeRotation: {
        // The free rotation blends the picture's edge with white (255) and
        // fills the corners with it; in inverted planes that white is 0,
        // which is transparent black in premultiplied colour.
        const bool inverted = op.alpha == AlphaRule::FreeRotation;
        // Must come before the inversion, since it reads the true alpha.
        Premultiply(*source.color, *source.alpha);
        if (inverted) {
            Invert(*source.color);
            Invert(*source.alpha);
        }
        Op colourOp = op, alphaOp = op;
        // An op may bring its own calls for inverted planes; without them both planes run
        // op.apply.
        if (inverted && op.applyInvertedColour)
            colourOp.apply = op.applyInvertedColour;
        if (inverted && op.applyInvertedAlpha)
            alphaOp.apply = op.applyInvertedAlpha;
        result.color = RunOnPlane(*source.color, colourOp, "", rangeBegin, middle, total);
        source.color.reset();
        result.alpha = RunOnPlane(*source.alpha, alphaOp, "alpha", middle, rangeEnd, total);
        if (inverted) {
            // Undone in reverse order, because Unpremultiply needs the true alpha again. A corner
            // filled with 255 becomes 0 in both planes, and Unpremultiply keeps its colour at 0.
            Invert(*result.color);
            Invert(*result.alpha);
        }
        // Divides by the transformed alpha, not the source's, so each result pixel uses the
        // coverage it ended up with.
        Unpremultiply(*result.color, *result.alpha);
        break;
    }
    }
    if (seconds)
        *seconds = total;
    return result;
}

BitmapBuffer& PreviewSource(Picture& picture, Image& owned, const std::string& what)
{
    const ImageFormat format = picture.color->Format();
    // `owned` stays as it was here. The result refers into `picture` or into `owned`, so both must
    // outlive its use.
    if (!picture.alpha && format != RGB256)
        return *picture.color;
    const ImageFormat through = format == Gray ? Gray : RGB;
    // A copy is made even of an RGB or Gray colour, because compositing works in place and would
    // otherwise change the caller's picture.
    owned = Checked(through == Gray ? bbTransformations::CreateGray(picture.color.get(), nullptr)
                                    : bbTransformations::CreateRGB(picture.color.get(), nullptr),
                    "the preview's copy of a " + Describe(picture) + " picture");
    if (picture.alpha) {
        Note(what + ": a thumbnail is made without alpha; composited on white");
        CompositeOnWhite(*owned, *picture.alpha);
    }
    return *owned;
}

}  // namespace bbimg
