#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/platform.h"

namespace bbPlatform {

namespace {

#if defined(BB_TEST_HOOKS)
std::atomic<long> g_skip{0};
std::atomic<long> g_fail{0};
std::atomic<unsigned long> g_count{0};

// True when the test hook wants this allocation to fail.
bool HookRefuses()
{
    g_count.fetch_add(1, std::memory_order_relaxed);
    if (g_fail.load(std::memory_order_relaxed) <= 0)
        return false;
    if (g_skip.fetch_sub(1, std::memory_order_relaxed) > 0)
        return false;
    return g_fail.fetch_sub(1, std::memory_order_relaxed) > 0;
}
#else
inline bool HookRefuses() { return false; }
#endif

}  // namespace

#if defined(BB_TEST_HOOKS)
void FailAllocations(unsigned skip, unsigned count)
{
    g_skip.store(skip);
    g_fail.store(count);
}

unsigned long AllocationCount() { return g_count.load(); }
#endif

void* GlobalAlloc(unsigned /*flags*/, size_t bytes)
{
    if (HookRefuses()) {
        SetLastError(ENOMEM);
        return nullptr;
    }
    // Zero bytes still gives a unique, freeable block, as on Windows.
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (!p)
        SetLastError(ENOMEM);
    return p;
}

void* GlobalFree(void* block)
{
    std::free(block);
    return nullptr;
}

void* HeapAlloc(size_t bytes, bool zero)
{
    if (HookRefuses()) {
        SetLastError(ENOMEM);
        return nullptr;
    }
    if (bytes == 0)
        bytes = 1;
    void* p = zero ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (!p)
        SetLastError(ENOMEM);
    return p;
}

void HeapFree(void* block) { std::free(block); }

std::shared_ptr<uint8_t[]> AllocShared(size_t bytes, bool zero)
{
    auto* p = static_cast<uint8_t*>(HeapAlloc(bytes, zero));
    if (!p)
        return nullptr;
    try {
        return std::shared_ptr<uint8_t[]>(p, HeapDeleter());
    } catch (const std::bad_alloc&) {
        // The control block could not be had; the deleter has freed p.
        return nullptr;
    }
}

void FreeText(const char* text) { std::free(const_cast<char*>(text)); }

}  // namespace bbPlatform
