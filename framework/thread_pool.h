#pragma once

#include <condition_variable>
#include <exception>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Filtering {

// A fixed set of worker threads that run the jobs 0..count-1 of one parallel loop at a time. The calling
// thread works too, so a pool of N threads starts N-1 workers. Threads are created in the constructor and
// joined in the destructor; running a loop allocates nothing. Jobs are handed out by an atomic counter,
// so which thread runs which job varies, and jobs must not depend on one another.
class ThreadPool {
public:
    explicit ThreadPool(int threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threadCount() const { return static_cast<int>(workers.size()) + 1; }

    // Runs job(context, i) for every i in [0, count) and returns when all have finished. An exception from
    // a job is rethrown here after the loop has drained.
    void run(int count, void (*job)(void* context, int index), void* context);

    template <typename Job>
    void parallelFor(int count, Job& job) {
        run(count, [](void* c, int i) { (*static_cast<Job*>(c))(i); }, &job);
    }

private:
    void workerLoop();
    void runJobs();

    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    uint64_t generation = 0;
    bool stopping = false;
    int busyWorkers = 0;

    // The loop in progress; written under the mutex before workers are woken.
    void (*currentJob)(void*, int) = nullptr;
    void* currentContext = nullptr;
    int jobCount = 0;
    int nextJob = 0;          // guarded by mutex
    bool failed = false;      // guarded by mutex
    std::exception_ptr firstError;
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
