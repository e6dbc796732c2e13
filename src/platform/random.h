// The clock and the random source of the pixel convertor's start noise.
//
// The draws are the C library's generator (srand, rand), so a given seed
// gives the same draws, and the same bytes, as a plain srand(seed) would.
#pragma once

namespace bbPlatform {

// The wall clock in whole seconds since the epoch, as time() gives them,
// cut to unsigned (the width srand takes).
unsigned ClockSeconds();

// The seed the next StartRandom() uses: the explicit one when set, else the
// clock's seconds at that call.
void SetRandomSeed(unsigned seed);
void ClearRandomSeed();

// Seeds the generator (with the explicit seed, else the clock's seconds).
void StartRandom();

// One draw of the generator's top 15 bits: 0 .. 32767.
int Draw15();

}  // namespace bbPlatform
