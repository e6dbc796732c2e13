// Helpers shared by the reliability tests: images with known content,
// child processes, and the allocation-failure loop.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmapbuffer/bitmapbuffer.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "testsupport.h"

namespace bbRely {

// An image that is released with ReleaseImage when it goes out of scope.
struct Released {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};
using Image = std::unique_ptr<BitmapBuffer, Released>;

inline unsigned RowBytes(ImageFormat f, unsigned width)
{
    const unsigned bits = BitsPerPixel(f);
    return bits == 1 ? (width + 7) / 8 : width * (bits / 8);
}

// A new image (constructed in place, released with ReleaseImage) whose
// every row is filled from a seeded random stream, so each row differs.
inline BitmapBuffer* RandomImage(unsigned w, unsigned h, ImageFormat f, bool inMemory, uint32_t seed)
{
    BitmapBuffer* image = bbImage::NewImage(w, h, RowBytes(f, w), f, 96, 0, nullptr, inMemory);
    if (!image)
        return nullptr;
    const unsigned bpr = image->BytesPerRow();
    for (unsigned y = 0; y < h; y += BAND_ROWS) {
        const unsigned n = std::min(BAND_ROWS, h - y);
        unsigned char* rows = image->Lock(y, n);
        if (!rows) {
            bbPlatform::ReleaseImage(image);
            return nullptr;
        }
        const std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(n) * bpr, seed + y);
        std::memcpy(rows, bytes.data(), bytes.size());
        image->Unlock(rows);
    }
    return image;
}

// Every stored byte of an image, top row first (empty when a row cannot be read).
inline std::vector<uint8_t> Content(const BitmapBuffer& image)
{
    std::vector<uint8_t> all;
    for (unsigned y = 0; y < image.Height(); y += BAND_ROWS) {
        const unsigned n = std::min(BAND_ROWS, image.Height() - y);
        const unsigned char* rows = image.Lock(y, n);
        if (!rows)
            return {};
        all.insert(all.end(), rows, rows + size_t(n) * image.BytesPerRow());
        image.Unlock(rows);
    }
    return all;
}

// Names in `folder` that a store or a hand-over would leave.
inline std::vector<std::string> StoreLeftovers(const std::string& folder)
{
    std::vector<std::string> left;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("krot_", 0) == 0 || name.rfind("kro_file_", 0) == 0)
            left.push_back(name);
    }
    return left;
}

// Runs `body` in a forked child and returns its exit status (or 128 +
// signal). The child exits with body's result; gtest assertions in the
// child are not seen by the parent, so bodies report by their result.
inline int InChild(const std::function<int()>& body)
{
    bbTest::WaitForSleepingThreads();
    fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
            rc = 99;
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// The outcome of one allocation-failure sweep over an operation.
struct Injection {
    unsigned points = 0;      // allocations the operation makes (each refused once)
    unsigned failed = 0;      // refusals after which the operation reported failure
    unsigned unreported = 0;  // failures with no error key on standard error
    unsigned wrongKey = 0;    // failures whose report was not "##err_no_memory##" among others
};

// For skip = 0, 1, ...: `setUp` makes fresh state outside the hook, then
// `operation` runs with the (skip+1)-th allocation refused; it returns true
// on success and must clean up after itself either way. The sweep ends with
// the first skip at which no allocation was refused, where the operation
// must succeed.
inline Injection InjectEach(const std::function<void()>& setUp, const std::function<bool()>& operation,
                            const std::function<void()>& tearDown = [] {})
{
    Injection result;
    for (unsigned skip = 0; skip < 100000; ++skip) {
        setUp();
        bool ok;
        unsigned long used;
        std::string err;
        {
            bbTest::StderrCapture capture;
            const unsigned long before = bbPlatform::AllocationCount();
            bbPlatform::FailAllocations(skip, 1);
            ok = operation();
            used = bbPlatform::AllocationCount() - before;
            bbPlatform::FailAllocations(0, 0);
            err = capture.Text();
        }
        tearDown();
        if (used <= skip) {
            EXPECT_TRUE(ok) << "the operation failed with no allocation refused (skip " << skip << ")";
            return result;
        }
        ++result.points;
        if (!ok) {
            ++result.failed;
            if (err.find("Error:##err_") == std::string::npos)
                ++result.unreported;
            else if (err.find("##err_no_memory##") == std::string::npos)
                ++result.wrongKey;
        }
    }
    ADD_FAILURE() << "the operation never ran without a refused allocation";
    return result;
}

}  // namespace bbRely
