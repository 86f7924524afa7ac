#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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

TEST(ThreadPool, WithoutAPoolJobsRunInOrderOnTheCaller) {
    std::vector<int> order;
    parallelFor(nullptr, 4, [&](int i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace Filtering
