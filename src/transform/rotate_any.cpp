// Rotation by an angle that is not a right angle: each result pixel is
// taken from the turned source position, bilinearly for byte formats and
// by the pixel under it for BW and palette images, white outside.
//
// The source position of result pixel (j, i) is
//   sx = cx + c dx + s dy,  sy = cy + c dy - s dx   (dx = j - hx, dy = i - hy)
// evaluated in double precision in exactly that order (the build does not
// contract into fused multiply-adds). Splitting it into a per-column part
// (cx + c dx, s dx) and a per-row part (s dy, cy + c dy) performs the same
// operations on the same operands, so the positions and hence the bytes
// are those of the plain formula.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_geometry.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"

namespace bbGeometry {

namespace {

constexpr double kPi = 3.141592653589793;

// floor for the |v| < 2^31 that reach it.
inline int FloorToInt(double v)
{
    int i = int(v);
    if (double(i) > v)
        --i;
    return i;
}

// The palette entry closest to white, the colour outside the turned picture
// for palette images.
unsigned char WhiteIndex(const kro_palette& palette)
{
    const int count = palette.count > 0 && palette.count <= 256 ? palette.count : 256;
    int best = 0;
    long bestDistance = -1;
    for (int i = 0; i < count; ++i) {
        long d = 0;
        for (int c = 0; c < 3; ++c) {
            const long e = 255 - long(palette.colors[i][c]);
            d += e * e;
        }
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return (unsigned char)best;
}

// 0.0 .. 255.0, indexed by byte.
struct ByteValues {
    double v[256];
    constexpr ByteValues() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = i;
    }
    double operator[](unsigned char b) const { return v[b]; }
};
constexpr ByteValues kByteValue;

struct Frame {
    const unsigned char* pixels;  // the whole source, `stride` bytes per row
    size_t stride;
    int W, H;
};

// Bilinear blend of one result row for formats of BPP whole bytes per
// pixel; a source pixel outside the image counts as 255 in every byte.
template <unsigned BPP>
void BlendRow(const Frame& f, const double* colX, const double* sinX, double sinY, double rowY, uint32_t width,
              unsigned char* out)
{
    // A turned row crosses the source diagonally, touching new source lines
    // every pixel or two; the lines a few dozen pixels ahead are asked for
    // early so that their latency overlaps the arithmetic.
    constexpr uint32_t kAhead = 24;
    for (uint32_t j = 0; j < width; ++j, out += BPP) {
        if (j + kAhead < width) {
            const double ax = colX[j + kAhead] + sinY;
            const double ay = rowY - sinX[j + kAhead];
            if (ax >= 0 && ax < double(f.W) && ay >= 0 && ay + 1 < double(f.H)) {
                const unsigned char* a = f.pixels + size_t(ay) * f.stride + size_t(ax) * BPP;
                __builtin_prefetch(a);
                __builtin_prefetch(a + f.stride);
            }
        }
        const double sx = colX[j] + sinY;
        const double sy = rowY - sinX[j];
        // All four samples outside: every byte blends four 255s, which
        // rounds to 255.
        if (!(sx >= -1.0 && sx < double(f.W) && sy >= -1.0 && sy < double(f.H))) {
            for (unsigned c = 0; c < BPP; ++c)
                out[c] = 255;
            continue;
        }
        const int t = FloorToInt(sx);
        const int u = FloorToInt(sy);
        const double fx = sx - t;
        const double fy = sy - u;
        const double w00 = (1 - fx) * (1 - fy);
        const double w10 = fx * (1 - fy);
        const double w01 = (1 - fx) * fy;
        const double w11 = fx * fy;
        if (t >= 0 && t + 1 < f.W && u >= 0 && u + 1 < f.H) {
            const unsigned char* p0 = f.pixels + size_t(u) * f.stride + size_t(t) * BPP;
            const unsigned char* p1 = p0 + f.stride;
            // Bytes as doubles by table: the same values as a conversion,
            // without its dependency on the register's old contents.
            for (unsigned c = 0; c < BPP; ++c)
                out[c] = (unsigned char)int(w00 * kByteValue[p0[c]] + w10 * kByteValue[p0[c + BPP]] +
                                            w01 * kByteValue[p1[c]] + w11 * kByteValue[p1[c + BPP]] + 0.5);
            continue;
        }
        const bool in0 = u >= 0, in1 = u + 1 < f.H;
        const bool inL = t >= 0, inR = t + 1 < f.W;
        const unsigned char* r0 = in0 ? f.pixels + size_t(u) * f.stride : nullptr;
        const unsigned char* r1 = in1 ? f.pixels + size_t(u + 1) * f.stride : nullptr;
        for (unsigned c = 0; c < BPP; ++c) {
            const double p00 = in0 && inL ? r0[size_t(t) * BPP + c] : 255;
            const double p10 = in0 && inR ? r0[size_t(t + 1) * BPP + c] : 255;
            const double p01 = in1 && inL ? r1[size_t(t) * BPP + c] : 255;
            const double p11 = in1 && inR ? r1[size_t(t + 1) * BPP + c] : 255;
            out[c] = (unsigned char)int(w00 * p00 + w10 * p10 + w01 * p01 + w11 * p11 + 0.5);
        }
    }
}

// BW: the source bit under the position, a set (white) bit outside.
void BitRow(const Frame& f, const double* colX, const double* sinX, double sinY, double rowY, uint32_t width,
            unsigned char* out)
{
    for (uint32_t j = 0; j < width; ++j) {
        const double sx = colX[j] + sinY;
        const double sy = rowY - sinX[j];
        bool white = true;
        if (sx >= 0 && sx < double(f.W) && sy >= 0 && sy < double(f.H)) {
            const int t = FloorToInt(sx), u = FloorToInt(sy);
            white = (f.pixels[size_t(u) * f.stride + (unsigned(t) >> 3)] >> (7 - (t & 7))) & 1;
        }
        if (white)
            out[j >> 3] |= (unsigned char)(0x80u >> (j & 7));
    }
}

// Palette indices are not blended (that would mix unrelated colours): the
// index under the position, as BW takes its bit, and the entry closest to
// white outside.
void IndexRow(const Frame& f, const double* colX, const double* sinX, double sinY, double rowY, uint32_t width,
              unsigned char white, unsigned char* out)
{
    for (uint32_t j = 0; j < width; ++j) {
        const double sx = colX[j] + sinY;
        const double sy = rowY - sinX[j];
        unsigned char v = white;
        if (sx >= 0 && sx < double(f.W) && sy >= 0 && sy < double(f.H))
            v = f.pixels[size_t(FloorToInt(sy)) * f.stride + size_t(FloorToInt(sx))];
        out[j] = v;
    }
}

}  // namespace

BitmapBuffer* RotateAny(const BitmapBuffer& source, double r, progress_callback* progress)
{
    const ImageFormat format = source.Format();
    const int bits = BitsPerPixel(format);
    if (!RowsHoldPixels(source) || source.Width() > 0x7FFFFFF0u || source.Height() > 0x7FFFFFF0u) {
        ReportError("##err_unsupported_image_format##", nullptr);
        return nullptr;
    }
    const uint32_t W = source.Width(), H = source.Height();
    const bool exchange = (r >= 45 && r <= 135) || (r >= -135 && r <= -45);
    const uint32_t width = exchange ? H : W;
    const uint32_t height = exchange ? W : H;
    const size_t stride = RowBytes(width, bits);
    if (stride > 0xFFFFFFFFu)
        return nullptr;
    // Blended colours have no palette; palette images are sampled and keep theirs.
    const bool indexed = format == RGB256;
    BitmapBuffer* result = bbImage::NewImage(width, height, unsigned(stride), format, source.Resolution(),
                                             indexed ? source.ColorCount() : 0,
                                             indexed ? &source.Palette() : nullptr, false);
    if (!result)
        return nullptr;
    if (!bbImage::HasPixels(*result)) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }

    // The whole source, in one read.
    const unsigned char* pixels = nullptr;
    if (W > 0 && H > 0) {
        pixels = source.LockRowsConst(0, H);
        if (!pixels) {
            bbPlatform::ReleaseImage(result);
            return nullptr;
        }
    }
    const Frame frame{pixels, source.BytesPerRow(), pixels ? int(W) : 0, pixels ? int(H) : 0};

    const double theta = r * kPi / 180;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const int cx = int(W / 2), cy = int(H / 2);
    const int hx = int(width / 2), hy = int(height / 2);

    // Per-column parts of the position: cx + c dx and s dx.
    bbPlatform::HeapBytes columns = bbPlatform::AllocBytes(size_t(width) * 2 * sizeof(double) + sizeof(double));
    if (!columns) {
        ReportError("##err_no_memory##", nullptr);
        if (pixels)
            source.Unlock(pixels);
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    double* colX = reinterpret_cast<double*>(columns.get());
    double* sinX = colX + width;
    for (uint32_t j = 0; j < width; ++j) {
        const double dx = double(int64_t(j) - hx);
        colX[j] = cx + c * dx;
        sinX[j] = s * dx;
    }
    const unsigned char white = indexed ? WhiteIndex(source.Palette()) : 255;

    bool ok = true;
    for (uint32_t i = 0; i < height && ok; ++i) {
        if (progress && !bbProgress::ProgressStep(*progress, int(double(i) * 100.0 / double(height)))) {
            ok = false;
            break;
        }
        unsigned char* out = result->LockRows(i, 1);
        if (!out) {
            ok = false;
            break;
        }
        std::memset(out, 0, stride);
        const double dy = double(int64_t(i) - hy);
        const double sinY = s * dy;
        const double rowY = cy + c * dy;
        if (format == BW)
            BitRow(frame, colX, sinX, sinY, rowY, width, out);
        else if (indexed)
            IndexRow(frame, colX, sinX, sinY, rowY, width, white, out);
        else if (bits == 8)
            BlendRow<1>(frame, colX, sinX, sinY, rowY, width, out);
        else if (bits == 16)
            BlendRow<2>(frame, colX, sinX, sinY, rowY, width, out);
        else if (bits == 24)
            BlendRow<3>(frame, colX, sinX, sinY, rowY, width, out);
        else if (bits == 32)
            BlendRow<4>(frame, colX, sinX, sinY, rowY, width, out);
        // Formats without a pixel layout of whole bytes stay 0.
        result->UnlockRows(out);
    }
    if (pixels)
        source.Unlock(pixels);
    if (!ok) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}

}  // namespace bbGeometry
