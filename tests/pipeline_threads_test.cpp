#include <gtest/gtest.h>

#include <vector>

#include "denoiser/run.h"
#include "denoiser/spatial_filter.h"
#include "framework/thread_pool.h"
#include "support/clip_fixtures.h"

namespace {

using Filtering::Colorspace;
using Filtering::FrameBuffer;
using Filtering::ThreadPool;
using Filtering::Quillix::Filters::runInOrder;
using Filtering::Quillix::Filters::Spatial::Filter;

// Frames of one denoiser over clip, requested in order, then one out-of-order request (a rebuild).
std::vector<FrameBuffer> denoise(const Filtering::Ref<Filtering::MemoryClip>& clip, ThreadPool* pool) {
    Filter filter(QuillixTest::denoiserParameters(Filtering::Ref<Filtering::Clip>(clip.get()),
                                                  {{"iterations", Filtering::Value(3)}}));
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

}  // namespace
