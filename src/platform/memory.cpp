#include <emmintrin.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// Large blocks: mapped by the library, and a small cache of freed ones.
//
// Band-sized blocks (row copies of 128 rows, band bytes, LZ4 scratch) are
// allocated and freed for every band a lock, a band switch, a save or a
// read touches, often on the store's helper threads. Left to the C heap,
// they would either be mapped, faulted in page by page and unmapped again
// each time (above its mapping threshold), or, once the heap raises that
// threshold after the first such free, come from the arenas of whichever
// threads freed them, where freed bands stay resident and blocks of one
// band size cannot take those of another: a process that worked on images
// of two widths kept hundreds of MiB it no longer used. So every block of
// at least kMapMinBytes is mapped here and unmapped when freed, and the
// last few freed ones (at most kCacheBlocks, kCacheBytes in all) are kept
// and handed out again, the least recently freed going first when a new
// one needs their room.
//
// The cache must not make the process larger than its work: a request the
// cache cannot serve (no block of its size, only ones more than twice as
// large) first unmaps the smallest cached block at least as large as its
// own mapping, so a block of a size that does not come again never stays
// beside a new one that could have taken its place. (Unmapping smaller
// blocks too, to keep in use plus cached from growing at all, made a call
// with two band sizes map and fault in its blocks again for every band:
// `CreateGray` of a store image took twice as long.)
// Sanitizer builds skip both, so that use after free and overruns stay
// detectable.
//
// Every block carries a header in the 16 bytes before it, saying how it
// was made: Release must know, and a freed block's size comes with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMapLarge = false;
#else
constexpr bool kMapLarge = true;
#endif
constexpr size_t kMapMinBytes = 256 * 1024;
constexpr size_t kMapStep = 128 * 1024;
constexpr size_t kHugeBytes = 2 * 1024 * 1024;
constexpr size_t kCacheBlocks = 48;
constexpr size_t kCacheBytes = 128u * 1024 * 1024;

// The user bytes of a mapped block start this far into its mapping, so
// that they are aligned for any vector load.
constexpr size_t kMapOffset = 64;
constexpr size_t kHeaderBytes = 16;
constexpr uint64_t kHeapTag = 0x6262486561704b31ull;    // "bbHeapK1"
constexpr uint64_t kMappedTag = 0x62624d617070504bull;  // "bbMappPK"

struct Header {
    uint64_t tag;
    size_t mapped;  // the mapping's length (mapped blocks)
};
static_assert(sizeof(Header) == kHeaderBytes, "the header keeps 16-byte alignment");

Header* HeaderOf(void* block) { return reinterpret_cast<Header*>(static_cast<char*>(block) - kHeaderBytes); }

size_t Capacity(const Header* h) { return h->mapped - kMapOffset; }

struct CachedBlock {
    void* block;    // the user pointer; null for a free entry
    size_t bytes;   // its capacity
    uint64_t freed; // when it was freed, for the oldest-first eviction
};

std::mutex g_cacheMutex;
CachedBlock g_cache[kCacheBlocks];
size_t g_cacheTotal = 0;
uint64_t g_cacheClock = 0;

void Unmap(void* block)
{
    Header* h = HeaderOf(block);
    ::munmap(static_cast<char*>(block) - kMapOffset, h->mapped);
}

// A cached block of at least `bytes` (the smallest, and not wastefully
// larger), or null.
void* TakeCached(size_t bytes)
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    CachedBlock* best = nullptr;
    for (CachedBlock& c : g_cache)
        if (c.block && c.bytes >= bytes && c.bytes / 2 <= bytes && (!best || c.bytes < best->bytes))
            best = &c;
    if (!best)
        return nullptr;
    void* block = best->block;
    g_cacheTotal -= best->bytes;
    best->block = nullptr;
    return block;
}

// Before `mapped` bytes are mapped for a request the cache could not
// serve: unmaps the smallest cached block of at least that many bytes, if
// there is one (outside the lock). Smaller blocks stay: they serve requests
// of their own sizes, which a call that works with two band sizes (a
// colour source and its grey result) keeps making.
void UnmapCachedFor(size_t mapped)
{
    void* gone = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        CachedBlock* fits = nullptr;
        for (CachedBlock& c : g_cache)
            if (c.block && HeaderOf(c.block)->mapped >= mapped && (!fits || c.bytes < fits->bytes))
                fits = &c;
        if (!fits)
            return;
        gone = fits->block;
        g_cacheTotal -= fits->bytes;
        fits->block = nullptr;
    }
    Unmap(gone);
}

// Keeps a freed mapped block, letting the oldest ones go when it needs
// their room; unmaps what is not kept (outside the lock).
void CacheOrUnmap(void* block)
{
    const size_t bytes = Capacity(HeaderOf(block));
    void* gone[kCacheBlocks + 1];
    size_t goneCount = 0;
    if (bytes > kCacheBytes) {
        gone[goneCount++] = block;
    } else {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        for (;;) {
            CachedBlock* empty = nullptr;
            CachedBlock* oldest = nullptr;
            for (CachedBlock& c : g_cache) {
                if (!c.block)
                    empty = empty ? empty : &c;
                else if (!oldest || c.freed < oldest->freed)
                    oldest = &c;
            }
            if (empty && g_cacheTotal + bytes <= kCacheBytes) {
                *empty = {block, bytes, ++g_cacheClock};
                g_cacheTotal += bytes;
                break;
            }
            // Full, by count or bytes: the oldest goes (there is one,
            // since the block alone fits).
            gone[goneCount++] = oldest->block;
            g_cacheTotal -= oldest->bytes;
            oldest->block = nullptr;
        }
    }
    for (size_t i = 0; i < goneCount; ++i)
        Unmap(gone[i]);
}

// Frees `block`, or keeps it for a later allocation.
void Release(void* block)
{
    if (!block)
        return;
    Header* h = HeaderOf(block);
    if (h->tag == kMappedTag) {
        CacheOrUnmap(block);
        return;
    }
    if (h->tag != kHeapTag) {
        // Not a block of ours, or one freed twice: a bug, never a result.
        std::fputs("bitmapbuffer: a block not from GlobalAlloc or HeapAlloc was freed\n", stderr);
        std::abort();
    }
    h->tag = 0;  // a second free is caught, not taken for a block
    std::free(h);
}

void* Allocate(size_t bytes, bool zero)
{
    if (HookRefuses()) {
        SetLastError(ENOMEM);
        return nullptr;
    }
    if (bytes == 0)  // a unique, freeable block, as on Windows
        bytes = 1;
    if (kMapLarge && bytes >= kMapMinBytes) {
        if (void* p = TakeCached(bytes)) {
            if (zero)
                std::memset(p, 0, bytes);
            return p;
        }
        // Mappings come in steps of kMapStep, so that the blocks of one
        // band's bytes, its LZ4 worst case and its packed reads (a few KiB
        // apart) can take each other's place in the cache. The pages past
        // what a caller writes are never touched, so never resident.
        if (bytes > SIZE_MAX - kMapOffset - kMapStep) {
            SetLastError(ENOMEM);
            return nullptr;
        }
        const size_t mapped = (bytes + kMapOffset + kMapStep - 1) & ~(kMapStep - 1);
        UnmapCachedFor(mapped);
        void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            SetLastError(ENOMEM);
            return nullptr;
        }
        // Band-sized blocks are first touched whole, by one thread: huge
        // pages, where the system gives them, fault them in a few steps
        // instead of one fault per page. Only a hint.
        if (mapped >= kHugeBytes)
            ::madvise(m, mapped, MADV_HUGEPAGE);
        // A fresh mapping reads as zero.
        char* p = static_cast<char*>(m) + kMapOffset;
        *HeaderOf(p) = Header{kMappedTag, mapped};
        return p;
    }
    if (bytes > SIZE_MAX - kHeaderBytes) {
        SetLastError(ENOMEM);
        return nullptr;
    }
    void* h = zero ? std::calloc(bytes + kHeaderBytes, 1) : std::malloc(bytes + kHeaderBytes);
    if (!h) {
        SetLastError(ENOMEM);
        return nullptr;
    }
    static_cast<Header*>(h)->tag = kHeapTag;
    static_cast<Header*>(h)->mapped = 0;
    return static_cast<char*>(h) + kHeaderBytes;
}

}  // namespace

#if defined(BB_TEST_HOOKS)
void FailAllocations(unsigned skip, unsigned count)
{
    g_skip.store(skip);
    g_fail.store(count);
}

unsigned long AllocationCount() { return g_count.load(); }

CachedBlocksForTests CachedBlocks()
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    CachedBlocksForTests cached;
    for (const CachedBlock& c : g_cache)
        if (c.block) {
            ++cached.blocks;
            cached.bytes += HeaderOf(c.block)->mapped;
        }
    cached.mostBlocks = kCacheBlocks;
    cached.mostBytes = kCacheBytes;
    return cached;
}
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
