// BB_ASSERT: a check of the library's own invariants, never of what a host
// or a file hands in (those get an error key and a null or false result).
//
// A failed assertion is a bug in the library: it prints the condition and
// its place to standard error and aborts, in every build, so a broken
// invariant is never taken for a result. Keep the conditions cheap; they
// are not for inner pixel loops.
#pragma once

namespace bbDiag {
[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line) noexcept;
}  // namespace bbDiag

#define BB_ASSERT(condition)                                                        \
    do {                                                                            \
        if (__builtin_expect(!(condition), 0))                                      \
            ::bbDiag::AssertionFailed(#condition, __FILE__, __LINE__);              \
    } while (0)
