#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/thread_pool.h"

namespace Filtering {
namespace {

TEST(ThreadPool, RunsEveryJobExactlyOnceForEveryThreadCount) {
    for (int threads : {1, 2, 3, 7}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        for (int count : {0, 1, 5, 64, 1000}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
            parallelFor(&pool, count, [&](int i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << threads << " threads, job " << i;
            }
        }
    }
}

TEST(ThreadPool, LoopsLargerThanOneRoundRunEveryJob) {
    ThreadPool pool(3);
    const int count = 3 * 65535 + 17;
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
    parallelFor(&pool, count, [&](int i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << "job " << i;
    }
}

TEST(ThreadPool, ManyShortLoopsInARowComplete) {
    ThreadPool pool(4);
    std::atomic<long> sum{0};
    for (int loop = 0; loop < 2000; ++loop) {
        parallelFor(&pool, 3, [&](int i) { sum.fetch_add(i + 1); });
    }
    EXPECT_EQ(sum.load(), 2000L * 6);
}

TEST(ThreadPool, AJobsExceptionReachesTheCallerAndThePoolStaysUsable) {
    ThreadPool pool(3);
    EXPECT_THROW(parallelFor(&pool, 50,
                             [](int i) {
                                 if (i == 17) {
                                     throw std::runtime_error("job failed");
                                 }
                             }),
                 std::runtime_error);
    std::atomic<int> ran{0};
    parallelFor(&pool, 10, [&](int) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 10);
}

// Spins until ready() holds. After a few seconds it gives up and sets giveUp, which makes every later
// wait give up at once, so that a broken contract fails the test quickly instead of hanging it.
template <typename Ready>
bool waitFor(Ready ready, std::atomic<bool>& giveUp) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ready()) {
        if (giveUp.load() || std::chrono::steady_clock::now() > deadline) {
            giveUp.store(true);
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(ThreadPool, AJobMayWaitForTheEndOfTheJobBeforeIt) {
    // With jobs claimed in index order, every job waited for is already running, so the chain always
    // completes; claiming out of order could leave every thread waiting for a job nobody runs.
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        ThreadPool pool(threads);
        const int count = 200;
        std::vector<std::atomic<bool>> finished(static_cast<std::size_t>(count));
        std::atomic<bool> gaveUp{false};
        parallelFor(&pool, count, [&](int i) {
            if (i > 0) {
                waitFor([&] { return finished[static_cast<std::size_t>(i - 1)].load(); }, gaveUp);
            }
            finished[static_cast<std::size_t>(i)].store(true);
        });
        EXPECT_FALSE(gaveUp.load());
    }
}

TEST(ThreadPool, AWavefrontOfRowsEachTwoStepsBehindTheRowAboveCompletes) {
    // The motion search's pattern: step s of row r needs step s + 1 of row r - 1 (its upper-right
    // neighbour), so rows run concurrently, each a little behind the one above.
    for (int threads : {2, 4, 8}) {
        SCOPED_TRACE(threads);
        ThreadPool pool(threads);
        const int rows = 64;
        const int steps = 40;
        std::vector<std::atomic<int>> progress(static_cast<std::size_t>(rows));
        std::vector<int> values(static_cast<std::size_t>(rows * steps), 0);
        std::atomic<bool> gaveUp{false};
        parallelFor(&pool, rows, [&](int r) {
            for (int s = 0; s < steps; ++s) {
                int above = 0;
                if (r > 0) {
                    const int needed = std::min(s + 2, steps);
                    const std::atomic<int>& rowAbove = progress[static_cast<std::size_t>(r - 1)];
                    if (!waitFor([&] { return rowAbove.load(std::memory_order_acquire) >= needed; },
                                 gaveUp)) {
                        return;
                    }
                    above = values[static_cast<std::size_t>((r - 1) * steps + std::min(s + 1, steps - 1))];
                }
                values[static_cast<std::size_t>(r * steps + s)] = above + 1;
                progress[static_cast<std::size_t>(r)].store(s + 1, std::memory_order_release);
            }
        });
        ASSERT_FALSE(gaveUp.load());
        // Every value saw the finished value above it: row r holds r + 1 throughout.
        for (int r = 0; r < rows; ++r) {
            EXPECT_EQ(values[static_cast<std::size_t>(r * steps)], r + 1) << r;
            EXPECT_EQ(values[static_cast<std::size_t>(r * steps + steps - 1)], r + 1) << r;
        }
    }
}

TEST(ThreadPool, ThreadsThatWentToSleepAreWokenForLoopsAndForProgress) {
    // Pauses longer than the spin make the workers sleep between loops, and delays in a job make the
    // jobs waiting for its progress sleep: every sleeper must be woken, or the loop never ends.
    const auto longerThanTheSpin = 4 * spinBeforeSleeping;
    struct Case {
        bool pauseBetweenLoops;
        bool delayBeforeProgress;
    };
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "pause " << c.pauseBetweenLoops << " delay " << c.delayBeforeProgress);
        ThreadPool pool(4);
        const int count = 12;
        for (int loop = 0; loop < 8; ++loop) {
            if (c.pauseBetweenLoops) {
                std::this_thread::sleep_for(longerThanTheSpin);
            }
            // A chain: job i may only finish after job i - 1, and reads the value it left.
            std::vector<JobProgress> progress(static_cast<std::size_t>(count));
            std::vector<int> values(static_cast<std::size_t>(count), 0);
            parallelFor(&pool, count, [&](int i) {
                int before = 0;
                if (i > 0) {
                    pool.waitForProgress(progress[static_cast<std::size_t>(i - 1)], 1);
                    before = values[static_cast<std::size_t>(i - 1)];
                }
                if (c.delayBeforeProgress && i % 3 == 0) {
                    std::this_thread::sleep_for(longerThanTheSpin);
                }
                values[static_cast<std::size_t>(i)] = before + 1;
                pool.advanceProgress(progress[static_cast<std::size_t>(i)], 1);
            });
            EXPECT_EQ(values.back(), count) << "loop " << loop;
        }
    }
}

TEST(ThreadPool, WithoutAPoolJobsRunInOrderOnTheCaller) {
    std::vector<int> order;
    parallelFor(nullptr, 4, [&](int i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace Filtering
