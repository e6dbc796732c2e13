// The host's start-noise seed of CImageConvertor (ColorMath.h). One 64-bit
// word holds "set" and the seed together, so a reader never sees a seed
// without its flag or the other way round.
#include <atomic>
#include <cstdint>

#include "bitmapbuffer/ColorMath.h"
#include "colormath/colormath_internal.h"

namespace {

constexpr uint64_t kSet = uint64_t(1) << 32;
std::atomic<uint64_t> g_seed{0};

}  // namespace

void CImageConvertor::SetStartNoiseSeed(unsigned seed)
{
    g_seed.store(kSet | seed, std::memory_order_relaxed);
}

void CImageConvertor::ClearStartNoiseSeed()
{
    g_seed.store(0, std::memory_order_relaxed);
}

namespace bbColorMath {

bool StartNoiseSeed(unsigned& seed)
{
    const uint64_t word = g_seed.load(std::memory_order_relaxed);
    seed = unsigned(word & 0xFFFFFFFFu);
    return (word & kSet) != 0;
}

}  // namespace bbColorMath
