/*
 * Decides whether a vector kernel may run from two cached feature sets: what the processor
 * reports, and that same set or an all-false one, depending on the environment switch.
 */
#include "platform/cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace bbPlatform {

namespace {

struct Features {
    bool sse2 = false;
    bool ssse3 = false;
    bool avx2 = false;
};

bool SwitchedOff()
{
    const char* value = std::getenv("BB_NO_SIMD");
    // Unset, empty and exactly "0" leave the kernels on; other text, even "00" or "false",
    // switches them off.
    return value && *value && std::strcmp(value, "0") != 0;
}

const Features& Processor()
{
    static const Features features = [] {
        Features f;
        f.sse2 = true;
        // Fills the data the two queries below read, in case this runs before the startup code
        // that normally does so.
        __builtin_cpu_init();
        f.ssse3 = __builtin_cpu_supports("ssse3");
        f.avx2 = __builtin_cpu_supports("avx2");
        return f;
    }();
    return features;
}

const Features& Read()
{
    static const Features features = SwitchedOff() ? Features{} : Processor();
    return features;
}

bool Has(const Features& f, CpuFeature feature)
{
    switch (feature) {
    case CpuFeature::Sse2: return f.sse2;
    case CpuFeature::Ssse3: return f.ssse3;
    case CpuFeature::Avx2: return f.avx2;
    }
    return false;
}

#if defined(BB_TEST_HOOKS)
// Guards no other data, so relaxed loads and stores are enough.
std::atomic<bool> g_enabled{true};
#endif

}  // namespace

bool VectorKernels(CpuFeature feature)
{
#if defined(BB_TEST_HOOKS)
    if (!g_enabled.load(std::memory_order_relaxed))
        return false;
#endif
    return Has(Read(), feature);
}

bool ProcessorHas(CpuFeature feature) { return Has(Processor(), feature); }

#if defined(BB_TEST_HOOKS)
void SetVectorKernelsForTests(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
bool VectorKernelsForTests() { return g_enabled.load(std::memory_order_relaxed); }
#endif

}  // namespace bbPlatform
