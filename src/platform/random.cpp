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

std::atomic<bool> g_hasSeed{false};
std::atomic<unsigned> g_seed{0};

}  // namespace

unsigned ClockSeconds() { return unsigned(std::time(nullptr)); }

void SetRandomSeed(unsigned seed)
{
    g_seed.store(seed);
    g_hasSeed.store(true);
}

void ClearRandomSeed() { g_hasSeed.store(false); }

void StartRandom() { std::srand(g_hasSeed.load() ? g_seed.load() : ClockSeconds()); }

int Draw15() { return std::rand() >> kRandShift; }

}  // namespace bbPlatform
