/*
 * Checks the clip that serves frames from memory: the format it adopts, how it maps requested
 * indices to stored frames, and what it counts. Most tests build a clip through one helper that
 * gives each frame its own constant sample value, so a single sample read back tells which frame
 * was served. Read requests are clamped into the clip, while writable access demands an exact
 * index. The frames handed out are views into the clip's own storage, which is why pointer
 * comparisons and writes through them are meaningful here.
 */
#include "framework/memory_clip.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/clip_fixtures.h"

namespace {

using Filtering::Colorspace;
using Filtering::Frame8;
using Filtering::FrameBuffer;
using Filtering::MemoryClip;
using Filtering::Ref;

// Frame n is filled with the value 10 + n, so frame 3 reads as 13. The cast to uint8_t keeps these
// values distinct for up to 256 frames; from n = 246 on they wrap round to 0. A count of zero
// leaves the clip empty but with its format set.
Ref<MemoryClip> numberedClip(Colorspace c, int32_t width, int32_t height, int count) {
    auto clip = Ref<MemoryClip>(new MemoryClip(c, width, height));
    for (int n = 0; n < count; ++n) {
        clip->addFrame(QuillixTest::constantFrame(c, width, height, static_cast<uint8_t>(10 + n)));
    }
    return clip;
}

TEST(MemoryClip, TakesItsFormatFromItsFrames) {
    const struct {
        Colorspace colorspace;
        int32_t width, height;
    } cases[] = {{Colorspace::YV12, 20, 10},   {Colorspace::I420, 7, 5}, {Colorspace::YUY2, 12, 3},
                 {Colorspace::YV16, 6, 9},     {Colorspace::YV24, 5, 4}, {Colorspace::Gray, 3, 2},
                 {Colorspace::Planar444, 4, 4}};
    for (const auto& c : cases) {
        auto clip =
            QuillixTest::makeClip(QuillixTest::movingFrames(c.colorspace, c.width, c.height, 3, 1, 0));
        EXPECT_EQ(clip->colorspace, c.colorspace);
        EXPECT_EQ(clip->width, c.width);
        EXPECT_EQ(clip->height, c.height);
        EXPECT_EQ(clip->frameCount, 3);
        for (int n = 0; n < 3; ++n) {
            const Frame8 frame = clip->getFrame(n);
            const Frame8 stored = clip->frameBuffer(n).frame();
            EXPECT_EQ(frame.colorspace, c.colorspace);
            for (int k = 0; k < 3; ++k) {
                // Equal pointers show that reading hands out the stored samples themselves, not a
                // copy.
                EXPECT_EQ(frame.planes[k].data, stored.planes[k].data);
                EXPECT_EQ(frame.planes[k].width, Filtering::planeWidth(c.colorspace, k, c.width));
                EXPECT_EQ(frame.planes[k].height, Filtering::planeHeight(c.colorspace, k, c.height));
            }
        }
    }
}

TEST(MemoryClip, ServesYuy2AsThreePlanesSideBySide) {
    auto clip = numberedClip(Colorspace::YUY2, 12, 3, 1);
    const Frame8 frame = clip->getFrame(0);
    const int32_t pitch = frame.planes[0].pitch;
    // A row holds 12 luma bytes and two runs of 6 chroma bytes, 24 in all. With a pitch of exactly
    // 24 the chroma planes start at bytes 12 and 18, and each plane steps by the full shared
    // pitch.
    EXPECT_GE(pitch, 24);
    EXPECT_EQ(frame.planes[1].data, frame.planes[0].data + pitch / 2);
    EXPECT_EQ(frame.planes[2].data, frame.planes[0].data + (3 * pitch) / 4);
    EXPECT_EQ(frame.planes[1].pitch, pitch);
    EXPECT_EQ(frame.planes[2].width, 6);
}

TEST(MemoryClip, ClampsReadRequestsIntoTheClip) {
    auto clip = numberedClip(Colorspace::Gray, 4, 4, 5);
    const struct {
        int requested;
        int served;
    } cases[] = {{INT_MIN, 0}, {-5, 0}, {-1, 0}, {0, 0}, {3, 3}, {4, 4}, {5, 4}, {250, 4}, {INT_MAX, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(clip->getFrame(c.requested).planes[0].data[0], 10 + c.served) << c.requested;
    }
    // Requests are counted under the frame served, not the index asked for: INT_MIN, -5, -1 and 0
    // all count for frame 0, and 4, 5, 250 and INT_MAX for frame 4. Asking for the count of an
    // index outside the clip gives 0 and does not throw.
    EXPECT_EQ(clip->fetchCount(), 9);
    EXPECT_EQ(clip->fetchCountOf(0), 4);
    EXPECT_EQ(clip->fetchCountOf(4), 4);
    EXPECT_EQ(clip->fetchCountOf(9), 0);
}

TEST(MemoryClip, WritableFramesAreServedExactlyAsAsked) {
    auto clip = numberedClip(Colorspace::YV12, 4, 4, 3);
    Frame8 frame = clip->getWritableFrame(2);
    frame.planes[1].data[0] = 77;
    EXPECT_EQ(clip->frameBuffer(2).at(1, 0, 0), 77);
    // -1 and 3 lie just outside the valid range 0 to 2; clamping here would let a caller modify
    // the wrong frame unnoticed.
    for (int n : {-1, 3, INT_MIN, INT_MAX}) {
        EXPECT_THROW(clip->getWritableFrame(n), std::out_of_range) << n;
        EXPECT_THROW(clip->frameBuffer(n), std::out_of_range) << n;
    }
}

TEST(MemoryClip, AnEmptyClipHasNoFrameToServe) {
    MemoryClip clip(Colorspace::YV12, 16, 16);
    EXPECT_EQ(clip.frameCount, 0);
    // Clamping needs at least one frame to land on, so even a read must throw here.
    EXPECT_THROW(clip.getFrame(0), std::out_of_range);
    EXPECT_THROW(clip.getWritableFrame(0), std::out_of_range);
    // Without frames there is no format to adopt. The braces matter: with parentheses this line
    // would declare a function.
    MemoryClip none{std::vector<FrameBuffer>()};
    EXPECT_EQ(none.frameCount, 0);
    EXPECT_EQ(none.colorspace, Colorspace::None);
    EXPECT_THROW(none.getFrame(3), std::out_of_range);
}

TEST(MemoryClip, RefusesFramesOfAnotherFormat) {
    MemoryClip clip(Colorspace::YV12, 16, 8);
    // Each of the three frames differs from the clip in one property only: colorspace, then
    // height, then width.
    EXPECT_THROW(clip.addFrame(FrameBuffer(Colorspace::I420, 16, 8)), std::invalid_argument);
    EXPECT_THROW(clip.addFrame(FrameBuffer(Colorspace::YV12, 16, 10)), std::invalid_argument);
    EXPECT_THROW(clip.addFrame(FrameBuffer(Colorspace::YV12, 14, 8)), std::invalid_argument);
    EXPECT_EQ(clip.frameCount, 0);
    std::vector<FrameBuffer> mixed;
    mixed.reserve(2);
    mixed.emplace_back(Colorspace::Gray, 4, 4);
    mixed.emplace_back(Colorspace::Gray, 4, 5);
    EXPECT_THROW(MemoryClip{std::move(mixed)}, std::invalid_argument);
}

TEST(MemoryClip, ViewsStayValidWhileFramesAreAdded) {
    auto clip = numberedClip(Colorspace::YV12, 8, 8, 1);
    const Frame8 first = clip->getFrame(0);
    for (int n = 0; n < 200; ++n) {
        clip->addFrame(QuillixTest::constantFrame(Colorspace::YV12, 8, 8, 1));
    }
    // Only the sample storage has to stay in place as the clip grows. The added frames hold 1, so
    // reading 10 confirms that the old view still shows frame 0.
    EXPECT_EQ(first.planes[0].data, clip->getFrame(0).planes[0].data);
    EXPECT_EQ(first.planes[2].data[7], 10);
}

TEST(MemoryClip, CountsReleasesAndFailsOnRequest) {
    auto clip = numberedClip(Colorspace::Gray, 4, 4, 6);
    clip->releaseFrames();
    clip->releaseFrames();
    EXPECT_EQ(clip->releaseCount(), 2);
    // The failing index is compared after clamping, so a request for 9 in this six-frame clip
    // fails as frame 5.
    clip->failOnFrame(5);
    EXPECT_NO_THROW(clip->getFrame(4));
    try {
        clip->getFrame(9);  // clamped to the failing frame
        FAIL() << "no failure";
    } catch (const MemoryClip::FetchFailure& failure) {
        EXPECT_EQ(failure.frame, 5);
    }
    // A negative index turns the failure off, so the same request now succeeds.
    clip->failOnFrame(-1);
    EXPECT_NO_THROW(clip->getFrame(9));
    clip->resetCounters();
    EXPECT_EQ(clip->fetchCount(), 0);
    EXPECT_EQ(clip->fetchCountOf(5), 0);
    EXPECT_EQ(clip->releaseCount(), 0);
}

}  // namespace
