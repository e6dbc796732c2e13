// Many host threads on shared and separate images in both storage modes:
// writable and const locks, views, and transformations (whose kernels run
// on OpenMP workers) at the same time. Run under ThreadSanitizer by
// scripts/tsan.sh; in the normal build it checks that no write is lost.
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

#include "bitmapbuffer/bitmapbuffer.h"
#include "reliability_support.h"

using namespace bbRely;

namespace {

constexpr unsigned kThreads = 8;
constexpr unsigned kRowsPerThread = 40;  // each thread owns 40 rows of each shared image
constexpr unsigned kWidth = 96;

uint8_t Mark(unsigned thread, unsigned round, unsigned i) { return uint8_t(thread * 31 + round * 7 + i); }

class Stress : public bbTest::TempFolderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Stress, HostThreadsLockAndTransformSharedAndSeparateImages)
{
    const bool inMemory = GetParam();
    // Shared images: one Gray, one RGB, the RGB one across several bands.
    Image grey(RandomImage(kWidth, kThreads * kRowsPerThread, Gray, inMemory, 1));
    Image colour(RandomImage(kWidth, kThreads * kRowsPerThread, RGB, !inMemory, 2));
    ASSERT_TRUE(grey && colour);
    std::atomic<unsigned> transforms{0}, locks{0}, failures{0};
    std::vector<unsigned> lastRound(kThreads, 0);
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);

    auto worker = [&](unsigned t) {
        std::mt19937 random(t);
        Image own(RandomImage(33, 150, (t & 1) ? RGB : Gray, inMemory, 10 + t));
        unsigned round = 0;
        while (std::chrono::steady_clock::now() < stopAt) {
            ++round;
            // Its own rows of the shared images: written whole, read back at once.
            for (BitmapBuffer* image : {grey.get(), colour.get()}) {
                const unsigned y = t * kRowsPerThread;
                unsigned char* rows = image->Lock(y, kRowsPerThread);
                if (!rows) {
                    ++failures;
                    continue;
                }
                for (size_t i = 0; i < size_t(kRowsPerThread) * image->BytesPerRow(); ++i)
                    rows[i] = Mark(t, round, unsigned(i));
                image->Unlock(rows);
                const BitmapBuffer& c = *image;
                const unsigned char* back = c.Lock(y, kRowsPerThread);
                if (!back || back[5] != Mark(t, round, 5))
                    ++failures;
                c.Unlock(back);
                locks += 2;
            }
            lastRound[t] = round;
            // Views of anybody's rows.
            const unsigned y = unsigned(random() % (kThreads * kRowsPerThread - 10));
            const unsigned char* view = (round & 1) ? colour->LockGray(y, 10) : grey->LockRGB(y, 10);
            if (!view)
                ++failures;
            grey->Unlock(view);
            // Transformations of shared and own images, with parallel kernels.
            BitmapBuffer* result = nullptr;
            switch (round % 5) {
            case 0:
                result = bbTransformations::CreateResized(colour.get(), 50, 70, bbTransformations::rtBilinear, true,
                                                          nullptr, inMemory);
                break;
            case 1: result = bbTransformations::CreateRotated(grey.get(), 90, nullptr); break;
            case 2: result = bbTransformations::CreateFlipH(own.get(), nullptr); break;
            case 3: {
                RECT r{2, 3, 40, 90};
                result = bbTransformations::CreateCrop(colour.get(), r, nullptr);
                break;
            }
            default: result = bbTransformations::CreateFlipV(grey.get(), nullptr); break;
            }
            if (!result)
                ++failures;
            else
                bbPlatform::ReleaseImage(result);
            ++transforms;
        }
    };
    // One transformation on the main thread first, so the OpenMP runtime
    // knows this thread before the host threads start. libomp 14 reads the
    // main thread's record when a named critical section ends under
    // ThreadSanitizer, and crashes when the main thread never used OpenMP.
    if (BitmapBuffer* warm = bbTransformations::CreateFlipH(grey.get(), nullptr))
        bbPlatform::ReleaseImage(warm);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, t);
    for (auto& th : threads)
        th.join();

    EXPECT_EQ(failures.load(), 0u);
    // No write was lost: every thread's rows hold its last round.
    for (unsigned t = 0; t < kThreads; ++t) {
        for (BitmapBuffer* image : {grey.get(), colour.get()}) {
            const BitmapBuffer& c = *image;
            const unsigned char* rows = c.Lock(t * kRowsPerThread, kRowsPerThread);
            ASSERT_NE(rows, nullptr);
            for (size_t i = 0; i < size_t(kRowsPerThread) * image->BytesPerRow(); ++i) {
                if (rows[i] != Mark(t, lastRound[t], unsigned(i))) {
                    ADD_FAILURE() << "thread " << t << " byte " << i << " lost its last write";
                    break;
                }
            }
            c.Unlock(rows);
        }
    }
    std::cout << "[stress] " << (inMemory ? "memory" : "store") << ": " << kThreads << " host threads, "
              << locks.load() << " lock pairs, " << transforms.load() << " transformations\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, Stress, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InMemory" : "Store");
                         });

}  // namespace
