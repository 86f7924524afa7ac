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

// Which planes of six frames differ between two denoisers of the same moving clip (a YV12 48x32 clip).
struct PlanesDiffer {
    bool plane[3] = {false, false, false};
};
PlanesDiffer planesThatDiffer(Denoiser& first, Denoiser& second) {
    FrameBuffer a(Colorspace::YV12, 48, 32), b(Colorspace::YV12, 48, 32);
    PlanesDiffer differ;
    for (int n = 0; n < 6; ++n) {
        first.process(n, a.frame());
        second.process(n, b.frame());
        for (int p = 0; p < 3; ++p) {
            const Filtering::Plane8 x = a.frame().planes[p];
            const Filtering::Plane8 y = b.frame().planes[p];
            for (int32_t row = 0; row < x.height; ++row) {
                differ.plane[p] =
                    differ.plane[p] || !std::equal(x.row(row), x.row(row) + x.width, y.row(row));
            }
        }
    }
    return differ;
}

// A settings search chooses the chroma thresholds on the chroma planes alone, keeping the luma output of
// the settings it chose on luma, and takes them from another run at the same steps as the luma choice's:
// that holds because luma never reads the chroma thresholds, nor chroma the luma ones.
TEST(Denoiser, PlanesDoNotReadEachOthersThresholds) {
    auto clip = makeClip(movingFrames(Colorspace::YV12, 48, 32, 6, 1, 1, 6.0));
    const auto settings = [&](double luma, double chroma) {
        return denoiserParameters(clip.get(), {{"edgey", Value(luma)},
                                               {"motiony", Value(3.0 * luma)},
                                               {"edgeu", Value(chroma)},
                                               {"edgev", Value(chroma + 1.0)},
                                               {"motionu", Value(4.0 * chroma)},
                                               {"motionv", Value(4.0 * chroma + 1.0)}});
    };
    Denoiser base(settings(4.0, 2.0));
    Denoiser otherChroma(settings(4.0, 20.0));
    const PlanesDiffer chromaChanged = planesThatDiffer(base, otherChroma);
    EXPECT_FALSE(chromaChanged.plane[0]);
    EXPECT_TRUE(chromaChanged.plane[1] && chromaChanged.plane[2]);

    Denoiser again(settings(4.0, 2.0));
    Denoiser otherLuma(settings(25.0, 2.0));
    const PlanesDiffer lumaChanged = planesThatDiffer(again, otherLuma);
    EXPECT_TRUE(lumaChanged.plane[0]);
    EXPECT_FALSE(lumaChanged.plane[1] || lumaChanged.plane[2]);
}

}  // namespace
