// Grey of red, green, blue: the one rule every grey view and conversion of
// a colour uses, and its row kernel. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bbGrey {

// (77 R + 150 G + 29 B + 128) / 256, truncated: 0..255 for bytes.
inline unsigned Of(unsigned r, unsigned g, unsigned b) { return (77 * r + 150 * g + 29 * b + 128) >> 8; }

// `n` pixels of red, green, blue (3 n bytes) to `n` grey bytes by Of, with
// the widest kernel the processor and platform/cpu.h allow; every kernel
// gives the same bytes. `rgb` and `grey` must not overlap.
void FromRGB(const uint8_t* rgb, size_t n, uint8_t* grey);

// The kernels one by one, for tests and benchmarks. The plain loop runs
// anywhere; the others only where VectorKernels allows their feature.
void FromRGBPlain(const uint8_t* rgb, size_t n, uint8_t* grey);
void FromRGBSsse3(const uint8_t* rgb, size_t n, uint8_t* grey);
void FromRGBAvx2(const uint8_t* rgb, size_t n, uint8_t* grey);

}  // namespace bbGrey
