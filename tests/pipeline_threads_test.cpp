#include <gtest/gtest.h>

#include <vector>

#include "denoiser/spatial_filter.h"
#include "framework/thread_pool.h"
#include "support/clip_fixtures.h"
#include "support/filter_inspector.h"
#include "support/run.h"

namespace {

using Filtering::Colorspace;
using Filtering::FrameBuffer;
using Filtering::ThreadPool;
using Filtering::Quillix::Filters::runInOrder;
using Filtering::Quillix::Filters::Spatial::Filter;

// Frames of one denoiser over clip, requested in order, then one out-of-order request (a rebuild).
std::vector<FrameBuffer> denoise(const Filtering::Ref<Filtering::MemoryClip>& clip, ThreadPool* pool,
                                 int iterations = 3) {
    Filter filter(QuillixTest::denoiserParameters(Filtering::Ref<Filtering::Clip>(clip.get()),
                                                  {{"iterations", Filtering::Value(iterations)}}));
    EXPECT_TRUE(filter.error.empty()) << filter.error;
    filter.setThreadPool(pool);
    std::vector<FrameBuffer> frames = runInOrder(filter);
    FrameBuffer rebuilt(clip->colorspace, clip->width, clip->height);
    Filtering::Quillix::Filters::processFrame(filter, 2, rebuilt);
    frames.push_back(std::move(rebuilt));
    return frames;
}

TEST(PipelineThreads, OutputIsTheSameForEveryThreadCount) {
    struct Case {
        Colorspace c;
        int32_t width;
        int32_t height;
    };
    const Case cases[] = {
        {Colorspace::YV12, 97, 75},  {Colorspace::YUY2, 64, 50}, {Colorspace::YV24, 33, 18},
        {Colorspace::Gray, 40, 130}, {Colorspace::YV16, 10, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.c) << " " << c.width << "x" << c.height);
        const auto clip =
            QuillixTest::makeClip(QuillixTest::movingFrames(c.c, c.width, c.height, 6, 2, 1, 5.0));
        const std::vector<FrameBuffer> expected = denoise(clip, nullptr);
        for (int threads : {1, 2, 3, 7}) {
            ThreadPool pool(threads);
            const std::vector<FrameBuffer> got = denoise(clip, &pool);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_TRUE(samplesEqual(got[i], expected[i])) << threads << " threads, output " << i;
            }
        }
    }
}

// On a pool a new frame's import, the motion search of the frame before it and the iterations it gives
// the window run as one loop of jobs that wait only for what they read or overwrite: with vertical motion
// a band reads rows of other bands of the pass before (up to two bands away here), rows below the last
// whole block row read its records, and more iterations than one loop takes run in several loops.
TEST(PipelineThreads, BandScheduledIterationsEqualTheSequentialOnes) {
    struct Case {
        int iterations;
        int32_t stepY;
        int32_t height;
    };
    const Case cases[] = {{2, 0, 256},  {4, 13, 256}, {9, -7, 256}, {5, 30, 256},
                          {12, 3, 256}, {1, 5, 250},  {8, -11, 90}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.iterations << " iterations, " << c.stepY << " rows a frame, "
                                          << c.height << " rows");
        const auto clip = QuillixTest::makeClip(
            QuillixTest::movingFrames(Colorspace::YV12, 64, c.height, 2 * c.iterations + 3, 1, c.stepY, 6.0));
        const std::vector<FrameBuffer> expected = denoise(clip, nullptr, c.iterations);
        for (int threads : {2, 5, 8}) {
            ThreadPool pool(threads);
            const std::vector<FrameBuffer> got = denoise(clip, &pool, c.iterations);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_TRUE(samplesEqual(got[i], expected[i])) << threads << " threads, output " << i;
            }
        }
    }
}

// The wavefront search over threads must write exactly the records of the sequential search, whether or
// not a row's blocks fill the last group after which a row publishes its progress.
TEST(PipelineThreads, MotionFieldsAreTheSequentialOnes) {
    struct Case {
        int32_t width;
        int32_t height;
        int threads;
    };
    const Case cases[] = {{176, 144, 5}, {176, 144, 2}, {64, 96, 3}, {16, 64, 4}, {80, 48, 8}, {144, 32, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << ", " << c.threads << " threads");
        const auto clip = QuillixTest::makeClip(
            QuillixTest::movingFrames(Colorspace::YV12, c.width, c.height, 6, 3, -2, 8.0));
        const Filtering::Ref<Filtering::Clip> source(clip.get());
        Filter sequential(QuillixTest::denoiserParameters(source, {{"iterations", Filtering::Value(3)}}));
        Filter threaded(QuillixTest::denoiserParameters(source, {{"iterations", Filtering::Value(3)}}));
        ThreadPool pool(c.threads);
        threaded.setThreadPool(&pool);
        FrameBuffer output(Colorspace::YV12, c.width, c.height);
        for (int n : {0, 1, 2}) {
            Filtering::Quillix::Filters::processFrame(sequential, n, output);
            Filtering::Quillix::Filters::processFrame(threaded, n, output);
            for (int field = 0; field < inspect(sequential).motionFieldCount(); ++field) {
                for (std::size_t r = 0; r < inspect(sequential).motionFieldRecords(); ++r) {
                    for (bool back : {true, false}) {
                        const auto& a = (back ? inspect(sequential).backMotionField(field)
                                              : inspect(sequential).foreMotionField(field))[r];
                        const auto& b = (back ? inspect(threaded).backMotionField(field)
                                              : inspect(threaded).foreMotionField(field))[r];
                        ASSERT_TRUE(a.dx == b.dx && a.dy == b.dy && a.cost == b.cost &&
                                    a.offset[0] == b.offset[0])
                            << "frame " << n << " field " << field << " record " << r
                            << (back ? " back" : " fore");
                    }
                }
            }
        }
    }
}

}  // namespace
