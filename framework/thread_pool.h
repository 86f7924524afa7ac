#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Filtering {

// A fixed set of worker threads that run the jobs 0..count-1 of one parallel loop at a time. The calling
// thread works too, so a pool of N threads starts N-1 workers. Threads are created in the constructor and
// joined in the destructor; running a loop allocates nothing and takes no lock per job. Between loops
// the workers spin briefly before they sleep, because a frame's passes follow one another within
// microseconds and waking a sleeping thread costs more than that.
//
// Contract of a loop:
// - Jobs are claimed in index order from one atomic counter: job i starts only after every job below i
//   has been claimed by a thread that runs it to the end. Which thread runs which job varies. A loop of
//   more than 65535 jobs runs in rounds, each starting when the one before has finished.
// - So a job may wait for progress of a job with a lower index (the motion search's wavefront waits for
//   the row above): that job is already running and will get there. A job must never wait for a job
//   with a higher index, which may not have started and, with every thread waiting, never would.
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
    std::exception_ptr firstError;  // guarded by mutex

    std::atomic<uint64_t> generation{0};  // the number of the latest round, so workers see a new one
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable wake;  // workers sleeping for the next loop
    std::condition_variable done;  // the caller sleeping for the last job
    int sleepingWorkers = 0;       // guarded by mutex
    bool callerSleeping = false;   // guarded by mutex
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
