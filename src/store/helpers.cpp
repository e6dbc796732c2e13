// The band helpers: one queue and up to HelperCount() threads, started as
// jobs arrive and kept for the life of the process.
#include "store/helpers.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace {

struct Pool {
    std::mutex mutex;
    std::condition_variable work;  // a job arrived
    std::condition_variable idle;  // a job ended
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t busy = 0;

    void Serve()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return !jobs.empty(); });
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            ++busy;
            lock.unlock();
            job();
            job = nullptr;  // what the job held goes before the next one
            lock.lock();
            --busy;
            idle.notify_all();
        }
    }
};

// The pool is made once and never destroyed: its threads may still sleep
// in it while the process exits. A forked child gets a fresh one (its
// parent's threads do not exist there).
std::mutex g_makeMutex;
Pool* g_pool = nullptr;

void BeforeFork()
{
    g_makeMutex.lock();
    if (!g_pool)
        return;
    // Every job given so far ends before the fork: a child must not
    // inherit a save half done, nor a queue no thread of its own serves.
    std::unique_lock<std::mutex> lock(g_pool->mutex);
    g_pool->idle.wait(lock, [] { return g_pool->jobs.empty() && g_pool->busy == 0; });
    lock.release();  // held across the fork, released on both sides
}

void AfterForkInParent()
{
    if (g_pool)
        g_pool->mutex.unlock();
    g_makeMutex.unlock();
}

void AfterForkInChild()
{
    // The old pool's threads are gone and its condition variables may
    // still count them as waiters: it is left behind, unused.
    g_pool = nullptr;
    g_makeMutex.unlock();
}

Pool* ThePool()
{
    std::lock_guard<std::mutex> lock(g_makeMutex);
    if (!g_pool) {
        static bool registered = false;
        if (!registered) {
            if (pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) != 0)
                return nullptr;
            registered = true;
        }
        g_pool = new (std::nothrow) Pool;
    }
    return g_pool;
}

}  // namespace

namespace bbStore {

size_t HelperCount()
{
    static const size_t count = [] {
        const unsigned processors = std::thread::hardware_concurrency();
        return std::min<size_t>(8, processors ? processors : 1);
    }();
    return count;
}

size_t SavesBehind(size_t workers)
{
    const size_t helpers = HelperCount();
    if (2 * workers <= helpers)
        return helpers;
    return helpers > workers ? helpers - workers : 1;
}

bool RunOnHelper(const std::function<void()>& job)
{
    Pool* pool = ThePool();
    if (!pool)
        return false;
    std::lock_guard<std::mutex> lock(pool->mutex);
    try {
        pool->jobs.push_back(job);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A new thread while every one there is busy, up to the count.
    if (pool->threads < HelperCount() && pool->busy + pool->jobs.size() > pool->threads) {
        try {
            std::thread([pool] { pool->Serve(); }).detach();
            ++pool->threads;
        } catch (const std::exception&) {
            // With no thread at all the caller does the job (it kept a copy).
            if (pool->threads == 0) {
                pool->jobs.pop_back();
                return false;
            }
        }
    }
    pool->work.notify_one();
    return true;
}

}  // namespace bbStore
