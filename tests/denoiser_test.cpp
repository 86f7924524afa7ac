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

// A settings search chooses the chroma thresholds on the chroma planes alone, keeping the luma output of
// the settings it chose on luma: that holds because luma never reads the chroma thresholds.
TEST(Denoiser, LumaDoesNotReadTheChromaThresholds) {
    auto clip = makeClip(movingFrames(Colorspace::YV12, 48, 32, 6, 1, 1, 6.0));
    Denoiser light(denoiserParameters(clip.get(), {{"edgey", Value(4.0)},
                                                   {"motiony", Value(15.0)},
                                                   {"edgeu", Value(2.0)},
                                                   {"edgev", Value(3.0)},
                                                   {"motionu", Value(5.0)},
                                                   {"motionv", Value(6.0)}}));
    Denoiser strong(denoiserParameters(clip.get(), {{"edgey", Value(4.0)},
                                                    {"motiony", Value(15.0)},
                                                    {"edgeu", Value(20.0)},
                                                    {"edgev", Value(25.0)},
                                                    {"motionu", Value(80.0)},
                                                    {"motionv", Value(90.0)}}));
    FrameBuffer a(Colorspace::YV12, 48, 32), b(Colorspace::YV12, 48, 32);
    bool chromaDiffers = false;
    for (int n = 0; n < 6; ++n) {
        light.process(n, a.frame());
        strong.process(n, b.frame());
        for (int p = 0; p < 3; ++p) {
            const Filtering::Plane8 x = a.frame().planes[p];
            const Filtering::Plane8 y = b.frame().planes[p];
            for (int32_t row = 0; row < x.height; ++row) {
                const bool same = std::equal(x.row(row), x.row(row) + x.width, y.row(row));
                if (p == 0) {
                    ASSERT_TRUE(same) << "frame " << n << " row " << row;
                }
                chromaDiffers = chromaDiffers || (p > 0 && !same);
            }
        }
    }
    EXPECT_TRUE(chromaDiffers);
}

// The search takes the chroma thresholds from another run at the same steps as the luma choice's: that
// holds because chroma never reads the luma thresholds either.
TEST(Denoiser, ChromaDoesNotReadTheLumaThresholds) {
    auto clip = makeClip(movingFrames(Colorspace::YV12, 48, 32, 6, 1, 1, 6.0));
    const auto settings = [&](double edgeY, double motionY) {
        return denoiserParameters(clip.get(), {{"edgey", Value(edgeY)},
                                               {"motiony", Value(motionY)},
                                               {"edgeu", Value(4.0)},
                                               {"edgev", Value(5.0)},
                                               {"motionu", Value(12.0)},
                                               {"motionv", Value(14.0)}});
    };
    Denoiser light(settings(2.0, 5.0));
    Denoiser strong(settings(20.0, 90.0));
    FrameBuffer a(Colorspace::YV12, 48, 32), b(Colorspace::YV12, 48, 32);
    bool lumaDiffers = false;
    for (int n = 0; n < 6; ++n) {
        light.process(n, a.frame());
        strong.process(n, b.frame());
        for (int p = 0; p < 3; ++p) {
            const Filtering::Plane8 x = a.frame().planes[p];
            const Filtering::Plane8 y = b.frame().planes[p];
            for (int32_t row = 0; row < x.height; ++row) {
                const bool same = std::equal(x.row(row), x.row(row) + x.width, y.row(row));
                if (p > 0) {
                    ASSERT_TRUE(same) << "frame " << n << " plane " << p << " row " << row;
                }
                lumaDiffers = lumaDiffers || (p == 0 && !same);
            }
        }
    }
    EXPECT_TRUE(lumaDiffers);
}

}  // namespace
