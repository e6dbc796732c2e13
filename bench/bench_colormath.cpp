// The palette engine: the table build against a plain unpruned search, and
// the convertor's throughput on 6000 x 4000 rows already in memory. One
// thread throughout (the engine has no parallel code).
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "bitmapbuffer/ColorMath.h"
#include "colormath/colormath_internal.h"
#include "colormath/reference.h"
#include "picture.h"
#include "transform/convert_internal.h"

namespace {

std::vector<RGBQUAD> FixedQuads()
{
    std::vector<RGBQUAD> q(256);
    kro_palette unused;
    bbConvert::FixedPalette(q.data(), unused);
    return q;
}

// The reference: every cell searched over all 256 entries, no pruning.
void PlainTable(const RGBQUAD* palette, uint8_t* table)
{
    for (unsigned b = 0; b < 32; ++b)
        for (unsigned g = 0; g < 64; ++g)
            for (unsigned r = 0; r < 32; ++r) {
                const int cr = int(8 * r + 7), cg = int(4 * g + 3), cb = int(8 * b + 7);
                uint32_t best = 0x7FFFFFFF;
                unsigned answer = 0;
                for (unsigned i = 0; i < 256; ++i) {
                    const int dr = cr - palette[i].rgbRed, dg = cg - palette[i].rgbGreen, db = cb - palette[i].rgbBlue;
                    const uint32_t d = uint32_t(dr * dr + dg * dg + db * db);
                    if (d < best) {
                        best = d;
                        answer = i;
                    }
                }
                table[b * 2048 + g * 32 + r] = uint8_t(answer);
            }
}

const std::vector<uint8_t>& ExpectedTable()
{
    static const std::vector<uint8_t> table = [] {
        std::vector<RGBQUAD> q = FixedQuads();
        return bbRef::Table(q.data());
    }();
    return table;
}

void BM_SetPaletteFixed(benchmark::State& state)
{
    std::vector<RGBQUAD> palette = FixedQuads();
    CColorMath math;
    for (auto _ : state) {
        math.SetPalette(palette.data());
        benchmark::ClobberMemory();
    }
    if (std::memcmp(CColorMathInternals::Table(math), ExpectedTable().data(), 65536) != 0)
        state.SkipWithError("table differs from the plain search");
}
BENCHMARK(BM_SetPaletteFixed)->Unit(benchmark::kMillisecond);

void BM_PlainUnprunedTable(benchmark::State& state)
{
    std::vector<RGBQUAD> palette = FixedQuads();
    std::vector<uint8_t> table(65536);
    for (auto _ : state) {
        PlainTable(palette.data(), table.data());
        benchmark::ClobberMemory();
    }
    if (table != ExpectedTable())
        state.SkipWithError("plain table differs");
}
BENCHMARK(BM_PlainUnprunedTable)->Unit(benchmark::kMillisecond);

constexpr unsigned kWidth = 6000, kHeight = 4000;

const std::vector<uint8_t>& BenchPicture()
{
    static const std::vector<uint8_t> p = bbBench::Picture(kWidth, kHeight);
    return p;
}

void BM_Convert6000x4000(benchmark::State& state)
{
    std::vector<RGBQUAD> palette = FixedQuads();
    const std::vector<uint8_t>& picture = BenchPicture();
    std::vector<uint8_t> out(size_t(kWidth) * kHeight);
    CImageConvertor convertor;
    convertor.Create(palette.data(), kWidth);
    // Every iteration starts from the same errors, so the output can be checked.
    std::vector<int32_t> start(CImageConvertorInternals::ErrorBlock(convertor),
                               CImageConvertorInternals::ErrorBlock(convertor) + 3 * kWidth + 6);
    unsigned long long searches = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(CImageConvertorInternals::ErrorBlock(convertor), start.data(), start.size() * sizeof(int32_t));
        convertor.Create(palette.data(), kWidth);   // same width: keeps the rows, restarts the row count
        std::memcpy(CImageConvertorInternals::ErrorBlock(convertor), start.data(), start.size() * sizeof(int32_t));
        ResetConvertFullSearchCount();
        state.ResumeTiming();
        // In bands of 100 rows, as the palette conversion feeds it.
        for (unsigned y = 0; y < kHeight; y += 100)
            convertor.Convert(100, const_cast<uint8_t*>(picture.data()) + size_t(y) * kWidth * 3,
                              out.data() + size_t(y) * kWidth);
        benchmark::ClobberMemory();
        searches = ConvertFullSearchCount();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
    state.counters["threads"] = 1;
    // Check against the plain reference from the same start errors.
    bbRef::Convertor ref(palette.data(), kWidth);
    for (int ch = 0; ch < 3; ++ch)
        for (long k = -1; k <= long(kWidth); ++k)
            ref.E(ch, k) = start[size_t(ch) * (kWidth + 2) + size_t(k + 1)];
    std::vector<uint8_t> want(out.size());
    ref.Rows(kHeight, picture.data(), want.data(), true);
    // Colours the diffused error pushed out of the cube, and those of them
    // that took a search of the whole palette.
    state.counters["outside_share"] = double(ref.outside) / (double(kWidth) * kHeight);
    state.counters["full_search_share"] = double(searches) / (double(kWidth) * kHeight);
    if (want != out)
        state.SkipWithError("convert output differs from the plain reference");
}
BENCHMARK(BM_Convert6000x4000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
