#include "framework/thread_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Filtering {
namespace {

// Jobs per round: the count must fit the ticket's 16-bit fields.
constexpr int maximumRoundJobs = 0xFFFF;
// Polls of a spinning thread before it sleeps: some tens of microseconds.
constexpr int spinPolls = 20000;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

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
        stopping.store(true);
    }
    wake.notify_all();
    for (std::thread& t : workers) {
        t.join();
    }
}

void ThreadPool::finishJob() {
    if (unfinishedJobs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex);
        if (callerSleeping) {
            done.notify_one();
        }
    }
}

void ThreadPool::runJobs(uint32_t round) {
    uint64_t claimed = ticket.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t index = static_cast<uint32_t>(claimed & 0xFFFF);
        const uint32_t count = static_cast<uint32_t>((claimed >> 16) & 0xFFFF);
        if (static_cast<uint32_t>(claimed >> 32) != round || index >= count) {
            return;
        }
        if (!ticket.compare_exchange_weak(claimed, claimed + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            continue;  // claimed now holds the current ticket
        }
        if (!failed.load(std::memory_order_relaxed)) {
            try {
                currentJob(currentContext, firstJob + static_cast<int>(index));
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failed.exchange(true)) {
                    firstError = std::current_exception();
                }
            }
        }
        finishJob();
        claimed = ticket.load(std::memory_order_acquire);
    }
}

void ThreadPool::workerLoop() {
    uint64_t seen = 0;
    for (;;) {
        bool started = false;
        for (int i = 0; i < spinPolls && !started; ++i) {
            started = generation.load(std::memory_order_acquire) != seen;
            if (!started) {
                relax();
            }
        }
        if (!started) {
            std::unique_lock<std::mutex> lock(mutex);
            ++sleepingWorkers;
            wake.wait(lock, [&] { return stopping.load() || generation.load() != seen; });
            --sleepingWorkers;
        }
        if (stopping.load()) {
            return;
        }
        seen = generation.load(std::memory_order_acquire);
        runJobs(static_cast<uint32_t>(seen));
    }
}

void ThreadPool::run(int count, void (*job)(void*, int), void* context) {
    currentJob = job;
    currentContext = context;
    failed.store(false, std::memory_order_relaxed);
    for (int first = 0; first < count && !failed.load(); first += maximumRoundJobs) {
        runRound(first, count - first < maximumRoundJobs ? count - first : maximumRoundJobs);
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(mutex);
        error = firstError;
        firstError = nullptr;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void ThreadPool::runRound(int first, int count) {
    firstJob = first;
    unfinishedJobs.store(count, std::memory_order_relaxed);
    const uint64_t round = generation.load(std::memory_order_relaxed) + 1;
    ticket.store((round << 32) | (static_cast<uint64_t>(count) << 16), std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mutex);
        generation.store(round, std::memory_order_release);
        if (sleepingWorkers > 0) {
            wake.notify_all();
        }
    }
    runJobs(static_cast<uint32_t>(round));
    bool finished = false;
    for (int i = 0; i < spinPolls && !finished; ++i) {
        finished = unfinishedJobs.load(std::memory_order_acquire) == 0;
        if (!finished) {
            relax();
        }
    }
    if (!finished) {
        std::unique_lock<std::mutex> lock(mutex);
        callerSleeping = true;
        done.wait(lock, [&] { return unfinishedJobs.load(std::memory_order_acquire) == 0; });
        callerSleeping = false;
    }
}

}  // namespace Filtering
