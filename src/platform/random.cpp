#include "platform/random.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace bbPlatform {

namespace {

// Bits in RAND_MAX: glibc's rand() gives 31 bits, and the draws are its top
// 15, so a 15-bit generator would give them whole.
constexpr int RandBits()
{
    int bits = 0;
    for (unsigned long long m = RAND_MAX; m; m >>= 1)
        ++bits;
    return bits;
}
constexpr int kRandShift = RandBits() > 15 ? RandBits() - 15 : 0;

// One word holds "set" (bit 32) and the seed together, so a reader never
// sees a seed without its flag or the other way round.
constexpr unsigned long long kSeedSet = 1ull << 32;
std::atomic<unsigned long long> g_seed{0};

}  // namespace

unsigned ClockSeconds() { return unsigned(std::time(nullptr)); }

void SetRandomSeed(unsigned seed) { g_seed.store(kSeedSet | seed, std::memory_order_relaxed); }

void ClearRandomSeed() { g_seed.store(0, std::memory_order_relaxed); }

void StartRandom()
{
    const unsigned long long word = g_seed.load(std::memory_order_relaxed);
    std::srand((word & kSeedSet) ? unsigned(word) : ClockSeconds());
}

int Draw15() { return std::rand() >> kRandShift; }

}  // namespace bbPlatform
