// Which vector kernels may run: the processor's features, read once, and
// the user's switch that rules them all out.
//
// Every kernel chosen at run time by a processor feature (AVX2, SSSE3), and
// every x86-64 baseline (SSE2) loop that has a plain twin, asks here and
// nowhere else, so one switch reaches all of them, in the installed library
// too. The plain loops give the same bytes as the vector ones, so the switch
// changes speed only. (A few SSE2 loops have no plain twin, the palette
// search's and the up-scaling filter's: they always run.)
#pragma once

namespace bbPlatform {

// Sse2 is the x86-64 baseline: every processor has it.
enum class CpuFeature { Sse2, Ssse3, Avx2 };

// True when kernels that need `feature` may run: the processor has it and
// the environment variable BB_NO_SIMD is unset, empty or "0". Both are read
// once, at the first call, so a kernel's choice does not change while a
// process runs (test builds: unless a test switches the kernels off below).
bool VectorKernels(CpuFeature feature);

// True when the processor has `feature`, whatever BB_NO_SIMD says: for
// tests that run each form of a kernel by name and compare them.
bool ProcessorHas(CpuFeature feature);

#if defined(BB_TEST_HOOKS)
// Test builds only: false makes every kernel take its plain loops, so both
// forms can be compared with a reference in one process; true gives the
// choice back to the processor and BB_NO_SIMD.
void SetVectorKernelsForTests(bool enabled);
bool VectorKernelsForTests();
#endif

}  // namespace bbPlatform
