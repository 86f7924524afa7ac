/*
 * Runs the jobs of a loop on worker threads and the calling thread, round by round. run splits the
 * loop into rounds; runRound publishes a round through ticket and generation, joins in through
 * runJobs, and waits until unfinishedJobs reaches 0. Workers wait on nextRound, then claim jobs
 * from the same ticket until none is left. The waits poll through spinUntil before sleeping, and
 * the sequentially consistent accesses around them keep a wake-up from being lost.
 */
#include "framework/thread_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Filtering {
namespace {

// Jobs per round: the count must fit the ticket's 16-bit fields.
constexpr int maximumRoundJobs = 0xFFFF;
// Polls between two readings of the clock: a reading costs about as much as a few polls.
constexpr int pollsPerClockReading = 8;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

bool spinUntil(bool (*ready)(const void*), const void* context) {
    const auto deadline = std::chrono::steady_clock::now() + spinBeforeSleeping;
    for (;;) {
        for (int i = 0; i < pollsPerClockReading; ++i) {
            if (ready(context)) {
                return true;
            }
            relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last poll catches a condition that came true while the clock was read.
            return ready(context);
        }
    }
}

void WaitPoint::notify() {
    if (sleepers.load(std::memory_order_seq_cst) > 0) {
        // Under the lock, so a waiter is either asleep already or checks the condition after it.
        std::lock_guard<std::mutex> lock(mutex);
        wake.notify_all();
    }
}

ThreadPool::ThreadPool(int threadCount) {
    const int extra = threadCount > 1 ? threadCount - 1 : 0;
    workers.reserve(static_cast<std::size_t>(extra));
    for (int i = 0; i < extra; ++i) {
        // Started in the body rather than the initialiser list, because workerLoop uses members
        // declared after workers.
        workers.emplace_back([this] { workerLoop(); });
    }
}

ThreadPool::~ThreadPool() {
    // Set before notify, so a woken worker sees it and leaves instead of sleeping again.
    stopping.store(true, std::memory_order_seq_cst);
    nextRound.notify();
    for (std::thread& t : workers) {
        t.join();
    }
}

void ThreadPool::waitForProgress(JobProgress& progress, int32_t needed) {
    const auto reached = [&] { return progress.value.load(std::memory_order_seq_cst) >= needed; };
    if (spinUntil(reached)) {
        return;
    }
    std::unique_lock<std::mutex> lock(progressMutex);
    for (;;) {
        // Sequentially consistent like the advance's store and load: either the advance that reaches
        // the need reads it and wakes the sleepers, or the check below reads that advance's value. An
        // advance that wakes clears the need; the sleepers still waiting then record theirs again.
        const int32_t least = progress.sleeperNeeds.load(std::memory_order_relaxed);
        // Keeps the lowest need: sleepers needing 5 and 3 leave 3 here, an advance to 3 wakes
        // both, and the one needing 5 records 5 again.
        if (least == 0 || needed < least) {
            progress.sleeperNeeds.store(needed, std::memory_order_seq_cst);
        }
        if (reached()) {
            return;
        }
        progressWake.wait(lock);
    }
}

void ThreadPool::advanceProgress(JobProgress& progress, int32_t value) {
    progress.value.store(value, std::memory_order_seq_cst);
    const int32_t needs = progress.sleeperNeeds.load(std::memory_order_seq_cst);
    if (needs != 0 && value >= needs) {
        std::lock_guard<std::mutex> lock(progressMutex);
        progress.sleeperNeeds.store(0, std::memory_order_relaxed);
        progressWake.notify_all();
    }
}

void ThreadPool::finishJob() {
    if (unfinishedJobs.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        roundDone.notify();
    }
}

void ThreadPool::runJobs(uint32_t round) {
    uint64_t claimed = ticket.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t index = static_cast<uint32_t>(claimed & 0xFFFF);
        const uint32_t count = static_cast<uint32_t>((claimed >> 16) & 0xFFFF);
        // A worker arriving late finds another round number or no job left, and leaves without
        // touching the job fields.
        if (static_cast<uint32_t>(claimed >> 32) != round || index >= count) {
            return;
        }
        // Adding 1 moves only the job index: index is below count, which is at most 0xFFFF, so
        // nothing carries into the count bits.
        if (!ticket.compare_exchange_weak(claimed, claimed + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            continue;  // claimed now holds the current ticket
        }
        // Skipped jobs still reach finishJob, or the caller would wait for unfinishedJobs forever.
        if (!failed.load(std::memory_order_relaxed)) {
            try {
                currentJob(currentContext, firstJob + static_cast<int>(index));
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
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
    uint32_t seen = 0;
    for (;;) {
        nextRound.waitUntil([&] {
            return stopping.load(std::memory_order_seq_cst) ||
                   generation.load(std::memory_order_seq_cst) != seen;
        });
        if (stopping.load(std::memory_order_acquire)) {
            return;
        }
        seen = generation.load(std::memory_order_acquire);
        runJobs(seen);
    }
}

void ThreadPool::run(int count, void (*job)(void*, int), void* context) {
    currentJob = job;
    currentContext = context;
    failed.store(false, std::memory_order_relaxed);
    // 70000 jobs make a round of 65535 and one of 4465 that starts at job 65535; a count of 0 or
    // less runs none.
    for (int first = 0; first < count && !failed.load(); first += maximumRoundJobs) {
        runRound(first, count - first < maximumRoundJobs ? count - first : maximumRoundJobs);
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        error = firstError;
        // Cleared so that this loop's exception does not surface in the next run.
        firstError = nullptr;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void ThreadPool::runRound(int first, int count) {
    firstJob = first;
    unfinishedJobs.store(count, std::memory_order_relaxed);
    const uint32_t round = generation.load(std::memory_order_relaxed) + 1;
    // The ticket goes out before generation: a worker that sees the new generation reads the
    // ticket at once, and would go back to waiting if it found the old one.
    ticket.store((static_cast<uint64_t>(round) << 32) | (static_cast<uint64_t>(count) << 16),
                 std::memory_order_release);
    generation.store(round, std::memory_order_seq_cst);
    nextRound.notify();
    runJobs(round);
    // The caller can run out of jobs to claim while workers are still running theirs, which use
    // context until they finish.
    roundDone.waitUntil([&] { return unfinishedJobs.load(std::memory_order_seq_cst) == 0; });
}

}  // namespace Filtering
