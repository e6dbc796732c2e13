#include <emmintrin.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// A small cache of large freed blocks.
//
// Band-sized blocks (row copies of 128 rows, band bytes, LZ4 scratch) are
// allocated and freed for every band a lock or a band switch touches. Above
// glibc's mmap threshold each of them would be mapped, faulted in page by
// page and unmapped again, which costs more than the copy itself. Keeping a
// few freed blocks (at most kCacheBlocks, kCacheBytes in all) and handing
// them out again turns that into one memset at most. The store's saves and
// reads behind and ahead of their callers keep up to two bands per helper
// and per reader in flight, so the cache holds that many blocks, still
// within kCacheBytes. Sanitizer builds skip the cache so that use after
// free stays detectable.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUseCache = false;
#else
constexpr bool kUseCache = true;
#endif
constexpr size_t kCacheMinBytes = 256 * 1024;
constexpr size_t kCacheBlocks = 24;
constexpr size_t kCacheBytes = 96u * 1024 * 1024;

struct CachedBlock {
    void* block;
    size_t bytes;
};

std::mutex g_cacheMutex;
CachedBlock g_cache[kCacheBlocks];
size_t g_cacheTotal = 0;

// A cached block of at least `bytes` (and not wastefully larger), or null.
void* TakeCached(size_t bytes)
{
    if (!kUseCache || bytes < kCacheMinBytes)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    for (CachedBlock& c : g_cache) {
        if (c.block && c.bytes >= bytes && c.bytes <= bytes * 2) {
            void* block = c.block;
            g_cacheTotal -= c.bytes;
            c.block = nullptr;
            return block;
        }
    }
    return nullptr;
}

// Frees `block`, or keeps it for a later allocation.
void Release(void* block)
{
    if (!block)
        return;
    if (kUseCache) {
        const size_t bytes = malloc_usable_size(block);
        if (bytes >= kCacheMinBytes) {
            std::lock_guard<std::mutex> lock(g_cacheMutex);
            if (g_cacheTotal + bytes <= kCacheBytes) {
                for (CachedBlock& c : g_cache) {
                    if (!c.block) {
                        c = {block, bytes};
                        g_cacheTotal += bytes;
                        return;
                    }
                }
            }
        }
    }
    std::free(block);
}

void* Allocate(size_t bytes, bool zero)
{
    if (HookRefuses()) {
        SetLastError(ENOMEM);
        return nullptr;
    }
    if (bytes == 0)  // a unique, freeable block, as on Windows
        bytes = 1;
    void* p = TakeCached(bytes);
    if (p) {
        if (zero)
            std::memset(p, 0, bytes);
        return p;
    }
    p = zero ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (!p)
        SetLastError(ENOMEM);
    return p;
}

}  // namespace

#if defined(BB_TEST_HOOKS)
void FailAllocations(unsigned skip, unsigned count)
{
    g_skip.store(skip);
    g_fail.store(count);
}

unsigned long AllocationCount() { return g_count.load(); }
#endif

// Blocks are always zero-filled, whatever the flags.
void* GlobalAlloc(unsigned /*flags*/, size_t bytes) { return Allocate(bytes, true); }

void* GlobalFree(void* block)
{
    Release(block);
    return nullptr;
}

void* AllocBlock(size_t bytes, bool zero) { return Allocate(bytes, zero); }

void* HeapAlloc(size_t bytes, bool zero) { return Allocate(bytes, zero); }

void HeapFree(void* block) { Release(block); }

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

void FreeText(const char* text) { std::free(const_cast<char*>(text)); }  // malloc'd, never cached

void StreamCopy(void* dst, const void* src, size_t bytes)
{
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
    if (head > bytes)
        head = bytes;
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 64; bytes -= 64, d += 64, s += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    for (; bytes >= 16; bytes -= 16, d += 16, s += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    std::memcpy(d, s, bytes);
    // Streaming stores are weakly ordered: make them visible before the
    // caller releases its lock.
    _mm_sfence();
}

void PrefetchForReading(const void* p, size_t bytes)
{
    const char* c = static_cast<const char*>(p);
    for (size_t i = 0; i < bytes; i += 64)
        _mm_prefetch(c + i, _MM_HINT_T0);
}

}  // namespace bbPlatform
