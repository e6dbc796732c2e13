// Failures found inside an OpenMP parallel region.
//
// A worker that fails records its error key here and stops; the serial code
// after the region reports it once through ReportError. The region's other
// workers then never report the same failure again, and the reporter's pause
// falls on the calling thread, not inside a worker the others wait for.
// Failures whose report the behaviour ties to the worker that meets them
// (a lock's own report, say) are reported where they happen instead.
#pragma once

#include <atomic>

#include "bitmapbuffer/errors.h"

namespace bbDiag {

class WorkerError {
public:
    // Records `key` (a string literal) unless an earlier failure was
    // recorded: the first one is the one reported. Safe from any worker.
    void Record(const char* key) noexcept
    {
        const char* none = nullptr;
        m_key.compare_exchange_strong(none, key, std::memory_order_acq_rel);
    }
    bool Failed() const noexcept { return m_key.load(std::memory_order_acquire) != nullptr; }
    // After the parallel region: reports the recorded failure, if any, with
    // no detail. True when there was one.
    bool Report() const
    {
        const char* key = m_key.load(std::memory_order_acquire);
        if (key)
            ReportError(key, nullptr);
        return key != nullptr;
    }

private:
    std::atomic<const char*> m_key{nullptr};
};

}  // namespace bbDiag
