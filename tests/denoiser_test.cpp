// The denoiser's public face: the window it reports is the one its requests read, which is what the
// tool sizes its streaming buffer from.
#include "denoiser/denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "framework/frame_buffer.h"
#include "framework/memory_clip.h"
#include "support/clip_fixtures.h"

namespace {

using Filtering::Colorspace;
using Filtering::FrameBuffer;
using Filtering::Value;
using Filtering::Quillix::Denoiser;
using QuillixTest::denoiserParameters;
using QuillixTest::makeClip;
using QuillixTest::movingFrames;

constexpr int32_t clipLength = 16;

// Frames of the clip that a request fetched: the lowest and the highest.
struct FetchedRange {
    int lowest = clipLength;
    int highest = -1;
};

FetchedRange fetchedRange(const Filtering::MemoryClip& clip) {
    FetchedRange range;
    for (int m = 0; m < clipLength; ++m) {
        if (clip.fetchCountOf(m) > 0) {
            range.lowest = std::min(range.lowest, m);
            range.highest = std::max(range.highest, m);
        }
    }
    return range;
}

TEST(Denoiser, RequestsReadExactlyTheWindowItReports) {
    for (int iterations : {0, 1, 3, 6}) {
        SCOPED_TRACE(iterations);
        auto clip = makeClip(movingFrames(Colorspace::YV12, 32, 24, clipLength, 1, 1, 4.0));
        Denoiser denoiser(denoiserParameters(clip.get(), {{"iterations", Value(iterations)}}));
        ASSERT_EQ(denoiser.error(), "");
        EXPECT_EQ(denoiser.framesBefore(), 1);
        EXPECT_EQ(denoiser.framesAfter(), iterations);
        FrameBuffer output(Colorspace::YV12, 32, 24);
        // A rebuild (frame 5 first), then in-order requests that slide the window.
        for (int n : {5, 6, 7}) {
            SCOPED_TRACE(n);
            clip->resetCounters();
            denoiser.process(n, output.frame());
            const FetchedRange range = fetchedRange(*clip);
            EXPECT_GE(range.lowest, n - denoiser.framesBefore());
            EXPECT_EQ(range.highest, n + denoiser.framesAfter());
            if (n == 5) {
                EXPECT_EQ(range.lowest, n - denoiser.framesBefore());
            }
        }
    }
}

TEST(Denoiser, ARefusedArgumentListSaysWhy) {
    auto clip = makeClip(movingFrames(Colorspace::YV12, 32, 24, 4, 0, 0));
    Denoiser denoiser(denoiserParameters(clip.get(), {{"center", Value(0)}}));
    EXPECT_EQ(denoiser.error(), "center must be superior or equal to 1");
}

}  // namespace
