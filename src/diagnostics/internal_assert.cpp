/*
 * Prints the failed condition and its place, then flushes before aborting, because abort need not
 * flush streams.
 */
#include "diagnostics/internal_assert.h"

#include <cstdio>
#include <cstdlib>

namespace bbDiag {

void AssertionFailed(const char* condition, const char* file, int line) noexcept
{
    std::fprintf(stderr, "BitmapBuffer: internal assertion failed: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace bbDiag
