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
//
// A result pixel depends only on its position and the source, so the
// result is computed in blocks of rows and columns on OpenMP workers, in
// any order, with the same bytes. The source comes whole where holding it
// costs little (in memory, where it is read in place, or a small store
// image); a large store image is re-tiled into strips first
// (rotate_tiles.h), and each block gets the rectangle of source pixels its
// positions reach, copied from the few tiles under it.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bitmapbuffer/errors.h"
#include "bitmapbuffer/transform_geometry.h"
#include "diagnostics/internal_assert.h"
#include "image/image_internal.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "transform/geometry_internal.h"
#include "transform/progress.h"
#include "transform/rotate_tiles.h"

namespace bbGeometry {

namespace {

constexpr double kPi = 3.141592653589793;

// The result is computed kBlockRows rows by kBlockColumns columns at a
// time: a square block's source pixels (a turned square) make the smallest
// patch to copy for it, and one of 128 x 128 pixels stays in the
// processor's second-level cache. The rows of a block are computed once
// each has had its progress step.
constexpr uint32_t kBlockRows = BAND_ROWS;
constexpr uint32_t kBlockColumns = 128;
static_assert(kBlockColumns % 8 == 0, "BW blocks own whole bytes");
// The result is locked, and handed to the store, a store band at a time:
// the rows are the band's own bytes, which the store saves behind the
// workers on its helpers.
constexpr uint32_t kUnlockRows = BAND_ROWS;
static_assert(kUnlockRows % kBlockRows == 0, "blocks do not cross locked rows");

// A store-mode source of at most this many bytes is read whole; a larger
// one is re-tiled, into strips whose rows have about kStripRowBytes bytes
// (a tile of 96 KiB), read through a cache of at most kTileCacheBytes. A
// 128-row result band needs, per strip it crosses, the strip's tiles
// along a slanted line: about 24 MiB for 20000 pixels of RGB at any angle.
// The cache holds what a few bands need (TilesAtOnce), so that each tile
// is read about once; past the bytes allowed, for results far wider than
// that, tiles are read again instead.
constexpr size_t kWholeSourceBytes = size_t(32) << 20;
constexpr unsigned kStripRowBytes = 768;
constexpr size_t kTileCacheBytes = size_t(64) << 20;

#if defined(BB_TEST_HOOKS)
unsigned g_stripWidthForTests = 0;
long long g_wholeBytesForTests = -1;
long long g_cacheBytesForTests = -1;
TileReadsForTests g_lastTileReads;
#endif

size_t WholeSourceBytes()
{
#if defined(BB_TEST_HOOKS)
    if (g_wholeBytesForTests >= 0)
        return size_t(g_wholeBytesForTests);
#endif
    return kWholeSourceBytes;
}

// Strip width in pixels: a multiple of 64 (whole bytes for BW).
unsigned StripWidth(int bits)
{
#if defined(BB_TEST_HOOKS)
    if (g_stripWidthForTests)
        return g_stripWidthForTests;
#endif
    return std::max(64u, (kStripRowBytes * 8 / unsigned(bits)) & ~63u);
}

size_t TileCacheBytes()
{
#if defined(BB_TEST_HOOKS)
    if (g_cacheBytesForTests >= 0)
        return size_t(g_cacheBytesForTests);
#endif
    return kTileCacheBytes;
}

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

// Source pixels for the kernels: `pixels` holds source pixel (x0, y0)
// first, rows of `stride` bytes, and every pixel the kernel's positions
// sample from there on (the whole source, or a block's patch); W and H are
// the source's, which decide what is outside. Eight-byte loads at a pixel
// reach past the block's end only in buffer row lastRowU + 1 (a whole
// source block); a patch has room after its last row and no such row
// (lastRowU -2).
struct Frame {
    const unsigned char* pixels;
    size_t stride;
    int W, H;
    int x0, y0;  // for BW, x0 is a multiple of 8
    int lastRowU;
};

// Bilinear blend of one result pixel of BPP whole bytes at source position
// (sx, sy); a source pixel outside the image counts as 255 in every byte.
template <unsigned BPP>
inline void BlendPixel(const Frame& f, double sx, double sy, unsigned char* out)
{
    // All four samples outside: every byte blends four 255s, which
    // rounds to 255.
    if (!(sx >= -1.0 && sx < double(f.W) && sy >= -1.0 && sy < double(f.H))) {
        for (unsigned c = 0; c < BPP; ++c)
            out[c] = 255;
        return;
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
        const unsigned char* p0 = f.pixels + size_t(u - f.y0) * f.stride + size_t(t - f.x0) * BPP;
        const unsigned char* p1 = p0 + f.stride;
        // Bytes as doubles by table: the same values as a conversion,
        // without its dependency on the register's old contents.
        for (unsigned c = 0; c < BPP; ++c)
            out[c] = (unsigned char)int(w00 * kByteValue[p0[c]] + w10 * kByteValue[p0[c + BPP]] +
                                        w01 * kByteValue[p1[c]] + w11 * kByteValue[p1[c + BPP]] + 0.5);
        return;
    }
    // Here -1 <= t < W and -1 <= u < H, so only the lower bound of t and u
    // and the upper bound of t + 1 and u + 1 can fail.
    const bool in0 = u >= 0, in1 = u + 1 < f.H;
    const bool inL = t >= 0, inR = t + 1 < f.W;
    const unsigned char* r0 = in0 ? f.pixels + size_t(u - f.y0) * f.stride : nullptr;
    const unsigned char* r1 = in1 ? f.pixels + size_t(u + 1 - f.y0) * f.stride : nullptr;
    const size_t tl = size_t(t - f.x0) * BPP, tr = size_t(t + 1 - f.x0) * BPP;
    for (unsigned c = 0; c < BPP; ++c) {
        const double p00 = in0 && inL ? r0[tl + c] : 255;
        const double p10 = in0 && inR ? r0[tr + c] : 255;
        const double p01 = in1 && inL ? r1[tl + c] : 255;
        const double p11 = in1 && inR ? r1[tr + c] : 255;
        out[c] = (unsigned char)int(w00 * p00 + w10 * p10 + w01 * p01 + w11 * p11 + 0.5);
    }
}

// A turned row crosses the source diagonally, touching new source lines
// every pixel or two; the lines a few dozen pixels ahead are asked for
// early so that their latency overlaps the arithmetic.
constexpr uint32_t kAhead = 24;

// The first byte of the source pixel at (ax, ay) when it and the one below
// lie inside the source, else null. The callers issue the prefetches
// themselves: GCC takes a function that only prefetches for one without
// effects and drops its calls.
inline const unsigned char* AheadOf(const Frame& f, double ax, double ay, unsigned bpp)
{
    if (ax >= 0 && ax < double(f.W) && ay >= 0 && ay + 1 < double(f.H))
        return f.pixels + (size_t(ay) - size_t(f.y0)) * f.stride + (size_t(ax) - size_t(f.x0)) * bpp;
    return nullptr;
}

inline void Prefetch2(const unsigned char* a, size_t stride)
{
    if (a) {
        __builtin_prefetch(a);
        __builtin_prefetch(a + stride);
    }
}

// Bilinear blend of one result row for formats of BPP whole bytes per pixel.
template <unsigned BPP>
void BlendRow(const Frame& f, const double* colX, const double* sinX, double sinY, double rowY, uint32_t width,
              unsigned char* out)
{
    for (uint32_t j = 0; j < width; ++j, out += BPP) {
        if (j + kAhead < width)
            Prefetch2(AheadOf(f, colX[j + kAhead] + sinY, rowY - sinX[j + kAhead], BPP), f.stride);
        BlendPixel<BPP>(f, colX[j] + sinY, rowY - sinX[j], out);
    }
}

// The source limits the four-pixel loop relies on: 32-bit lane arithmetic
// on columns and rows, row offsets that fit the signed 32-bit multiply, and
// eight-byte loads at a pixel that stay inside the rows below it (rows of at
// least 8 bytes).
bool VectorFrame(const Frame& f)
{
    return f.pixels && f.W > 1 && f.H > 1 && f.W < (1 << 24) && f.H < (1 << 24) && f.stride >= 8 &&
           f.stride < 0x7FFFFFFFu;
}

// BlendRow four result pixels at a time, one pixel per lane, with the same
// operations in the same order as BlendPixel, so the same bytes: the
// position of each lane is colX + sinY and rowY - sinX; floor, the
// fractions and the four weights as there; each byte the same left-to-right
// sum of products plus 0.5, truncated. Groups whose four pixels have all
// four samples inside are blended here, from one eight-byte load per pixel
// and sample row (the pixel at t and the one at t + 1 are its first 2 BPP
// bytes); groups wholly outside are white, as in BlendPixel; the groups
// between (the edge of the turned picture) and the row's last width % 4
// pixels go through BlendPixel.
//
// A chunk of the row is done in two passes, positions and weights first,
// then the loads and blends: the loads of one pass wait for no arithmetic,
// so many of them are in flight at once.
//
// An eight-byte load in the source's last row may reach past the end of the
// source block; a pixel that would need one goes through BlendPixel too.
template <unsigned BPP>
__attribute__((target("avx2"))) void BlendRowAvx2(const Frame& f, const double* colX, const double* sinX,
                                                   double sinY, double rowY, uint32_t width, unsigned char* out)
{
    static_assert(BPP >= 1 && BPP <= 4, "two pixels per eight-byte load");
    constexpr uint32_t kChunk = 64;
    enum : uint8_t { kInside, kOutside, kEdge };
    const __m256d vSinY = _mm256_set1_pd(sinY), vRowY = _mm256_set1_pd(rowY);
    const __m256d one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
    const __m256d lowX = _mm256_set1_pd(-1.0), highX = _mm256_set1_pd(double(f.W));
    const __m256d highY = _mm256_set1_pd(double(f.H));
    const __m128i minus1 = _mm_set1_epi32(-1);
    const __m128i vWm1 = _mm_set1_epi32(f.W - 1), vHm1 = _mm_set1_epi32(f.H - 1);
    // Loads in the block's last row (u = lastRowU + 1; x0 is 0 there) stay
    // in the block while t * BPP + 8 <= stride.
    const __m128i lastRowU = _mm_set1_epi32(f.lastRowU);
    const __m128i lastSafeT = _mm_set1_epi32(int((f.stride - 8) / BPP));
    const __m128i vX0 = _mm_set1_epi32(f.x0), vY0 = _mm_set1_epi32(f.y0);
    const __m256i vStride = _mm256_set1_epi64x((long long)f.stride);
    const __m256i vBpp = _mm256_set1_epi64x(BPP);
    const unsigned char* const base = f.pixels;
    const size_t stride = f.stride;
    // Byte c of the pixel at t and at t + 1 of two loads, as 32-bit lanes:
    // (first t, second t, first t + 1, second t + 1).
    const __m128i pick[4] = {
        _mm_setr_epi8(0, -1, -1, -1, 8, -1, -1, -1, 0 + BPP, -1, -1, -1, 8 + BPP, -1, -1, -1),
        _mm_setr_epi8(1, -1, -1, -1, 9, -1, -1, -1, 1 + BPP, -1, -1, -1, 9 + BPP, -1, -1, -1),
        _mm_setr_epi8(2, -1, -1, -1, 10, -1, -1, -1, 2 + BPP, -1, -1, -1, 10 + BPP, -1, -1, -1),
        _mm_setr_epi8(3, -1, -1, -1, 11, -1, -1, -1, 3 + BPP, -1, -1, -1, 11 + BPP, -1, -1, -1)};
    // The first BPP bytes of each 32-bit lane, one pixel after another.
    const __m128i pack = BPP == 1   ? _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)
                         : BPP == 2 ? _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1)
                         : BPP == 3 ? _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)
                                    : _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);

    alignas(32) double weight[4][kChunk];
    alignas(32) long long offset[kChunk];
    uint8_t kind[kChunk / 4];
    const uint32_t whole = width & ~3u;
    uint32_t j = 0;
    while (j < whole) {
        const uint32_t n = std::min(kChunk, whole - j);
        for (uint32_t g = 0; g < n; g += 4) {
            const __m256d sx = _mm256_add_pd(_mm256_loadu_pd(colX + j + g), vSinY);
            const __m256d sy = _mm256_sub_pd(vRowY, _mm256_loadu_pd(sinX + j + g));
            // floor(sx) is the double of BlendPixel's FloorToInt(sx) wherever
            // that is used (|sx| < 2^31); the fraction is sx - t in both.
            const __m256d tf = _mm256_floor_pd(sx), uf = _mm256_floor_pd(sy);
            // Out of int range gives INT_MIN, which is not inside.
            const __m128i t = _mm256_cvttpd_epi32(tf), u = _mm256_cvttpd_epi32(uf);
            const __m128i inside = _mm_andnot_si128(
                _mm_and_si128(_mm_cmpeq_epi32(u, lastRowU), _mm_cmpgt_epi32(t, lastSafeT)),
                _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(t, minus1), _mm_cmpgt_epi32(vWm1, t)),
                              _mm_and_si128(_mm_cmpgt_epi32(u, minus1), _mm_cmpgt_epi32(vHm1, u))));
            if (_mm_movemask_ps(_mm_castsi128_ps(inside)) != 0xF) {
                // All four samples outside: the !(sx >= -1 && sx < W && sy >= -1 && sy < H) of BlendPixel.
                const __m256d near = _mm256_and_pd(
                    _mm256_and_pd(_mm256_cmp_pd(sx, lowX, _CMP_GE_OQ), _mm256_cmp_pd(sx, highX, _CMP_LT_OQ)),
                    _mm256_and_pd(_mm256_cmp_pd(sy, lowX, _CMP_GE_OQ), _mm256_cmp_pd(sy, highY, _CMP_LT_OQ)));
                kind[g / 4] = _mm256_movemask_pd(near) == 0 ? kOutside : kEdge;
                continue;
            }
            kind[g / 4] = kInside;
            const __m256d fx = _mm256_sub_pd(sx, tf), fy = _mm256_sub_pd(sy, uf);
            const __m256d gx = _mm256_sub_pd(one, fx), gy = _mm256_sub_pd(one, fy);
            _mm256_store_pd(weight[0] + g, _mm256_mul_pd(gx, gy));
            _mm256_store_pd(weight[1] + g, _mm256_mul_pd(fx, gy));
            _mm256_store_pd(weight[2] + g, _mm256_mul_pd(gx, fy));
            _mm256_store_pd(weight[3] + g, _mm256_mul_pd(fx, fy));
            _mm256_store_si256(reinterpret_cast<__m256i*>(offset + g),
                               _mm256_add_epi64(
                                   _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm_sub_epi32(u, vY0)), vStride),
                                   _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm_sub_epi32(t, vX0)), vBpp)));
            // The lines of the first pixel, asked for now that they are known;
            // the others of the group mostly share them.
            __builtin_prefetch(base + offset[g]);
            __builtin_prefetch(base + offset[g] + stride);
        }
        for (uint32_t g = 0; g < n; g += 4) {
            unsigned char* const o = out + size_t(j + g) * BPP;
            if (kind[g / 4] == kOutside) {
                std::memset(o, 255, 4 * BPP);
                continue;
            }
            if (kind[g / 4] == kEdge) {
                for (unsigned k = 0; k < 4; ++k)
                    BlendPixel<BPP>(f, colX[j + g + k] + sinY, rowY - sinX[j + g + k], o + k * BPP);
                continue;
            }
            auto load2 = [](const unsigned char* a, const unsigned char* b) {
                long long x, y;
                std::memcpy(&x, a, 8);
                std::memcpy(&y, b, 8);
                return _mm_set_epi64x(y, x);
            };
            const unsigned char* const p0 = base + offset[g];
            const unsigned char* const p1 = base + offset[g + 1];
            const unsigned char* const p2 = base + offset[g + 2];
            const unsigned char* const p3 = base + offset[g + 3];
            // Rows u (top) and u + 1 (bottom) of pixels 0, 1 and 2, 3.
            const __m128i top01 = load2(p0, p1), top23 = load2(p2, p3);
            const __m128i bot01 = load2(p0 + stride, p1 + stride), bot23 = load2(p2 + stride, p3 + stride);
            const __m256d w00 = _mm256_load_pd(weight[0] + g), w10 = _mm256_load_pd(weight[1] + g);
            const __m256d w01 = _mm256_load_pd(weight[2] + g), w11 = _mm256_load_pd(weight[3] + g);

            __m128i packed = _mm_setzero_si128();
#pragma GCC unroll 4
            for (unsigned c = 0; c < BPP; ++c) {
                const __m128i top01c = _mm_shuffle_epi8(top01, pick[c]), top23c = _mm_shuffle_epi8(top23, pick[c]);
                const __m128i bot01c = _mm_shuffle_epi8(bot01, pick[c]), bot23c = _mm_shuffle_epi8(bot23, pick[c]);
                const __m256d p00 = _mm256_cvtepi32_pd(_mm_unpacklo_epi64(top01c, top23c));
                const __m256d p10 = _mm256_cvtepi32_pd(_mm_unpackhi_epi64(top01c, top23c));
                const __m256d p01 = _mm256_cvtepi32_pd(_mm_unpacklo_epi64(bot01c, bot23c));
                const __m256d p11 = _mm256_cvtepi32_pd(_mm_unpackhi_epi64(bot01c, bot23c));
                __m256d v = _mm256_mul_pd(w00, p00);
                v = _mm256_add_pd(v, _mm256_mul_pd(w10, p10));
                v = _mm256_add_pd(v, _mm256_mul_pd(w01, p01));
                v = _mm256_add_pd(v, _mm256_mul_pd(w11, p11));
                v = _mm256_add_pd(v, half);
                // 0 .. 255 in each lane: into byte c of the lane.
                packed = _mm_or_si128(packed, _mm_slli_epi32(_mm256_cvttpd_epi32(v), int(8 * c)));
            }
            packed = _mm_shuffle_epi8(packed, pack);
            if (BPP == 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), packed);
            } else if (BPP == 3) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
                const uint32_t last = uint32_t(_mm_extract_epi32(packed, 2));
                std::memcpy(o + 8, &last, 4);
            } else if (BPP == 2) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
            } else {
                const uint32_t all = uint32_t(_mm_cvtsi128_si32(packed));
                std::memcpy(o, &all, 4);
            }
        }
        j += n;
    }
    for (out += size_t(j) * BPP; j < width; ++j, out += BPP)
        BlendPixel<BPP>(f, colX[j] + sinY, rowY - sinX[j], out);
}

template <unsigned BPP>
void BlendRowBest(const Frame& f, const double* colX, const double* sinX, double sinY, double rowY,
                  uint32_t width, unsigned char* out)
{
    if (UseAvx2() && VectorFrame(f))
        BlendRowAvx2<BPP>(f, colX, sinX, sinY, rowY, width, out);
    else
        BlendRow<BPP>(f, colX, sinX, sinY, rowY, width, out);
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
            white = (f.pixels[size_t(u - f.y0) * f.stride + (unsigned(t - f.x0) >> 3)] >> (7 - (t & 7))) & 1;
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
            v = f.pixels[size_t(FloorToInt(sy) - f.y0) * f.stride + size_t(FloorToInt(sx) - f.x0)];
        out[j] = v;
    }
}

// Bytes after a patch's last row, for the eight-byte loads there.
constexpr size_t kPatchSlack = 16;

// What the workers of one call share.
struct Turn {
    int bits;
    bool indexed;
    unsigned char white;
    uint32_t width;  // of the result
    size_t stride;   // of the result
    int W, H;        // of the source
    const double* colX;
    const double* sinX;
    Frame whole;          // the source read whole, or
    SourceTiles* tiles;   // its tiles, with
    unsigned char* patches;  // one patch buffer per worker
    size_t patchBytes;
};

// The source pixels that result rows with the position parts sinY[0 .. n)
// and rowY[0 .. n) sample in columns [j0, j0 + m): columns x0 .. x1 and
// rows y0 .. y1, inside the source. False when they sample none inside.
//
// Addition, subtraction and multiplication by a constant are monotonic in
// floating point, so each part of the position takes its extremes at the
// ends of its run, and so does every position computed from them: the
// corners give the exact bounds of what the kernels compute, not an
// estimate that rounding could pass.
bool Footprint(const Turn& t, const double* sinY, const double* rowY, uint32_t n, uint32_t j0, uint32_t m,
               int& x0, int& x1, int& y0, int& y1)
{
    const uint32_t ja = j0, jb = j0 + m - 1;
    const double sxLo = std::min(t.colX[ja], t.colX[jb]) + std::min(sinY[0], sinY[n - 1]);
    const double sxHi = std::max(t.colX[ja], t.colX[jb]) + std::max(sinY[0], sinY[n - 1]);
    const double syLo = std::min(rowY[0], rowY[n - 1]) - std::max(t.sinX[ja], t.sinX[jb]);
    const double syHi = std::max(rowY[0], rowY[n - 1]) - std::min(t.sinX[ja], t.sinX[jb]);
    // A position samples columns floor(sx) and floor(sx) + 1, rows alike.
    const double left = std::floor(sxLo), right = std::floor(sxHi) + 1;
    const double top = std::floor(syLo), bottom = std::floor(syHi) + 1;
    // Written so that positions that are not numbers sample nothing.
    if (!(right >= 0 && left <= double(t.W - 1) && bottom >= 0 && top <= double(t.H - 1)))
        return false;
    x0 = left > 0 ? int(left) : 0;
    x1 = right < double(t.W - 1) ? int(right) : t.W - 1;
    y0 = top > 0 ? int(top) : 0;
    y1 = bottom < double(t.H - 1) ? int(bottom) : t.H - 1;
    return true;
}

// Result rows [i0, i0 + n) by columns [j0, j0 + m), into `out` (the first
// of those rows), with the position parts of the rows in sinY and rowY.
// False when the source pixels could not be had (reported where that
// failed).
bool FillBlock(const Turn& t, unsigned worker, const double* sinY, const double* rowY, uint32_t n, uint32_t j0,
               uint32_t m, unsigned char* out)
{
    Frame f = t.whole;
    if (t.tiles) {
        unsigned char* const patch = t.patches + size_t(worker) * t.patchBytes;
        int x0, x1, y0, y1;
        if (Footprint(t, sinY, rowY, n, j0, m, x0, x1, y0, y1)) {
            if (t.bits == 1)
                x0 &= ~7;
            const size_t bytes =
                t.bits == 1 ? size_t(x1 / 8 - x0 / 8 + 1) : size_t(x1 - x0 + 1) * unsigned(t.bits / 8);
            // At least 8 bytes a row, as the four-pixel loop wants them.
            const size_t stride = std::max<size_t>(bytes, 8);
            BB_ASSERT(size_t(y1 - y0 + 1) * stride + kPatchSlack <= t.patchBytes);
            if (!t.tiles->CopyPatch(worker, unsigned(x0), unsigned(x1), unsigned(y0), unsigned(y1), patch, stride))
                return false;
            f = Frame{patch, stride, t.W, t.H, x0, y0, -2};
        } else {
            // Every position is outside: nothing is read.
            f = Frame{patch, 8, t.W, t.H, 0, 0, -2};
        }
    }
    const double* const cX = t.colX + j0;
    const double* const sX = t.sinX + j0;
    if (t.bits == 1) {
        // Bits are set into cleared bytes; a block owns whole bytes.
        const size_t first = j0 / 8, bytes = RowBytes(j0 + m, 1) - first;
        for (uint32_t r = 0; r < n; ++r) {
            unsigned char* const o = out + size_t(r) * t.stride + first;
            std::memset(o, 0, bytes);
            BitRow(f, cX, sX, sinY[r], rowY[r], m, o);
        }
        return true;
    }
    const unsigned bpp = unsigned(t.bits) / 8;
    for (uint32_t r = 0; r < n; ++r) {
        unsigned char* const o = out + size_t(r) * t.stride + size_t(j0) * bpp;
        if (t.indexed)
            IndexRow(f, cX, sX, sinY[r], rowY[r], m, t.white, o);
        else if (t.bits == 8)
            BlendRowBest<1>(f, cX, sX, sinY[r], rowY[r], m, o);
        else if (t.bits == 16)
            BlendRowBest<2>(f, cX, sX, sinY[r], rowY[r], m, o);
        else if (t.bits == 24)
            BlendRowBest<3>(f, cX, sX, sinY[r], rowY[r], m, o);
        else if (t.bits == 32)
            BlendRowBest<4>(f, cX, sX, sinY[r], rowY[r], m, o);
        // Formats without a pixel layout of whole bytes have no bytes.
    }
    return true;
}

// The tiles each sub-band reads ahead for the next one, as tasks taken
// before its blocks: start[k] .. start[k + 1] in `tiles` (empty for a
// source read whole).
struct TilesAhead {
    std::vector<size_t> start;
    std::vector<uint32_t> tiles;
};

// The result's rows as the workers of one call share them. The result is
// computed in sub-bands of kBlockRows rows, each cut into blocks of
// kBlockColumns columns, and locked kUnlockRows rows at a time (a lock
// band), aligned with the store's bands so that each commit hands whole
// bands to the store.
//
// The calling thread (worker 0) steps the sub-bands: the progress step of
// each of its rows, in order, and the lock of a new lock band where a row
// starts one. Then its blocks are free for every worker. The next sub-band
// is stepped while the blocks of the last one are being taken, so the
// workers never meet at a barrier: on a loaded machine a worker that loses
// its processor holds up its own block only. (The locks stay on one
// thread: a lock band's bytes are too large for the allocator to hand back
// to the system, and on every worker in turn each would keep some.)
//
// A lock band is committed on a helper thread once all its blocks are done
// and the next band is locked (the next rows are locked first, and a
// commit that has to save its band itself, when the store's helpers are
// all busy, overlaps the computing of the next rows). The lock after that
// waits until the commit is through: at most kHeldBands lock bands are
// held, and a failed commit, which closes the result's store, makes a later
// lock fail.
// The last band is committed by Finish on the calling thread, once the
// source has been let go.
class Pipeline {
public:
    // The result's bands are saved on the store's helpers, one save per
    // worker at most: the workers compute while one thread commits, and a
    // commit that has to save its band itself holds up the next lock band
    // (with fewer saves behind, four for eight workers, the call took a
    // quarter longer).
    Pipeline(const Turn& turn, BitmapBuffer& result, uint32_t height, const double* sinY, const double* rowY,
             const TilesAhead& ahead, progress_callback* progress, unsigned workers)
        : m_turn(turn),
          m_ahead(ahead),
          m_result(result),
          m_height(height),
          m_sinY(sinY),
          m_rowY(rowY),
          m_progress(progress),
          m_subBands((height + kBlockRows - 1) / kBlockRows),
          m_perSub((turn.width + kBlockColumns - 1) / kBlockColumns),
          m_lockBands((height + kUnlockRows - 1) / kUnlockRows),
          m_results(result, kHeldBands, workers),
          m_writers{bbImage::RowWriter(m_results), bbImage::RowWriter(m_results)}
    {
    }
    ~Pipeline() { JoinCommit(); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    uint64_t Blocks() const { return uint64_t(m_subBands) * m_perSub; }
    // The first task of sub-band k: the tiles it reads ahead, then its
    // blocks.
    uint64_t TaskStart(uint32_t k) const
    {
        return uint64_t(k) * m_perSub + (m_ahead.start.empty() ? 0 : m_ahead.start[std::min(k, m_subBands)]);
    }
    uint32_t BlocksPerSubBand() const { return m_perSub; }

    // Run by every worker until every block is taken or the call stops.
    void Work(unsigned worker);
    // After the workers: commits the last band. False when the call was
    // cancelled or anything failed.
    bool Finish();

private:
    static constexpr uint32_t kSubBandsPerLock = kUnlockRows / kBlockRows;
    // Lock bands held at most: the one being stepped and computed, and the
    // one before, whose last blocks or commit may still run.
    static constexpr uint32_t kHeldBands = 2;

    struct Slot {
        unsigned char* rows = nullptr;  // the lock band's rows
        uint32_t first = 0;             // its first row
        uint64_t blocks = 0, done = 0;
    };

    // The steps of sub-band k and the lock it may start; `lock` holds
    // m_mutex on entry and on return, and is let go around the steps and
    // the lock. False when cancelled or the lock failed.
    bool Step(uint32_t k, std::unique_lock<std::mutex>& lock);
    // Under m_mutex: hands the lock bands that are done, and whose next
    // band is locked, to the helper (letting m_mutex go meanwhile).
    void HandReady(std::unique_lock<std::mutex>& lock);
    void Stop()
    {
        m_stop = true;
        m_cv.notify_all();
    }
    void JoinCommit()
    {
        if (m_commit.joinable())
            m_commit.join();
    }
    bbImage::RowWriter& Writer(uint32_t L) { return m_writers[L % kHeldBands]; }

    const Turn& m_turn;
    const TilesAhead& m_ahead;
    BitmapBuffer& m_result;
    const uint32_t m_height;
    const double* const m_sinY;
    const double* const m_rowY;
    progress_callback* const m_progress;
    const uint32_t m_subBands, m_perSub, m_lockBands;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint32_t m_released = 0;  // sub-bands stepped
    uint64_t m_next = 0;      // the next task to take, sub-band by sub-band
    uint32_t m_taking = 0;    // its sub-band
    bool m_stop = false;
    Slot m_slots[kHeldBands];  // lock band L in slot L % kHeldBands
    int64_t m_locked = -1, m_handed = -1, m_committed = -1;
    bool m_handing = false;
    uint32_t m_bandEnd = 0;   // the row that starts the next lock band

    bbImage::ResultRows m_results;
    bbImage::RowWriter m_writers[kHeldBands];
    std::thread m_commit;
};

void Pipeline::Work(unsigned worker)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_stop)
            return;
        const uint64_t stepped = TaskStart(m_released);
        // The calling thread keeps the next sub-band stepped while the last
        // one's blocks are being taken.
        if (worker == 0 && m_released < m_subBands && m_next + m_perSub >= stepped) {
            const uint32_t k = m_released;
            if (!Step(k, lock)) {
                Stop();
                return;
            }
            m_released = k + 1;
            m_cv.notify_all();
            continue;
        }
        if (m_next < stepped) {
            const uint64_t g = m_next++;
            while (g >= TaskStart(m_taking + 1))
                ++m_taking;
            const uint32_t k = m_taking;
            const uint64_t local = g - TaskStart(k);
            const uint64_t prefetches = TaskStart(k + 1) - TaskStart(k) - m_perSub;
            if (local < prefetches) {
                const uint32_t tile = m_ahead.tiles[size_t(m_ahead.start[k] + local)];
                lock.unlock();
                m_turn.tiles->Prefetch(worker, tile);
                lock.lock();
                continue;
            }
            const uint32_t b = uint32_t(local - prefetches);
            const uint32_t L = k / kSubBandsPerLock;
            Slot& slot = m_slots[L % kHeldBands];
            const uint32_t i0 = k * kBlockRows, j0 = b * kBlockColumns;
            unsigned char* const out = slot.rows + size_t(i0 - slot.first) * m_turn.stride;
            lock.unlock();
            const bool filled = FillBlock(m_turn, worker, m_sinY + i0, m_rowY + i0, std::min(kBlockRows, m_height - i0),
                                          j0, std::min(kBlockColumns, m_turn.width - j0), out);
            lock.lock();
            if (!filled) {
                Stop();
                return;
            }
            if (++slot.done == slot.blocks)
                HandReady(lock);
            continue;
        }
        if (m_released == m_subBands)
            return;  // every task is taken
        m_cv.wait(lock);
    }
}

bool Pipeline::Step(uint32_t k, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    const uint32_t end = std::min(m_height, (k + 1) * kBlockRows);
    for (uint32_t i = k * kBlockRows; i < end; ++i) {
        if (m_progress && !bbProgress::ProgressStep(*m_progress, int(double(i) * 100.0 / double(m_height)))) {
            lock.lock();
            return false;
        }
        if (i != m_bandEnd)
            continue;
        const uint32_t L = i / kUnlockRows;
        lock.lock();
        // The band kHeldBands before this one gives up its writer and slot.
        m_cv.wait(lock, [&] { return m_stop || m_committed + kHeldBands >= int64_t(L); });
        if (m_stop)
            return false;
        lock.unlock();
        const uint32_t rows = std::min(kUnlockRows, m_height - i);
        // Every byte of the copy is written before its commit.
        unsigned char* const next = Writer(L).RowsForOverwrite(i, rows);
        lock.lock();
        if (!next)
            return false;
        Slot& slot = m_slots[L % kHeldBands];
        slot.rows = next;
        slot.first = i;
        slot.blocks = uint64_t(std::min(kSubBandsPerLock, m_subBands - L * kSubBandsPerLock)) * m_perSub;
        slot.done = 0;
        m_locked = L;
        m_bandEnd = i + rows;
        HandReady(lock);
        lock.unlock();
    }
    lock.lock();
    return true;
}

void Pipeline::HandReady(std::unique_lock<std::mutex>& lock)
{
    // One thread hands bands at a time, in order, and looks again after
    // each: a band that became ready meanwhile is handed by it. So commits
    // run one after the other in band order, and m_committed only grows.
    if (m_handing)
        return;
    m_handing = true;
    for (;;) {
        const uint32_t L = uint32_t(m_handed + 1);
        // The last band is Finish's; a band goes once it is done and the
        // next one is locked.
        if (L + 1 >= m_lockBands || m_locked < int64_t(L) + 1)
            break;
        const Slot& slot = m_slots[L % kHeldBands];
        if (slot.done != slot.blocks)
            break;
        m_handed = L;
        lock.unlock();
        JoinCommit();
        bbImage::RowWriter& writer = Writer(L);
        auto commit = [this, &writer, L] {
            writer.Commit();
            {
                std::lock_guard<std::mutex> state(m_mutex);
                m_committed = L;
            }
            m_cv.notify_all();
        };
        try {
            m_commit = std::thread(commit);
        } catch (const std::exception&) {
            commit();
        }
        lock.lock();
    }
    m_handing = false;
}

bool Pipeline::Finish()
{
    JoinCommit();
    if (m_stop)
        return false;
    if (m_locked >= 0)
        Writer(uint32_t(m_locked)).Commit();
    // A band that could not be written closed the store: its content is
    // gone, so the result is a failure, also when it was the last band.
    const bool written = m_results.Finish();
    return written && bbImage::HasPixels(m_result);
}

// The tiles the blocks of kCacheWindow consecutive sub-bands read, at
// most: with that many held, a tile that a block reads is still there when
// the blocks of the next sub-bands come back to it, so each tile is read
// about once. A sub-band reads ahead the tiles of the next one, and the
// window leaves room for a worker that lags a sub-band behind. Also lists
// the tiles each sub-band reads ahead (`ahead`).
constexpr uint32_t kCacheWindow = 3;

size_t TilesAtOnce(const Turn& t, unsigned stripWidth, uint32_t height, const double* sinY, const double* rowY,
                   TilesAhead& ahead)
{
    const size_t strips = (size_t(t.W) + stripWidth - 1) / stripWidth;
    const size_t bands = (size_t(t.H) + BAND_ROWS - 1) / BAND_ROWS;
    const uint32_t subBands = (height + kBlockRows - 1) / kBlockRows;
    constexpr uint32_t kNever = 0xFFFFFFFFu;
    // The last sub-band that read each tile, and the last window that
    // counted it.
    std::vector<uint32_t> seen(strips * bands, kNever), counted(strips * bands, kNever);
    std::vector<uint32_t> read[kCacheWindow];
    size_t most = 0;
    ahead.start.assign(1, 0);
    for (uint32_t k = 0; k < subBands; ++k) {
        const uint32_t i0 = k * kBlockRows, n = std::min(kBlockRows, height - i0);
        std::vector<uint32_t>& tiles = read[k % kCacheWindow];
        tiles.clear();
        for (uint32_t j0 = 0; j0 < t.width; j0 += kBlockColumns) {
            int x0, x1, y0, y1;
            if (!Footprint(t, sinY + i0, rowY + i0, n, j0, std::min(kBlockColumns, t.width - j0), x0, x1, y0, y1))
                continue;
            for (size_t b = size_t(y0) / BAND_ROWS; b <= size_t(y1) / BAND_ROWS; ++b)
                for (size_t strip = size_t(x0) / stripWidth; strip <= size_t(x1) / stripWidth; ++strip) {
                    const size_t tile = b * strips + strip;
                    if (seen[tile] == k)
                        continue;
                    // Read ahead by the sub-band before, unless that one
                    // read it too (sub-band 0 reads its own first).
                    if (k == 0 || seen[tile] != k - 1)
                        ahead.tiles.push_back(uint32_t(tile));
                    seen[tile] = k;
                    tiles.push_back(uint32_t(tile));
                }
        }
        // Sub-band k - 1 reads ahead what sub-band k needs.
        if (k >= 1)
            ahead.start.push_back(ahead.tiles.size());
        size_t window = 0;
        for (const std::vector<uint32_t>& list : read)
            for (uint32_t tile : list)
                if (counted[tile] != k) {
                    counted[tile] = k;
                    ++window;
                }
        most = std::max(most, window);
    }
    // The last sub-band reads nothing ahead.
    while (ahead.start.size() < size_t(subBands) + 1)
        ahead.start.push_back(ahead.tiles.size());
    return most;
}

// Fills `result` with `source` turned by r degrees; false when that failed
// or was cancelled (the result is then the caller's to destroy).
bool Fill(const BitmapBuffer& source, BitmapBuffer& result, double r, progress_callback* progress)
{
    const ImageFormat format = source.Format();
    const int bits = BitsPerPixel(format);
    const uint32_t W = source.Width(), H = source.Height();
    const uint32_t width = result.Width(), height = result.Height();
    const size_t stride = result.BytesPerRow();
    const bool indexed = format == RGB256;
    const unsigned workers = unsigned(std::max(1, omp_get_max_threads()));

    const double theta = r * kPi / 180;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const int cx = int(W / 2), cy = int(H / 2);
    const int hx = int(width / 2), hy = int(height / 2);

    // Per-column parts of the position: cx + c dx and s dx; per-row parts:
    // s dy and cy + c dy.
    bbPlatform::HeapBytes columns = bbPlatform::AllocBytes(size_t(width) * 2 * sizeof(double) + sizeof(double));
    bbPlatform::HeapBytes rowParts = bbPlatform::AllocBytes(size_t(height) * 2 * sizeof(double) + sizeof(double));
    if (!columns || !rowParts) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    double* colX = reinterpret_cast<double*>(columns.get());
    double* sinX = colX + width;
    for (uint32_t j = 0; j < width; ++j) {
        const double dx = double(int64_t(j) - hx);
        colX[j] = cx + c * dx;
        sinX[j] = s * dx;
    }
    double* sinY = reinterpret_cast<double*>(rowParts.get());
    double* rowY = sinY + height;
    for (uint32_t i = 0; i < height; ++i) {
        const double dy = double(int64_t(i) - hy);
        sinY[i] = s * dy;
        rowY[i] = cy + c * dy;
    }

    Turn turn{bits,   indexed, indexed ? WhiteIndex(source.Palette()) : (unsigned char)255,
              width,  stride,  int(W),
              int(H), colX,    sinX,
              Frame{nullptr, 8, 0, 0, 0, 0, -2}, nullptr, nullptr, 0};

    // The source: whole where that costs little, else re-tiled.
    TilesAhead ahead;
    std::unique_ptr<bbImage::SourceRows> wholeRows;
    std::unique_ptr<bbImage::RowReader> wholeReader;
    std::unique_ptr<SourceTiles> tiles;
    bbPlatform::HeapBytes patches;
    if (W > 0 && H > 0) {
        if (source.InMemory() || bits == 0 || size_t(H) * source.BytesPerRow() <= WholeSourceBytes()) {
            wholeRows.reset(new bbImage::SourceRows(source, 1));
            wholeReader.reset(new bbImage::RowReader(*wholeRows));
            const unsigned char* pixels = wholeReader->Rows(0, H);
            if (!pixels)
                return false;
            turn.whole = Frame{pixels, source.BytesPerRow(), int(W), int(H), 0, 0, int(H) - 2};
        } else {
            // As many tiles as the blocks need at once, and no more than
            // the cache's bytes allow.
            const unsigned stripWidth = StripWidth(bits);
            const size_t tileBytes = size_t(BAND_ROWS) * RowBytes(stripWidth, bits);
            const size_t slots =
                std::min(TilesAtOnce(turn, stripWidth, height, sinY, rowY, ahead) + 2 * size_t(workers),
                         TileCacheBytes() / tileBytes);
            tiles.reset(new SourceTiles(source, stripWidth, slots, workers));
            if (!tiles->Build())
                return false;
            // A patch holds what a block's positions sample: a turned
            // block, at most kBlockRows + kBlockColumns + 3 pixels each way
            // (BW 8 more).
            constexpr unsigned kPatchSide = kBlockRows + kBlockColumns + 16;
            turn.patchBytes = size_t(kPatchSide) * (RowBytes(kPatchSide, bits) + 8) + kPatchSlack;
            patches = bbPlatform::AllocBytes(turn.patchBytes * workers);
            if (!patches) {
                ReportError("##err_no_memory##", nullptr);
                return false;
            }
            turn.tiles = tiles.get();
            turn.patches = patches.get();
        }
    }

    Pipeline pipeline(turn, result, height, sinY, rowY, ahead, progress, workers);
    // A few blocks a worker at least; one worker more than a sub-band has
    // blocks keeps the next sub-band going while the last ones finish.
    const unsigned team = unsigned(std::max<uint64_t>(
        1, std::min<uint64_t>({uint64_t(workers), uint64_t(pipeline.BlocksPerSubBand()) + 1, pipeline.Blocks() / 4})));
#pragma omp parallel num_threads(team) if (team > 1)
    pipeline.Work(unsigned(omp_get_thread_num()));
#if defined(BB_TEST_HOOKS)
    g_lastTileReads = tiles ? TileReadsForTests{tiles->TileReads(), tiles->TileCount()} : TileReadsForTests{};
#endif
    // The source is done with before the last rows are written, which
    // frees its copy, or its tiles, while the store still has work to do.
    wholeReader.reset();
    wholeRows.reset();
    tiles.reset();
    return pipeline.Finish();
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
    bool done = false;
    try {
        done = Fill(source, *result, r, progress);
    } catch (const std::bad_alloc&) {
        // Only the row readers' and writers' own records are allocated
        // with new; everything they held is gone with them.
        ReportError("##err_no_memory##", nullptr);
    }
    if (!done) {
        bbPlatform::ReleaseImage(result);
        return nullptr;
    }
    return result;
}

#if defined(BB_TEST_HOOKS)
void SetRotationTilesForTests(unsigned stripWidth, long long wholeBytes, long long cacheBytes)
{
    g_stripWidthForTests = stripWidth;
    g_wholeBytesForTests = wholeBytes;
    g_cacheBytesForTests = cacheBytes;
}

TileReadsForTests LastTileReadsForTests() { return g_lastTileReads; }
#endif

}  // namespace bbGeometry
