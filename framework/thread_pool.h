#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Filtering {

// How long a waiting thread polls before it sleeps. Waking a sleeping thread takes tens of microseconds
// on a virtual machine whose idle processors halt, and a row of the motion search's wavefront or the gap
// between two passes often waits about that long; a waiter that polls much longer than that only takes
// the core from threads with work on a shared machine (a descheduled thread of ours that every other
// one waits for). Chosen by measurement (bench/contention.sh): 5 us made all threads slower than one
// on the idle machine, 500 us lost half the speed under a busy loop per core.
inline constexpr std::chrono::nanoseconds spinBeforeSleeping{std::chrono::microseconds(50)};

// Polls ready() until it holds or spinBeforeSleeping has passed, timed by the clock so that the bound is
// the same whatever a poll costs; returns whether it held.
bool spinUntil(bool (*ready)(const void* context), const void* context);

template <typename Ready>
bool spinUntil(const Ready& ready) {
    return spinUntil([](const void* c) { return (*static_cast<const Ready*>(c))(); }, &ready);
}

// A place where threads wait for a condition that other threads make true: a waiter polls for a bounded
// time, then sleeps until notified. Whoever makes a condition true does so with a sequentially consistent
// store (or read-modify-write) and then calls notify(), which costs one load while nobody sleeps; ready()
// reads the condition with sequentially consistent loads.
class WaitPoint {
public:
    template <typename Ready>
    void waitUntil(const Ready& ready) {
        if (spinUntil(ready)) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // All four accesses are sequentially consistent, so in their one order either notify()'s load
        // of sleepers comes after this increment and wakes the sleeper, or the condition's store comes
        // before the check below, which then sees it.
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        while (!ready()) {
            wake.wait(lock);
        }
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }

    void notify();

private:
    alignas(64) std::atomic<int> sleepers{0};
    std::mutex mutex;
    std::condition_variable wake;
};

// The progress of a job that other jobs of the same loop wait for, alone on its cache line: the rows of
// the motion search's wavefront advance theirs every few hundred nanoseconds, and counters sharing a
// line would make every row's store evict its neighbours' line.
struct alignas(64) JobProgress {
    std::atomic<int32_t> value{0};
    // The least that a job sleeping for this progress needs; 0 while none sleeps. Beside value, so that
    // the job advancing it reads it from the line it writes anyway.
    std::atomic<int32_t> sleeperNeeds{0};
};

// A fixed set of worker threads that run the jobs 0..count-1 of one parallel loop at a time. The calling
// thread works too, so a pool of N threads starts N-1 workers. Threads are created in the constructor and
// joined in the destructor; running a loop allocates nothing and takes no lock per job. Every wait (the
// workers between loops, the caller for the last job, a job for another's progress) polls for
// spinBeforeSleeping and then sleeps.
//
// Contract of a loop:
// - Jobs are claimed in index order from one atomic counter: job i starts only after every job below i
//   has been claimed by a thread that runs it to the end. Which thread runs which job varies. A loop of
//   more than 65535 jobs runs in rounds, each starting when the one before has finished.
// - So a job may wait for progress of a job with a lower index (the motion search's wavefront waits for
//   the row above, through waitForProgress): that job is already running and will get there. A job must
//   never wait for a job with a higher index, which may not have started and, with every thread
//   waiting, never would.
// - A job that others wait for must not throw: after a throw the jobs claimed later are skipped, so a
//   job waiting for the thrown one, or for a skipped one, would wait forever.
// - Loops do not nest: run() is called by one thread at a time, never from inside a job.
class ThreadPool {
public:
    explicit ThreadPool(int threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threadCount() const { return static_cast<int>(workers.size()) + 1; }

    // Runs job(context, i) for every i in [0, count) and returns when all have finished. After a job
    // throws, the jobs not yet started are skipped and the first exception is rethrown here.
    void run(int count, void (*job)(void* context, int index), void* context);

    template <typename Job>
    void parallelFor(int count, Job& job) {
        run(
            count, [](void* c, int i) { (*static_cast<Job*>(c))(i); }, &job);
    }

    // For jobs of the running loop that wait for one another: waits until progress holds at least
    // needed (at least 1), which a lower job raises with advanceProgress. A progress is woken only by
    // the advance that reaches the least need of its sleepers, so jobs that advance often cost no
    // system call while others sleep.
    void waitForProgress(JobProgress& progress, int32_t needed);
    void advanceProgress(JobProgress& progress, int32_t value);

private:
    void workerLoop();
    void runRound(int first, int count);
    void runJobs(uint32_t round);
    void finishJob();

    std::vector<std::thread> workers;

    // The round in progress: its jobs are first + 0 .. count-1. Written before the round's ticket is
    // published, and not again until every job of the round has finished.
    void (*currentJob)(void*, int) = nullptr;
    void* currentContext = nullptr;
    int firstJob = 0;
    // Round number (high 32 bits), job count (bits 16-31) and next job (bits 0-15) in one word, so a
    // thread that claims a job sees all three together and a late thread cannot claim a job of a later
    // round by mistake. Jobs are claimed by compare-and-swap, never lost to a thread that gives up.
    std::atomic<uint64_t> ticket{0};
    std::atomic<int> unfinishedJobs{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr firstError;  // guarded by errorMutex

    std::atomic<uint32_t> generation{0};  // the number of the latest round, so workers see a new one
    std::atomic<bool> stopping{false};
    WaitPoint nextRound;  // workers waiting for the next round
    WaitPoint roundDone;  // the caller waiting for the last job of a round
    // Jobs sleeping in waitForProgress.
    std::mutex progressMutex;
    std::condition_variable progressWake;
};

// Runs a loop on the pool when there is one, else on the calling thread, in index order.
template <typename Job>
void parallelFor(ThreadPool* pool, int count, Job&& job) {
    if (pool == nullptr || pool->threadCount() <= 1 || count <= 1) {
        for (int i = 0; i < count; ++i) {
            job(i);
        }
        return;
    }
    pool->parallelFor(count, job);
}

}  // namespace Filtering
