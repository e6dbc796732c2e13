// The expanded rotation. See rotate_expand.h.
//
// The library fills what falls outside its source with white, and blends
// the source's edge pixels with that white. On the canvas the source's
// surroundings are already the background, so only the parts outside the
// canvas get white; for another background they are put right with a
// second rotation of an all-black grey mask of the canvas's size, which
// turns into the share of "outside" in every result pixel: out = turned -
// (255 - background) * mask / 255.
#include "rotate_expand.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imageio.h"

namespace bbimg {

namespace {

using namespace bbTransformations;

double Reduced(double angle)
{
    double r = std::fmod(angle, 360.0);
    if (r > 180)
        r -= 360;
    if (r <= -180)
        r += 360;
    return r;
}

// Whether the library's frame exchanges width and height for this angle.
bool Swapped(double r)
{
    double a = std::fabs(r);
    return a >= 45 && a <= 135;
}

struct Plan {
    unsigned boxWidth, boxHeight;        // the turned picture's box
    unsigned canvasWidth, canvasHeight;  // the canvas the library turns
    unsigned left, top;                  // where the source sits on it
};

Plan MakePlan(unsigned width, unsigned height, double angle)
{
    Plan p{};
    ExpandedSize(width, height, angle, p.boxWidth, p.boxHeight);
    // The turned canvas must cover the box, and the canvas the source.
    if (Swapped(Reduced(angle))) {
        p.canvasWidth = std::max(p.boxHeight, width);
        p.canvasHeight = std::max(p.boxWidth, height);
    } else {
        p.canvasWidth = std::max(p.boxWidth, width);
        p.canvasHeight = std::max(p.boxHeight, height);
    }
    // The library turns about (W / 2, H / 2) in integer halves: the
    // source's centre goes onto the canvas's.
    p.left = p.canvasWidth / 2 - width / 2;
    p.top = p.canvasHeight / 2 - height / 2;
    return p;
}

// One pixel of the background in the image's layout (bytes per pixel).
std::vector<uint8_t> BackgroundPixel(ImageFormat format, const Colour& colour)
{
    switch (format) {
    case Gray: return {colour.Grey()};
    case RGB: return {colour.red, colour.green, colour.blue};
    case RGBA: return {colour.red, colour.green, colour.blue, 255};
    default: return {};
    }
}

void SetBit(unsigned char* row, unsigned x, bool on)
{
    unsigned char bit = static_cast<unsigned char>(0x80 >> (x % 8));
    row[x / 8] = static_cast<unsigned char>(on ? row[x / 8] | bit : row[x / 8] & ~bit);
}

// The canvas: the background everywhere, the source at (left, top). A
// null `source` gives the all-black grey mask of the same size.
Image MakeCanvas(const BitmapBuffer* source, ImageFormat format, const Plan& plan, const Colour& background,
                 int resolution)
{
    const unsigned width = plan.canvasWidth, height = plan.canvasHeight;
    const unsigned rowBytes = BytesPerRowFor(format, width);
    Image canvas = NewImage(width, height, rowBytes, format, resolution, 0, nullptr,
                            ChooseInMemory(static_cast<unsigned long long>(rowBytes) * height));
    const std::vector<uint8_t> pixel = BackgroundPixel(format, background);
    const bool white = background.Grey() >= 128;
    for (unsigned y = 0; y < height; y += kBandRows) {
        const unsigned n = std::min(kBandRows, height - y);
        unsigned char* rows = canvas->Lock(y, n);
        if (!rows)
            throw Failure("cannot lock rows of the rotation's canvas (see the error above)");
        // Source rows y0 .. y1 - 1 of this band, if any.
        const unsigned y0 = source ? std::max(y, plan.top) : 0;
        const unsigned y1 = source ? std::min(y + n, plan.top + source->Height()) : 0;
        const unsigned char* from = y0 < y1 ? source->Lock(y0 - plan.top, y1 - y0) : nullptr;
        if (y0 < y1 && !from) {
            canvas->Unlock(rows);
            throw Failure("cannot read rows of the source (see the error above)");
        }
        for (unsigned i = 0; i < n; ++i) {
            unsigned char* row = rows + static_cast<size_t>(i) * rowBytes;
            if (!source)
                memset(row, 0, rowBytes);
            else if (format == BW)
                memset(row, white ? 0xFF : 0x00, rowBytes);
            else
                for (unsigned x = 0; x < width; ++x)
                    memcpy(row + static_cast<size_t>(x) * pixel.size(), pixel.data(), pixel.size());
            const unsigned sy = y + i;
            if (sy < y0 || sy >= y1)
                continue;
            const unsigned char* in = from + static_cast<size_t>(sy - y0) * source->BytesPerRow();
            if (format == BW) {
                for (unsigned x = 0; x < source->Width(); ++x)
                    SetBit(row, plan.left + x, (in[x / 8] & (0x80 >> (x % 8))) != 0);
            } else {
                memcpy(row + static_cast<size_t>(plan.left) * pixel.size(), in,
                       static_cast<size_t>(source->Width()) * pixel.size());
            }
        }
        if (from)
            source->Unlock(from);
        canvas->Unlock(rows);
    }
    return canvas;
}

// The turned canvas cut to the turned picture's box, centred.
Image TurnAndCut(const BitmapBuffer& canvas, double angle, const Plan& plan, progress_callback* progress, bool& ok)
{
    Image turned(CreateRotated(&canvas, angle, progress));
    ok = turned != nullptr;
    if (!turned || (turned->Width() == plan.boxWidth && turned->Height() == plan.boxHeight))
        return turned;
    int32_t left = static_cast<int32_t>(turned->Width() / 2 - plan.boxWidth / 2);
    int32_t top = static_cast<int32_t>(turned->Height() / 2 - plan.boxHeight / 2);
    RECT rect{left, top, left + static_cast<int32_t>(plan.boxWidth), top + static_cast<int32_t>(plan.boxHeight)};
    Image cut(CreateCrop(turned.get(), rect, nullptr));
    ok = cut != nullptr;
    return cut;
}

// Puts the background where the mask says the library saw outside.
void ApplyBackground(BitmapBuffer& image, const BitmapBuffer& mask, const Colour& background)
{
    const std::vector<uint8_t> pixel = BackgroundPixel(image.Format(), background);
    const bool bw = image.Format() == BW;
    const bool white = background.Grey() >= 128;
    const unsigned width = image.Width(), height = image.Height();
    for (unsigned y = 0; y < height; y += kBandRows) {
        const unsigned n = std::min(kBandRows, height - y);
        const unsigned char* m = mask.Lock(y, n);
        unsigned char* rows = m ? image.Lock(y, n) : nullptr;
        if (!rows) {
            if (m)
                mask.Unlock(m);
            throw Failure("cannot lock rows of the turned image (see the error above)");
        }
        for (unsigned i = 0; i < n; ++i) {
            unsigned char* row = rows + static_cast<size_t>(i) * image.BytesPerRow();
            const unsigned char* share = m + static_cast<size_t>(i) * mask.BytesPerRow();
            for (unsigned x = 0; x < width; ++x) {
                if (bw) {
                    // The BW rotation samples by nearest neighbour: outside is all or nothing.
                    if (share[x / 8] & (0x80 >> (x % 8)))
                        SetBit(row, x, white);
                    continue;
                }
                const unsigned outside = share[x];
                if (outside == 0)
                    continue;
                for (size_t c = 0; c < pixel.size(); ++c) {
                    unsigned char& v = row[static_cast<size_t>(x) * pixel.size() + c];
                    int fixed = v - static_cast<int>(((255u - pixel[c]) * outside + 127) / 255);
                    v = static_cast<unsigned char>(std::clamp(fixed, 0, 255));
                }
            }
        }
        image.Unlock(rows);
        mask.Unlock(m);
    }
}

}  // namespace

void ExpandedSize(unsigned width, unsigned height, double angle, unsigned& boxWidth, unsigned& boxHeight)
{
    const double r = Reduced(angle);
    if (r == 0 || r == 180 || r == -180) {
        boxWidth = width;
        boxHeight = height;
        return;
    }
    if (r == 90 || r == -90) {
        boxWidth = height;
        boxHeight = width;
        return;
    }
    const double theta = r * 3.141592653589793 / 180;
    const double c = std::fabs(std::cos(theta)), s = std::fabs(std::sin(theta));
    // Every pixel the turned picture touches is kept, except a sliver of
    // less than a hundredth of a pixel (rounding in cos and sin, or an
    // angle a hair off a right one).
    boxWidth = std::max(1u, static_cast<unsigned>(std::ceil(width * c + height * s - 0.01)));
    boxHeight = std::max(1u, static_cast<unsigned>(std::ceil(width * s + height * c - 0.01)));
}

unsigned long long ExpandedCanvasBytes(const BitmapBuffer& source, double angle)
{
    Plan plan = MakePlan(source.Width(), source.Height(), angle);
    ImageFormat format = source.Format() == RGB256 ? RGB : source.Format();
    return static_cast<unsigned long long>(BytesPerRowFor(format, plan.canvasWidth)) * plan.canvasHeight;
}

BitmapBuffer* CreateRotatedExpanded(const BitmapBuffer& source, double angle, const Colour& background,
                                    progress_callback* progress)
{
    const double r = Reduced(angle);
    // Right angles and none turn the whole picture already.
    if (r == 0 || r == 90 || r == -90 || r == 180 || r == -180)
        return CreateRotated(&source, angle, progress);
    const BitmapBuffer* from = &source;
    Image colour;
    if (source.Format() == RGB256) {
        // Palette indices cannot be blended: the colours are turned instead.
        colour.reset(CreateRGB(&source, nullptr));
        if (!colour)
            return nullptr;
        from = colour.get();
    }
    const ImageFormat format = from->Format();
    if (format != BW && format != Gray && format != RGB && format != RGBA)
        throw Failure(std::string("rotate --expand does not take ") + FormatName(format) + " images");
    const Plan plan = MakePlan(from->Width(), from->Height(), angle);
    const int resolution = from->Resolution();
    bool ok = false;
    Image turned;
    {
        Image canvas = MakeCanvas(from, format, plan, background, resolution);
        colour.reset();  // `from` is not used past here
        turned = TurnAndCut(*canvas, angle, plan, progress, ok);
    }
    if (!ok)
        return nullptr;
    const bool whiteBackground = format == BW ? background.Grey() >= 128
                                              : BackgroundPixel(format, background) ==
                                                    BackgroundPixel(format, Colour{255, 255, 255});
    if (!whiteBackground) {
        Image mask = MakeCanvas(nullptr, format == BW ? BW : Gray, plan, background, resolution);
        Image turnedMask = TurnAndCut(*mask, angle, plan, nullptr, ok);
        if (!ok)
            return nullptr;
        ApplyBackground(*turned, *turnedMask, background);
    }
    return turned.release();
}

}  // namespace bbimg
