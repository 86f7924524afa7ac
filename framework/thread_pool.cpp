#include "framework/thread_pool.h"

#include <exception>

namespace Filtering {

ThreadPool::ThreadPool(int threadCount) {
    const int extra = threadCount > 1 ? threadCount - 1 : 0;
    workers.reserve(static_cast<std::size_t>(extra));
    for (int i = 0; i < extra; ++i) {
        workers.emplace_back([this] { workerLoop(); });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) {
        t.join();
    }
}

void ThreadPool::runJobs() {
    for (;;) {
        int index;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (nextJob >= jobCount || failed) {
                return;
            }
            index = nextJob++;
        }
        try {
            currentJob(currentContext, index);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failed) {
                failed = true;
                firstError = std::current_exception();
            }
        }
    }
}

void ThreadPool::workerLoop() {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) {
                return;
            }
            seen = generation;
            ++busyWorkers;
        }
        runJobs();
        {
            std::lock_guard<std::mutex> lock(mutex);
            --busyWorkers;
        }
        done.notify_all();
    }
}

void ThreadPool::run(int count, void (*job)(void*, int), void* context) {
    if (count <= 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentJob = job;
        currentContext = context;
        jobCount = count;
        nextJob = 0;
        failed = false;
        firstError = nullptr;
        ++generation;
    }
    wake.notify_all();
    runJobs();
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Workers that woke for this loop finish it; one that has not woken yet finds no job left.
        done.wait(lock, [&] { return busyWorkers == 0 && (nextJob >= jobCount || failed); });
        jobCount = 0;
        error = firstError;
        firstError = nullptr;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace Filtering
