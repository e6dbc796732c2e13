// The streaming up-scaling engine: the mapping of output onto source
// pixels, the plain row interpolator, the window loop and the feed.
//
// Data flow of one feed: source pixels are copied into a ring of four
// source rows (slot = row & 3); every time a row completes, each source
// window that can now be formed computes the output rows mapped onto it;
// without the filter those rows go straight to the output buffer, with it
// they enter a ring of 2 ay + 1 rows, and row k is filtered in place and
// emitted once rows up to k + ay exist (or the last row does), by the
// contrast filter (upscale_filter.cpp).
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "transform/upscale_internal.h"

namespace bbUpscale {

namespace {

template <int B>
void Plain(uint32_t W, uint32_t H2, const uint32_t* mul, const uint32_t* start, const uint8_t* P,
           const uint8_t* Q, int32_t ry, int32_t* v, uint8_t* out)
{
    const uint32_t fy = Fraction32(ry, H2);
    for (size_t i = 0; i < size_t(W) * B; ++i)
        v[i] = LerpBy32(P[i], Q[i], fy);
    // Both lerps stay between their two ends, so no clamp is needed. Per
    // interval the ends, and the sign and size of their difference, are
    // fixed; only the fraction changes with x.
    for (uint32_t c = 0; c + 1 < W; ++c) {
        const uint32_t x0 = start[c], x1 = start[c + 1];
        int p[B], sign[B];
        uint64_t magnitude[B];
        for (int ch = 0; ch < B; ++ch) {
            p[ch] = v[size_t(c) * B + ch];
            const int diff = v[size_t(c + 1) * B + ch] - p[ch];
            sign[ch] = diff >> 31;
            magnitude[ch] = uint32_t((diff ^ sign[ch]) - sign[ch]);
        }
        for (uint32_t x = x0; x < x1; ++x) {
            const uint64_t f = mul[x];
            for (int ch = 0; ch < B; ++ch) {
                const int step = int((magnitude[ch] * f) >> 32);
                out[size_t(x) * B + ch] = uint8_t(p[ch] + ((step ^ sign[ch]) - sign[ch]));
            }
        }
    }
}

}  // namespace

int LerpShift(uint32_t d)
{
    int s = 0;
    while ((uint64_t(1) << s) <= uint64_t(255) * d)
        ++s;
    return s;
}

uint32_t LerpFactor(int64_t n, uint32_t d)
{
    return uint32_t(((uint64_t(n) << LerpShift(d)) + d - 1) / d);
}

void FilterRadii(uint32_t W, uint32_t H, uint32_t W2, uint32_t H2, int* ax, int* ay)
{
    *ax = 0;
    *ay = 0;
    if (W < 2 || H < 2 || !(W2 > W || H2 > H))
        return;
    auto radius = [](uint32_t target, uint32_t source) {
        const uint64_t r = uint64_t(target) / (source - 1) + 1;
        return int(std::min<uint64_t>(std::max<uint64_t>(r, 2), 100));
    };
    *ax = radius(W2, W);
    *ay = radius(H2, H);
}

void MapColumns(uint32_t W, uint32_t W2, uint32_t H2, ColumnMap* map)
{
    for (uint32_t x = 0; x < W2; ++x) {
        const int64_t X = int64_t(x) * (W - 1);
        const int64_t sx = X / (W2 - 1);
        const int64_t c = std::min<int64_t>(sx, W - 2);
        const int64_t r = X - c * (W2 - 1);
        map[x].c = int32_t(c);
        map[x].r = int32_t(r);
        map[x].rH = r * H2;
        map[x].qR = int32_t(r * H2 / W2);
        map[x].qWr = int32_t((int64_t(W2) - r) * H2 / W2);
        map[x].mul = Fraction32(r, W2);
        map[x].E = int32_t(r * 128 / W2);
    }
}

void MapRow(uint32_t H, uint32_t H2, uint32_t y, int32_t* sy, int32_t* ry)
{
    const int64_t Y = int64_t(y) * (H - 1);
    const int64_t s = Y / (H2 - 1);
    *sy = int32_t(s);
    *ry = int32_t(Y - s * (H2 - 1));
}

void MapIntervals(uint32_t W, uint32_t W2, const ColumnMap* map, uint32_t* start)
{
    uint32_t x = 0;
    for (uint32_t c = 0; c <= W; ++c) {
        while (x < W2 && uint32_t(map[x].c) < c)
            ++x;
        start[c] = x;
    }
}

void PlainRow(int B, uint32_t W, uint32_t W2, uint32_t H2, const uint32_t* mul, const uint32_t* start,
              const uint8_t* P, const uint8_t* Q, int32_t ry, int32_t* scratch, uint8_t* out)
{
    (void)W2;
    if (B == 3)
        Plain<3>(W, H2, mul, start, P, Q, ry, scratch, out);
    else
        Plain<1>(W, H2, mul, start, P, Q, ry, scratch, out);
}

namespace {

// ---- the plain rows, 16 output bytes at a time (AVX2) ----
//
// Output byte j (pixel x = j / B, channel j % B) is lerp(V[s], V[s + B],
// r(x), W2) with s = B c(x) + j % B and V the vertical lerps of the row as
// bytes. For a block of 16 output bytes whose sources lie within 16 bytes
// of one base, both ends are gathered with one byte shuffle each; the
// lerp is done in 32-bit lanes with the fraction r / W2 as
// ceil(r 2^24 / W2), exact while 2^24 > 255 W2 (W2 up to 65792), so the
// bytes are those of the scalar form. Blocks that do not fit (a reduction
// in width, the row's end) take the scalar form.
constexpr uint32_t kMaxFastWidth = 65792;

__attribute__((target("avx2"))) void PlainRowAvx2(const UpScaleEngine& e, const uint8_t* P, const uint8_t* Q,
                                                  int32_t ry, uint8_t* out)
{
    const int B = e.B;
    uint8_t* V = e.fastV.get();
    const uint32_t fy = Fraction32(ry, e.H2);
    size_t i = 0;
    if (e.H2 <= kMaxFastWidth) {
        // The vertical lerps eight bytes at a time, with the row fraction
        // as ceil(ry 2^24 / H2) (exact for the same reason as the columns').
        const __m256i f24 = _mm256_set1_epi32(int32_t(((uint64_t(ry) << 24) + e.H2 - 1) / e.H2));
        for (; i + 8 <= e.inRow; i += 8) {
            const __m256i p = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(P + i)));
            const __m256i q = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Q + i)));
            const __m256i d = _mm256_sub_epi32(q, p);
            const __m256i sign = _mm256_srai_epi32(d, 31);
            const __m256i step = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_abs_epi32(d), f24), 24);
            const __m256i v = _mm256_add_epi32(p, _mm256_sub_epi32(_mm256_xor_si256(step, sign), sign));
            const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(V + i), _mm_packus_epi16(words, words));
        }
    }
    for (; i < e.inRow; ++i)
        V[i] = uint8_t(LerpBy32(P[i], Q[i], fy));
    const uint8_t* idx = e.fastIdx.get();
    const uint32_t* mul = reinterpret_cast<const uint32_t*>(e.fastMul.get());
    const uint32_t* base = reinterpret_cast<const uint32_t*>(e.fastBase.get());
    const ColumnMap* map = e.Map();
    const uint32_t* mul32 = e.Muls();
    const size_t n = e.outRow;
    for (size_t j0 = 0, k = 0; j0 < n; j0 += 16, ++k) {
        if (base[k] == kNoBlock) {
            for (size_t j = j0; j < std::min(n, j0 + 16); ++j) {
                const size_t x = j / size_t(B), s = size_t(map[x].c) * B + (j - x * B);
                out[j] = uint8_t(LerpBy32(V[s], V[s + B], mul32[x]));
            }
            continue;
        }
        const __m128i ix = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + j0));
        const __m128i pv = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(V + base[k])), ix);
        const __m128i qv = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(V + base[k] + B)), ix);
        __m256i r[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i p = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(pv, 8) : pv);
            const __m256i q = _mm256_cvtepu8_epi32(h ? _mm_srli_si128(qv, 8) : qv);
            const __m256i d = _mm256_sub_epi32(q, p);
            const __m256i sign = _mm256_srai_epi32(d, 31);
            const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mul + j0 + 8 * h));
            const __m256i step = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_abs_epi32(d), f), 24);
            r[h] = _mm256_add_epi32(p, _mm256_sub_epi32(_mm256_xor_si256(step, sign), sign));
        }
        const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(r[0], r[1]), 0xD8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j0), bytes);
    }
}

// Fills the fractions and the block table of PlainRowAvx2.
void PrepareFastPlain(UpScaleEngine& e)
{
    const int B = e.B;
    const size_t n = e.outRow, blocks = (n + 15) / 16;
    uint8_t* idx = e.fastIdx.get();
    auto* mul = reinterpret_cast<uint32_t*>(e.fastMul.get());
    auto* base = reinterpret_cast<uint32_t*>(e.fastBase.get());
    const ColumnMap* map = e.Map();
    for (size_t j = 0; j < n; ++j) {
        const size_t x = j / size_t(B);
        mul[j] = uint32_t(((uint64_t(map[x].r) << 24) + e.W2 - 1) / e.W2);
    }
    for (size_t k = 0; k < blocks; ++k) {
        const size_t j0 = 16 * k;
        base[k] = kNoBlock;
        if (j0 + 16 > n)
            continue;
        const size_t first = size_t(map[j0 / B].c) * B;
        bool fits = true;
        for (size_t j = j0; j < j0 + 16 && fits; ++j) {
            const size_t x = j / size_t(B), s = size_t(map[x].c) * B + (j - x * B);
            fits = s >= first && s - first + B <= 15;
            idx[j] = uint8_t(fits ? s - first : 0);
        }
        if (fits)
            base[k] = uint32_t(first);
    }
}

// Forms every source window that the rows received so far allow and
// computes the output rows mapped onto it.
void ProcessWindows(UpScaleEngine& e)
{
    const bool filter = e.ringRows > 0;
    const EdgeWindow window{e.classes.get(), e.work1.get(), e.work2.get(), &e.tables};
    auto* scratch = reinterpret_cast<int32_t*>(e.scratch.get());
    while (e.lastWindow + 1 <= int64_t(e.H) - 1) {
        const int64_t k = e.lastWindow + 1;
        const int64_t last = std::min<int64_t>(k + (e.edge ? 2 : 1), int64_t(e.H) - 1);
        if (last >= int64_t(e.rowsIn))
            break;
        int32_t sy = 0, ry = 0;
        bool prepared = false;
        // Decided once per window: its rows need what its preparation made.
        const bool fastEdge = e.fastEdge && UseAvx2();
        while (e.nextOut < e.H2) {
            MapRow(e.H, e.H2, e.nextOut, &sy, &ry);
            if (sy > k)
                break;
            const uint32_t y = e.nextOut;
            uint8_t* dst = filter ? e.RingRow(y) : e.NextOut();
            if (e.edge) {
                if (!prepared) {
                    if (fastEdge)
                        PrepareEdgeWindowAvx2(e.B, e.W, e.W2, e.Map(), e.Source(sy - 1), e.Source(sy),
                                              e.Source(sy + 1), e.Source(sy + 2), const_cast<EdgeWindow*>(&window),
                                              e.edgeFast);
                    else
                        PrepareEdgeWindow(e.B, e.W, e.W2, e.Map(), e.Source(sy - 1), e.Source(sy),
                                          e.Source(sy + 1), e.Source(sy + 2), const_cast<EdgeWindow*>(&window));
                    prepared = true;
                }
                if (fastEdge)
                    EdgeRowAvx2(e.B, e.W, e.W2, e.H2, e.Map(), e.Source(sy - 1), e.Source(sy), e.Source(sy + 1),
                                e.Source(sy + 2), window, e.edgeFast, ry, dst);
                else
                    EdgeRow(e.B, e.W, e.W2, e.H2, e.Map(), e.Source(sy - 1), e.Source(sy), e.Source(sy + 1),
                            e.Source(sy + 2), window, ry, scratch, dst);
            } else if (e.fastPlain && UseAvx2()) {
                PlainRowAvx2(e, e.Source(sy), e.Source(sy + 1), ry, dst);
            } else {
                PlainRow(e.B, e.W, e.W2, e.H2, e.Muls(), e.Intervals(), e.Source(sy), e.Source(sy + 1), ry, scratch,
                         dst);
            }
            ++e.nextOut;
            if (!filter) {
                ++e.outRows;
                continue;
            }
            if (y >= uint32_t(e.ay))
                FilterAndEmit(e, y - uint32_t(e.ay));
            if (y == e.H2 - 1) {
                for (uint32_t r = e.nextFiltered; r < e.H2; ++r)
                    FilterAndEmit(e, r);
            }
        }
        e.lastWindow = k;
    }
}

}  // namespace

int CreateUpScaleEngine(int bitsPerPixel, uint32_t W, uint32_t H, uint32_t W2, uint32_t H2, bool edgeDirected,
                        long long maxFeed, UpScaleEngine** engine)
{
    if (!engine)
        return -2;
    *engine = nullptr;
    if ((bitsPerPixel != 8 && bitsPerPixel != 24) || maxFeed < 1)
        return -2;
    // The mapping divides by W - 1, H - 1, W2 - 1 and H2 - 1.
    for (uint32_t side : {W, H, W2, H2}) {
        if (side < 2 || side > kMaxSide)
            return -2;
    }
    void* block = bbPlatform::HeapAlloc(sizeof(UpScaleEngine), true);
    if (!block)
        return -1;
    auto* e = new (block) UpScaleEngine();
    e->B = bitsPerPixel / 8;
    e->W = W, e->H = H, e->W2 = W2, e->H2 = H2;
    e->edge = edgeDirected;
    e->maxFeed = maxFeed;
    e->inRow = size_t(W) * e->B;
    e->outRow = size_t(W2) * e->B;

    // A radius beyond the image gives the same windows as one that just
    // reaches its far side (the window is clamped to the image either way),
    // so the radii are cut to W2 - 1 and H2 - 1: the ring then never holds
    // more than twice the target's rows, and small targets need no special
    // case.
    FilterRadii(W, H, W2, H2, &e->ax, &e->ay);
    e->ax = int(std::min<int64_t>(e->ax, int64_t(W2) - 1));
    e->ay = int(std::min<int64_t>(e->ay, int64_t(H2) - 1));
    const bool filter = e->ax > 0 && e->ay > 0;
    if (!filter)
        e->ax = e->ay = 0;

    // Output rows one feed can complete: a feed completes at most
    // ceil(maxFeed / W) source rows, each forms at most one window (the
    // last row up to three), a window carries at most (H2 - 1) / (H - 1) + 1
    // output rows, and the filter may still hold ay earlier rows. The
    // customary size max(N / W, 2) (H2 / H + 1) + ay is kept where larger.
    const uint64_t feedRows = (uint64_t(maxFeed) + W - 1) / W;
    const uint64_t perWindow = uint64_t(H2 - 1) / (H - 1) + 1;
    uint64_t cap = (feedRows + 2) * perWindow + uint64_t(e->ay);
    const uint64_t customary = std::max<uint64_t>(uint64_t(maxFeed) / W, 2) * (H2 / H + 1) + uint64_t(e->ay);
    cap = std::min<uint64_t>(std::max(cap, customary), H2);
    e->outCap = size_t(cap);

    bool ok = true;
    auto alloc = [&ok](bbPlatform::HeapBytes& into, size_t bytes) {
        if (!ok)
            return;
        into = bbPlatform::AllocBytes(bytes ? bytes : 1);
        ok = into != nullptr;
    };
    // The AVX2 rows load up to 32 bytes past a row's end; the last slot
    // gets that much room (the others run on into the next slot).
    alloc(e->store, 4 * e->inRow + 32);
    alloc(e->mapBytes, size_t(W2) * sizeof(ColumnMap));
    alloc(e->intervalBytes, (size_t(W) + 1) * sizeof(uint32_t));
    alloc(e->mulBytes, size_t(W2) * sizeof(uint32_t));
    const bool fastPlain = !edgeDirected && W2 <= kMaxFastWidth && UseAvx2();
    const bool fastEdge = edgeDirected && W2 <= kMaxFastEdgeSide && H2 <= kMaxFastEdgeSide && UseAvx2();
    if (fastPlain || fastEdge) {
        alloc(e->fastIdx, e->outRow);
        alloc(e->fastMul, e->outRow * sizeof(uint32_t));
        alloc(e->fastBase, (e->outRow + 15) / 16 * sizeof(uint32_t));
    }
    if (fastPlain) {
        alloc(e->fastV, e->inRow + 32);
        if (ok)
            std::memset(e->fastV.get(), 0, e->inRow + 32);  // the shuffles load past the row's end
    }
    if (fastEdge) {
        alloc(e->edgeR, e->outRow * sizeof(uint16_t));
        alloc(e->edgeQR, e->outRow * sizeof(uint16_t));
        alloc(e->edgeQWr, e->outRow * sizeof(uint16_t));
        alloc(e->edgeE, e->outRow);
        if (e->B == 3)
            alloc(e->middle, 4 * size_t(W));
        alloc(e->classBytes, e->inRow + 32);
        alloc(e->svBytes, e->inRow + 32);
        if (ok) {
            std::memset(e->classBytes.get(), 0, e->inRow + 32);
            std::memset(e->svBytes.get(), 0, e->inRow + 32);
        }
    }
    alloc(e->scratch, e->inRow * sizeof(int32_t));
    if (edgeDirected) {
        alloc(e->classes, W);
        alloc(e->work1, e->outRow);
        alloc(e->work2, e->outRow);
        // The AVX2 rows read the class-0 splines of every column and keep
        // them only where the class is 0; the others must still be defined.
        if (ok) {
            std::memset(e->work1.get(), 0, e->outRow);
            std::memset(e->work2.get(), 0, e->outRow);
        }
    }
    if (filter) {
        e->ringRows = uint32_t(2 * e->ay + 1);
        alloc(e->ring, size_t(e->ringRows) * e->outRow);
        alloc(e->colMin, e->outRow);
        alloc(e->colMax, e->outRow);
        alloc(e->winMin, e->outRow);
        alloc(e->winMax, e->outRow);
        if (e->B == 3)
            alloc(e->flags, e->outRow);
    }
    alloc(e->out, e->outCap * e->outRow);
    if (!ok) {
        FreeUpScaleEngine(e);
        return -1;
    }
    std::memset(e->store.get() + 4 * e->inRow, 0, 32);
    MapColumns(W, W2, H2, reinterpret_cast<ColumnMap*>(e->mapBytes.get()));
    MapIntervals(W, W2, e->Map(), reinterpret_cast<uint32_t*>(e->intervalBytes.get()));
    for (uint32_t x = 0; x < W2; ++x)
        reinterpret_cast<uint32_t*>(e->mulBytes.get())[x] = e->Map()[x].mul;
    if (fastPlain || fastEdge)
        PrepareFastPlain(*e);
    e->fastPlain = fastPlain;
    if (fastEdge) {
        auto* r = reinterpret_cast<uint16_t*>(e->edgeR.get());
        auto* qR = reinterpret_cast<uint16_t*>(e->edgeQR.get());
        auto* qWr = reinterpret_cast<uint16_t*>(e->edgeQWr.get());
        uint8_t* E = e->edgeE.get();
        for (size_t j = 0; j < e->outRow; ++j) {
            const ColumnMap& m = e->Map()[j / size_t(e->B)];
            r[j] = uint16_t(m.r);
            qR[j] = uint16_t(m.qR);
            qWr[j] = uint16_t(m.qWr);
            E[j] = uint8_t(m.E);
        }
        e->edgeFast = EdgeFastTables{e->fastIdx.get(), reinterpret_cast<const uint32_t*>(e->fastBase.get()),
                                     reinterpret_cast<const uint32_t*>(e->fastMul.get()), r, qR, qWr,
                                     e->classBytes.get(), e->svBytes.get(), E, e->middle.get()};
        e->fastEdge = true;
    }
    if (edgeDirected) {
        if (!MakeEdgeTables(W2, H2, &e->tables)) {
            FreeUpScaleEngine(e);
            return -1;
        }
        e->tables.intervalStart = e->Intervals();
    }
    if (edgeDirected) {
        // Columns 0, 1, W - 2 and W - 1 start as class 1.
        std::memset(e->classes.get(), 1, std::min<uint32_t>(W, 2));
        std::memset(e->classes.get() + W - 2, 1, 2);
    }
    PrepareFilterTables();
    *engine = e;
    return 0;
}

long long FeedUpScaleEngine(UpScaleEngine* e, const uint8_t* pixels, long long count, const uint8_t** out)
{
    if (!e || !pixels || !out || count <= 0 || count > e->maxFeed)
        return -2;
    const unsigned long long received = (unsigned long long)e->rowsIn * e->W + e->partial / size_t(e->B);
    if ((unsigned long long)count > (unsigned long long)e->W * e->H - received)
        return -2;
    e->emitted += e->outRows;
    e->outRows = 0;
    size_t bytes = size_t(count) * size_t(e->B);
    while (bytes > 0) {
        uint8_t* slot = e->store.get() + size_t(e->rowsIn & 3) * e->inRow;
        const size_t take = std::min(e->inRow - e->partial, bytes);
        std::memcpy(slot + e->partial, pixels, take);
        pixels += take;
        bytes -= take;
        e->partial += take;
        if (e->partial == e->inRow) {
            e->partial = 0;
            ++e->rowsIn;
            ProcessWindows(*e);
        }
    }
    *out = e->target ? e->target + e->emitted * e->outRow : e->out.get();
    return (long long)e->outRows * e->W2;
}

void SetUpScaleEngineOutput(UpScaleEngine* engine, uint8_t* target)
{
    if (engine)
        engine->target = target;
}

void FreeUpScaleEngine(UpScaleEngine* engine)
{
    if (!engine)
        return;
    FreeEdgeTables(&engine->tables);
    engine->~UpScaleEngine();
    bbPlatform::HeapFree(engine);
}

#if defined(BB_TEST_HOOKS)
void ForceSse2ForTests(bool force) { bbPlatform::SetVectorKernelsForTests(!force); }

void EngineFilterShape(const UpScaleEngine* engine, int* ax, int* ay, int* ringRows)
{
    *ax = engine->ax;
    *ay = engine->ay;
    *ringRows = int(engine->ringRows);
}
#endif

}  // namespace bbUpscale
