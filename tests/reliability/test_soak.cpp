// Soak: thousands of small transformations and hand-overs in batches,
// bounded in time. Afterwards the temporary folder must be empty, the
// resident memory must not grow from the second batch to the last (glibc
// keeps freed memory in its arenas, so growth is what is measured, not a
// return to the start) and no file descriptor may be left open.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>

#include "bitmapbuffer/bitmapbuffer.h"
#include "reliability_support.h"

namespace fs = std::filesystem;
using namespace bbRely;

namespace {

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int OpenDescriptors()
{
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd"))
        (void)e, ++n;
    return n;
}

// One batch: every transformation once on small images of both modes, and
// a Detach / Attach round trip. The count of operations.
unsigned Batch(unsigned seed)
{
    using namespace bbTransformations;
    unsigned operations = 0;
    for (bool inMemory : {true, false}) {
        Image rgb(RandomImage(23, 140, RGB, inMemory, seed));
        Image grey(RandomImage(31, 17, Gray, inMemory, seed + 1));
        BitmapBuffer* results[] = {
            CreateResized(rgb.get(), 11, 30, rtBilinear, true, nullptr, inMemory),
            CreateResized(grey.get(), 40, 9, rtNearest, false, nullptr, !inMemory),
            CreateResized(rgb.get(), 17, 17, rtBilinearCorners, true, nullptr, inMemory),
            CreateUpScale(grey.get(), 62, 34, nullptr, true, inMemory),
            CreateRotated(rgb.get(), 90, nullptr),
            CreateRotated(grey.get(), 270, nullptr),
            CreateRotated(grey.get(), 17.5, nullptr),
            CreateFlipH(rgb.get(), nullptr),
            CreateFlipV(grey.get(), nullptr),
            CreateGray(rgb.get(), nullptr),
            CreateBW(grey.get(), nullptr),
            CreatePalette(rgb.get(), nullptr),
            CreateRGB(grey.get(), nullptr),
        };
        for (BitmapBuffer* r : results) {
            EXPECT_NE(r, nullptr);
            if (r)
                bbPlatform::ReleaseImage(r);
            ++operations;
        }
        RECT rect{1, 2, 20, 130};
        if (BitmapBuffer* crop = CreateCrop(rgb.get(), rect, nullptr))
            bbPlatform::ReleaseImage(crop);
        ++operations;
        const char* name = rgb->Detach();
        EXPECT_NE(name, nullptr);
        if (name) {
            BitmapBuffer target(1, 1, 3, RGB, 72, 0, nullptr, false);
            EXPECT_TRUE(target.Attach(name));
            bbPlatform::FreeText(name);
            ++operations;
        }
    }
    return operations;
}

using Soak = bbTest::TempFolderTest;

TEST_F(Soak, ThousandsOfOperationsLeaveNoFilesMemoryOrDescriptors)
{
    const int descriptorsBefore = OpenDescriptors();
    const auto start = std::chrono::steady_clock::now();
    const auto budget = std::chrono::seconds(20);
    constexpr unsigned kBatchesPerRound = 20;
    std::vector<long> resident;  // after each round of batches
    unsigned operations = 0, rounds = 0;
    while (rounds < 40 && (rounds < 3 || std::chrono::steady_clock::now() - start < budget)) {
        for (unsigned b = 0; b < kBatchesPerRound; ++b)
            operations += Batch(rounds * 100 + b);
        resident.push_back(ResidentKiB());
        ++rounds;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(TempEntries().empty()) << ::testing::PrintToString(TempEntries());
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "file descriptors leaked";
    // Growth from the second round to the last; the first round warms the
    // arenas, the OpenMP pool and the block cache.
    const long growth = resident.back() - resident[1];
    std::cout << "[soak] " << operations << " operations in " << rounds << " rounds, " << seconds
              << " s; resident " << resident[0] << " KiB after round 1, " << resident[1] << " after round 2, "
              << resident.back() << " at the end (growth " << growth << " KiB)\n";
    // A leak of one small image per batch would be several MiB here. The
    // address sanitizer keeps freed blocks in its quarantine, so resident
    // memory says nothing there; its leak check at exit does that job.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(growth, 2048) << "resident memory grew from the second round to the last";
#endif
}

}  // namespace
