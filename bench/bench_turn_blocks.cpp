// The quarter turns' block transposes, one thread, each form against the
// plain one (whose bytes every form must give, checked after timing).
//
//   BM_TurnBlockInCache/form/bpp   one 128 x 128 block, source and result in
//                                  the caches: the kernel alone
//   BM_TurnBandFromMemory/form/bpp the 32 blocks of one result band of the
//                                  turn by 90 of a 6000 x 4000 source in
//                                  memory (as the held source or an
//                                  in-memory one gives them): 128 bytes or
//                                  pixels of each of 4000 source rows
//                                  18000 bytes apart
//
// form: 0 plain, 1 SSSE3, 2 AVX2 (skipped where the processor lacks it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "transform/turn_blocks.h"

namespace {

using bbGeometry::TurnBlock;
using bbGeometry::TurnKernel;

constexpr uint32_t kSide = 128;
constexpr uint32_t kW = 6000, kH = 4000;

std::vector<uint8_t> RandomBytes(size_t n)
{
    std::vector<uint8_t> v(n);
    std::mt19937 random(7);
    for (uint8_t& b : v)
        b = uint8_t(random());
    return v;
}

// Result band `band` of the turn by 90 of a W x H source: result row y is
// source column y, result column x source row H - 1 - x.
void TurnBand(TurnKernel kernel, unsigned bpp, const uint8_t* source, size_t stride, uint32_t band, uint8_t* out,
              size_t outStride)
{
    for (uint32_t x0 = 0; x0 < kH; x0 += kSide) {
        const uint32_t columns = std::min(kSide, kH - x0);
        const uint8_t* first = source + size_t(kH - 1 - x0) * stride + size_t(band) * kSide * bpp;
        TurnBlock(kernel, bpp, first, -ptrdiff_t(stride), true, out + size_t(x0) * bpp, outStride, kSide, columns);
    }
}

void BM_TurnBlockInCache(benchmark::State& state)
{
    const TurnKernel kernel = TurnKernel(state.range(0));
    const unsigned bpp = unsigned(state.range(1));
    if (!bbGeometry::TurnKernelRuns(kernel)) {
        state.SkipWithError("the processor lacks this form");
        return;
    }
    const size_t stride = size_t(kSide) * bpp;
    const std::vector<uint8_t> source = RandomBytes(stride * kSide);
    std::vector<uint8_t> out(stride * kSide), expected(stride * kSide);
    const uint8_t* first = source.data() + (kSide - 1) * stride;
    for (auto _ : state) {
        TurnBlock(kernel, bpp, first, -ptrdiff_t(stride), true, out.data(), stride, kSide, kSide);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    TurnBlock(TurnKernel::Plain, bpp, first, -ptrdiff_t(stride), true, expected.data(), stride, kSide, kSide);
    if (out != expected)
        state.SkipWithError("other bytes than the plain form's");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_TurnBlockInCache)->ArgNames({"form", "bpp"})->ArgsProduct({{0, 1, 2}, {1, 3}});

void BM_TurnBandFromMemory(benchmark::State& state)
{
    const TurnKernel kernel = TurnKernel(state.range(0));
    const unsigned bpp = unsigned(state.range(1));
    if (!bbGeometry::TurnKernelRuns(kernel)) {
        state.SkipWithError("the processor lacks this form");
        return;
    }
    const size_t stride = size_t(kW) * bpp, outStride = size_t(kH) * bpp;
    static std::vector<uint8_t> source;
    source = RandomBytes(stride * kH);
    std::vector<uint8_t> out(outStride * kSide), expected(outStride * kSide);
    // Bands in turn across the picture, so each reads source bytes the one
    // before did not bring into the caches.
    const uint32_t bands = kW / kSide;
    uint32_t band = 0;
    for (auto _ : state) {
        TurnBand(kernel, bpp, source.data(), stride, band, out.data(), outStride);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        band = (band + 1) % bands;
    }
    const uint32_t last = (band + bands - 1) % bands;
    TurnBand(TurnKernel::Plain, bpp, source.data(), stride, last, expected.data(), outStride);
    if (state.iterations() > 0 && out != expected)
        state.SkipWithError("other bytes than the plain form's");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_TurnBandFromMemory)->ArgNames({"form", "bpp"})->ArgsProduct({{0, 1, 2}, {1, 3}});

}  // namespace

BENCHMARK_MAIN();
