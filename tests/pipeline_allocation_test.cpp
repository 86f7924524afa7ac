// Frame processing must allocate nothing: this program counts every global allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "denoiser/spatial_filter.h"
#include "framework/memory_clip.h"
#include "support/clip_fixtures.h"

namespace {

// Counts calls and is never lowered by a delete, so a buffer taken and freed again within one
// frame still shows.
long allocations = 0;

}  // namespace

// Replaces the global operator for the whole program. It must take its memory from malloc, since
// using new here would call itself. A size of zero asks for one byte, because malloc(0) may return
// null and would then look like a failure.
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted exactly once.
void* operator new[](std::size_t size) {
    return operator new(size);
}
// The replaced deletes must all hand memory back with free, because the blocks come from malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using Filtering::Colorspace;
using Filtering::Value;

TEST(PipelineAllocation, ProcessingAllocatesNothing) {
    for (Colorspace c : {Colorspace::YV12, Colorspace::YUY2, Colorspace::Gray}) {
        auto clip = QuillixTest::makeClip(QuillixTest::movingFrames(c, 48, 32, 8, 2, 1, 5.0));
        for (int32_t r : {0, 1, 4}) {
            const long atStart = allocations;
            Filtering::Quillix::Filters::Spatial::Filter filter(
                QuillixTest::denoiserParameters(clip.get(), {{"iterations", Value(r)}}));
            ASSERT_EQ(filter.error, "");
            Filtering::FrameBuffer output(c, 48, 32);
            const Filtering::Frame8 view = output.frame();
            // Taken after the filter and the output exist, so the later comparison covers the
            // process calls alone.
            const long before = allocations;
            ASSERT_GT(before, atStart);                     // the counter sees construction
            for (int n : {0, 1, 2, 3, 7, 8, 9, 3, 3, 0}) {  // slides and rebuilds
                filter.process(n, view);
                clip->releaseFrames();
            }
            EXPECT_EQ(allocations, before) << static_cast<int>(c) << " R=" << r;
        }
    }
}

TEST(PipelineAllocation, DeepProcessingAllocatesNothing) {
    for (Colorspace c : {Colorspace::YV12, Colorspace::Gray}) {
        Filtering::Ref<QuillixTest::DeepClip> clip(new QuillixTest::DeepClip(c, 48, 32, 10));
        for (int n = 0; n < 8; ++n) {
            // Samples must fit in 10 bits, 0 to 1023. With k at 0 the largest is 47 * 13 + 31 * 7
            // + 7 * 5 = 863.
            clip->addFrame([n](int k, int32_t x, int32_t y) { return (x * 13 + y * 7 + n * 5 + k) % 1024; });
        }
        for (int32_t r : {0, 1, 4}) {
            Filtering::Quillix::Filters::Spatial::Filter filter(
                QuillixTest::denoiserParameters(clip.get(), {{"iterations", Value(r)}}));
            ASSERT_EQ(filter.error, "");
            QuillixTest::DeepFrameBuffer output(c, 48, 32);
            const long before = allocations;
            // With eight source frames, 8 and 9 lie past the end. The steps to 7, back to 3, 3
            // again and 0 are not successors, so they rebuild.
            for (int n : {0, 1, 2, 3, 7, 8, 9, 3, 3, 0}) {
                filter.process(n, output.frame);
            }
            EXPECT_EQ(allocations, before) << static_cast<int>(c) << " R=" << r;
        }
    }
}

}  // namespace
