// Shared pieces of the resampler's method families.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmapbuffer/ImageResample.h"
#include "platform/cpu.h"

namespace bbResample {

constexpr unsigned long kRefused = static_cast<unsigned long>(-1);

inline void SetSize(IMAGEtagSIZE* size, uint64_t width, uint64_t height)
{
    if (size) {
        size->width = static_cast<uint32_t>(width);
        size->height = static_cast<uint32_t>(height);
    }
}

// a * b (* c) without overflow of the byte counts; false when it would.
inline bool Product(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Test builds only: false makes the methods take their plain loops (the
// processor-feature module's switch), so the plain loops that are the
// vectors' reference run over the same cases.
#if defined(BB_TEST_HOOKS)
void SetVectorsForTests(bool allowed);
#endif
// Whether the SSE2 loops may run instead of their plain twins.
inline bool VectorsAllowed() { return bbPlatform::VectorKernels(bbPlatform::CpuFeature::Sse2); }

// ---- bit rows: bit 0 is the most significant bit of byte 0 ----
inline bool GetBit(const uint8_t* p, uint64_t bit) { return (p[bit >> 3] >> (7 - (bit & 7))) & 1; }
inline void SetBit(uint8_t* p, uint64_t bit, bool on)
{
    uint8_t mask = static_cast<uint8_t>(0x80u >> (bit & 7));
    if (on)
        p[bit >> 3] |= mask;
    else
        p[bit >> 3] &= static_cast<uint8_t>(~mask);
}
// Copies `count` bits from src (starting at bit `from`) to dst (at bit `to`).
void CopyBits(uint8_t* dst, uint64_t to, const uint8_t* src, uint64_t from, uint64_t count);

}  // namespace bbResample
