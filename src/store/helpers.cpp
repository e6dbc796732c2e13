// The band helpers: two queues (saves, then the jobs taken only when a
// helper is idle) and up to HelperCount() threads, started as jobs arrive
// and kept for the life of the process.
#include "store/helpers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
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
    // Jobs taken while a helper was idle, with their tickets: served only
    // when no job of `jobs` waits.
    struct IdleJob {
        unsigned long long ticket;
        std::function<void()> job;
    };
    std::deque<IdleJob> idleJobs;
    unsigned long long lastTicket = 0;
    size_t threads = 0;
    size_t busy = 0;

    bool Empty() const { return jobs.empty() && idleJobs.empty(); }

    // Under `mutex`: starts another thread when every one there is busy
    // or has a job waiting, up to the count. False when none could be
    // started and there is none at all.
    bool MoreThreads()
    {
        if (threads < bbStore::HelperCount() && busy + jobs.size() + idleJobs.size() > threads) {
            try {
                std::thread([this] { Serve(); }).detach();
                ++threads;
            } catch (const std::exception&) {
                return threads != 0;
            }
        }
        return true;
    }

    void Serve()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return !Empty(); });
            std::function<void()> job;
            if (!jobs.empty()) {
                job = std::move(jobs.front());
                jobs.pop_front();
            } else {
                job = std::move(idleJobs.front().job);
                idleJobs.pop_front();
            }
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
// parent's threads do not exist there). Once made it is had without
// g_makeMutex, which a fork holds while the jobs given end: a job's
// submitter may hold a lock the job needs (a reader that reads ahead).
std::mutex g_makeMutex;
std::atomic<Pool*> g_pool{nullptr};

void BeforeFork()
{
    g_makeMutex.lock();
    Pool* pool = g_pool.load();
    if (!pool)
        return;
    // Every job given so far ends before the fork: a child must not
    // inherit a save half done, nor a queue no thread of its own serves.
    std::unique_lock<std::mutex> lock(pool->mutex);
    pool->idle.wait(lock, [pool] { return pool->Empty() && pool->busy == 0; });
    lock.release();  // held across the fork, released on both sides
}

void AfterForkInParent()
{
    if (Pool* pool = g_pool.load())
        pool->mutex.unlock();
    g_makeMutex.unlock();
}

void AfterForkInChild()
{
    // The old pool's threads are gone and its condition variables may
    // still count them as waiters: it is left behind, unused.
    g_pool.store(nullptr);
    g_makeMutex.unlock();
}

Pool* ThePool()
{
    if (Pool* pool = g_pool.load())
        return pool;
    std::lock_guard<std::mutex> lock(g_makeMutex);
    if (!g_pool.load()) {
        static bool registered = false;
        if (!registered) {
            if (pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) != 0)
                return nullptr;
            registered = true;
        }
        g_pool.store(new (std::nothrow) Pool);
    }
    return g_pool.load();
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
    // With no thread at all the caller does the job (it kept a copy).
    if (!pool->MoreThreads()) {
        pool->jobs.pop_back();
        return false;
    }
    pool->work.notify_one();
    return true;
}

bool RunWhenIdle(const std::function<void()>& job, unsigned long long& ticket)
{
    Pool* pool = ThePool();
    if (!pool)
        return false;
    std::lock_guard<std::mutex> lock(pool->mutex);
    // Idle: a thread there with no job, or room for one more.
    const size_t given = pool->busy + pool->jobs.size() + pool->idleJobs.size();
    if (given >= pool->threads && pool->threads >= HelperCount())
        return false;
    try {
        pool->idleJobs.push_back({pool->lastTicket + 1, job});
    } catch (const std::bad_alloc&) {
        return false;
    }
    pool->MoreThreads();
    if (given >= pool->threads) {
        // No thread could be started for it.
        pool->idleJobs.pop_back();
        return false;
    }
    ticket = ++pool->lastTicket;
    pool->work.notify_one();
    return true;
}

bool TakeBack(unsigned long long ticket)
{
    Pool* pool = ThePool();
    if (!pool)
        return false;
    std::lock_guard<std::mutex> lock(pool->mutex);
    for (auto it = pool->idleJobs.begin(); it != pool->idleJobs.end(); ++it)
        if (it->ticket == ticket) {
            pool->idleJobs.erase(it);
            pool->idle.notify_all();
            return true;
        }
    return false;
}

}  // namespace bbStore
