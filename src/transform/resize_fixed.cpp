// rtBilinear: bilinear with 8-bit fractions and 16.16 fixed-point weights,
// in eight strips, each restarting the integer row stepping at its first
// row. All arithmetic is integer, so the vector forms give the bytes of the
// plain loops.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "bitmapbuffer/errors.h"
#include "platform/platform.h"
#include "transform/bilinear_driver.h"
#include "transform/geometry_internal.h"
#include "transform/resize_internal.h"

namespace bbResize {

namespace {

constexpr int kStrips = 8;

// Column tables of the fixed-point method: each result column's source
// pixel offset, its right neighbour's offset (the pixel itself at the last
// column) and its 8-bit fraction.
struct FixedColumns {
    bbPlatform::HeapBytes bytes;
    uint32_t* offset = nullptr;
    uint32_t* fraction = nullptr;
    // Columns from here on sample the last source column, where the
    // below-right weight goes to the pixel itself, so the sum does not
    // separate into a horizontal and a vertical blend there.
    uint32_t lastStart = 0;
    // Columns before this one may load eight bytes from P inside the row.
    uint32_t vectorEnd = 0;

    bool Build(uint32_t sourceWidth, uint32_t width, unsigned bpp)
    {
        const size_t rowBytes = size_t(sourceWidth) * bpp;
        bytes = bbPlatform::AllocBytes(size_t(width) * 2 * sizeof(uint32_t));
        if (!bytes)
            return false;
        offset = reinterpret_cast<uint32_t*>(bytes.get());
        fraction = offset + width;
        lastStart = width;
        Stepper cols(sourceWidth, width, 0);
        for (uint32_t x = 0; x < width; ++x, cols.Advance()) {
            offset[x] = cols.pos * bpp;
            fraction[x] = (cols.acc * 256u) / width;
            if (cols.pos + 1 >= sourceWidth && lastStart == width)
                lastStart = x;
        }
        vectorEnd = lastStart;
        while (vectorEnd > 0 && size_t(offset[vectorEnd - 1]) + 8 > rowBytes)
            --vectorEnd;
        return true;
    }
};

// Horizontal blend of one source row for the separable columns:
// P x (256 - fx) + right x fx, at most 255 x 256.
template <unsigned BPP>
void FixedHorizontal(const uint8_t* row, const FixedColumns& cols, uint16_t* out)
{
    for (uint32_t x = 0; x < cols.lastStart; ++x) {
        const uint8_t* p = row + cols.offset[x];
        const uint32_t fx = cols.fraction[x];
        for (unsigned c = 0; c < BPP; ++c)
            out[x * BPP + c] = uint16_t(p[c] * (256u - fx) + p[c + BPP] * fx);
    }
}

// FixedHorizontal<3> for the columns whose eight bytes from P lie inside the
// row (`safeEnd` columns); the same integer sums, four channel lanes at a
// time. Writes one value past each pixel, which the next pixel (or the
// buffer's slack) takes.
__attribute__((target("avx2")))
void FixedHorizontalRGBVector(const uint8_t* row, const FixedColumns& cols, uint32_t safeEnd, uint16_t* out)
{
    // P0 R0 P1 R1 P2 R2 as 16-bit pairs, so one multiply-add per channel
    // gives P x (256 - fx) + R x fx.
    const __m128i pairs = _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
    for (uint32_t x = 0; x < safeEnd; ++x) {
        const uint32_t fx = cols.fraction[x];
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + cols.offset[x]));
        const __m128i v = _mm_shuffle_epi8(bytes, pairs);
        const __m128i sums = _mm_madd_epi16(v, _mm_set1_epi32(int((fx << 16) | (256u - fx))));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(x) * 3), _mm_packus_epi32(sums, sums));
    }
}

template <>
void FixedHorizontal<3>(const uint8_t* row, const FixedColumns& cols, uint16_t* out)
{
    uint32_t x = 0;
    if (bbGeometry::UseAvx2()) {
        FixedHorizontalRGBVector(row, cols, cols.vectorEnd, out);
        x = cols.vectorEnd;
    }
    for (; x < cols.lastStart; ++x) {
        const uint8_t* p = row + cols.offset[x];
        const uint32_t fx = cols.fraction[x];
        for (unsigned c = 0; c < 3; ++c)
            out[x * 3 + c] = uint16_t(p[c] * (256u - fx) + p[c + 3] * fx);
    }
}

// One result row of rtBilinear. With the weights of the method, below-right
// fx fy, right 256 fx - fx fy, below 256 fy - fx fy and P the rest, the sum
// is top x (256 - fy) + bottom x fy with top and bottom the horizontal
// blends of the two rows: the same integer, computed in two passes so the
// horizontal one can be kept while the source row stays the same.
//
// The vertical passes are integer (or IEEE double) arithmetic on independent
// elements, so the vector forms chosen at run time give the same bytes.
__attribute__((always_inline)) inline void FixedVerticalBody(const uint16_t* top, const uint16_t* bottom, uint32_t n,
                                                             uint32_t fy, uint8_t* out)
{
    const uint32_t wt = 256u - fy;
#pragma omp simd
    for (uint32_t i = 0; i < n; ++i)
        out[i] = uint8_t((uint32_t(top[i]) * wt + uint32_t(bottom[i]) * fy) >> 16);
}

// The same loop compiled for AVX2 and for the baseline; the processor-feature
// module picks one per row.
__attribute__((target("avx2"))) void FixedVerticalAvx2(const uint16_t* top, const uint16_t* bottom, uint32_t n,
                                                       uint32_t fy, uint8_t* out)
{
    FixedVerticalBody(top, bottom, n, fy, out);
}

void FixedVertical(const uint16_t* top, const uint16_t* bottom, uint32_t n, uint32_t fy, uint8_t* out)
{
    if (bbGeometry::UseAvx2())
        FixedVerticalAvx2(top, bottom, n, fy, out);
    else
        FixedVerticalBody(top, bottom, n, fy, out);
}

template <unsigned BPP>
void FixedRow(const uint16_t* top, const uint16_t* bottom, const uint8_t* row0, const uint8_t* row1,
              const FixedColumns& cols, uint32_t width, uint32_t fy, uint8_t* out)
{
    FixedVertical(top, bottom, cols.lastStart * BPP, fy, out);
    // Last source column: right and below-right are P itself, below is the
    // pixel under P (P again when only one row was read).
    for (uint32_t x = cols.lastStart; x < width; ++x) {
        const uint32_t fx = cols.fraction[x];
        const uint32_t wBelow = 256u * fy - fx * fy;
        const uint32_t wSelf = 65536u - wBelow;
        const uint8_t* p = row0 + cols.offset[x];
        const uint8_t* b = row1 + cols.offset[x];
        for (unsigned c = 0; c < BPP; ++c)
            out[x * BPP + c] = uint8_t((p[c] * wSelf + b[c] * wBelow) >> 16);
    }
}

// Strip k holds result rows k h / 8 up to (k + 1) h / 8 and steps the
// source rows from k H / 8 with its accumulator at 0, so its first rows may
// sample one row off the whole image's stepping. A job may start at any
// row and go on into the next strips: it starts the stepping where its
// strip's own would be at its first row (k H / 8 + i H / h, remainder
// i H mod h, for the strip's row i) and restarts it at each strip's first
// row, so how the rows are cut into jobs gives the same bytes.
template <unsigned BPP>
struct FixedMethod {
    using Blend = uint16_t;
    using Fraction = uint32_t;
    struct Job {
        uint32_t first, end;
        uint32_t next;  // the first row of the next strip (height after the last)
        Stepper rows;
    };

    uint32_t width, height, sourceHeight;
    FixedColumns cols;

    uint32_t StripFirst(int k) const
    {
        return k == kStrips ? height : uint32_t(uint64_t(k) * height / kStrips);
    }
    Job Span(uint32_t first, uint32_t end) const
    {
        // The strip row `first` lies in (past the empty strips of a result
        // of fewer than eight rows).
        int k = 0;
        while (k + 1 < kStrips && StripFirst(k + 1) <= first)
            ++k;
        const uint32_t i = first - StripFirst(k);
        const uint64_t step = uint64_t(i) * sourceHeight;
        Stepper rows(sourceHeight, height, uint32_t(uint64_t(k) * sourceHeight / kStrips + step / height));
        rows.acc = uint32_t(step % height);
        return Job{first, end, StripFirst(k + 1), rows};
    }
    void Position(Job& job, uint32_t y, uint32_t& s, uint32_t& fy) const
    {
        if (y >= job.next)
            job = Span(y, job.end);
        s = job.rows.pos < sourceHeight ? job.rows.pos : sourceHeight - 1;
        fy = (job.rows.acc * 256u) / height;
        job.rows.Advance();
    }
    uint32_t After(const Job& job, uint32_t y) const
    {
        return y < job.next ? job.rows.pos : y < height ? Span(y, job.end).rows.pos : sourceHeight;
    }
    size_t BlendValues() const { return size_t(cols.lastStart) * BPP; }
    void Horizontal(const uint8_t* row, uint16_t* out) const { FixedHorizontal<BPP>(row, cols, out); }
    void Blend2(const uint16_t* top, const uint16_t* bottom, const uint8_t* row0, const uint8_t* row1, uint32_t fy,
                uint8_t* out) const
    {
        FixedRow<BPP>(top, bottom, row0, row1, cols, width, fy, out);
    }
    // Only one row read: below is P itself.
    void Blend1(const uint16_t* top, const uint8_t* row0, uint32_t fy, uint8_t* out) const
    {
        FixedRow<BPP>(top, top, row0, row0, cols, width, fy, out);
    }
};

template <unsigned BPP>
bool Run(const BitmapBuffer& source, BitmapBuffer& result, bool parallel, progress_callback* progress)
{
    FixedMethod<BPP> m{result.Width(), result.Height(), source.Height(), {}};
    if (!m.cols.Build(source.Width(), m.width, BPP)) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    return RunBilinear(m, source, result, parallel, progress);
}

}  // namespace

bool FixedBilinear(const BitmapBuffer& source, BitmapBuffer& result, bool parallel, progress_callback* progress)
{
    return result.Format() == RGB ? Run<3>(source, result, parallel, progress)
                                  : Run<1>(source, result, parallel, progress);
}

}  // namespace bbResize
