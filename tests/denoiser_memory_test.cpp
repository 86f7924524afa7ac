// The denoiser's memory estimate against what its constructor really allocates: this program counts
// the bytes held through operator new (aligned or not), and reads the store's size and the carved frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "denoiser/spatial_filter.h"
#include "framework/memory_clip.h"
#include "support/clip_fixtures.h"
#include "support/filter_inspector.h"

namespace {

// Live bytes allocated through operator new. Each block carries its size in front of it.
long long liveBytes = 0;
// The header is one full maximum alignment, not just the size of a size_t, so that the pointer
// handed out after it keeps the alignment malloc gave the block.
constexpr std::size_t blockHeader = alignof(std::max_align_t);

}  // namespace

// Out of line, so that the compiler does not pair the header arithmetic with the callers' objects.
[[gnu::noinline]] void* operator new(std::size_t size) {
    void* block = std::malloc(size + blockHeader);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    // Only the requested size is counted, without the header, so that differences can be compared
    // directly with the estimate.
    liveBytes += static_cast<long long>(size);
    return static_cast<char*>(block) + blockHeader;
}
// The array forms forward to the single-object ones, so both kinds meet in one counter and use one
// block layout.
void* operator new[](std::size_t size) {
    return operator new(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (p != nullptr) {
        // The pointer must go back to the start of the block before its size can be read or the
        // block freed.
        char* block = static_cast<char*>(p) - blockHeader;
        liveBytes -= static_cast<long long>(*reinterpret_cast<std::size_t*>(block));
        std::free(block);
    }
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
// The size passed by the caller is ignored; the recorded one is subtracted, so each release
// cancels exactly what its allocation added.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
// The over-aligned forms (the progress counters that live on cache lines of their own), counted alike;
// their header is a whole alignment, so the block stays aligned.
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t alignment) {
    const std::size_t header = static_cast<std::size_t>(alignment);
    // Rounds up to a multiple of the alignment, as aligned_alloc expects. For size 100 and
    // alignment 64, (100 + 64 + 63) / 64 * 64 = 192, which leaves 128 bytes after the header.
    const std::size_t rounded = (size + header + header - 1) / header * header;
    void* block = std::aligned_alloc(header, rounded);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    liveBytes += static_cast<long long>(size);
    return static_cast<char*>(block) + header;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t alignment) noexcept {
    if (p != nullptr) {
        // The header is as long as the alignment, so the block start is found only with the
        // alignment used at allocation. These blocks must not reach the plain delete, which steps
        // back by blockHeader.
        char* block = static_cast<char*>(p) - static_cast<std::size_t>(alignment);
        liveBytes -= static_cast<long long>(*reinterpret_cast<std::size_t*>(block));
        std::free(block);
    }
}
void operator delete[](void* p, std::align_val_t alignment) noexcept {
    operator delete(p, alignment);
}
void operator delete(void* p, std::size_t, std::align_val_t alignment) noexcept {
    operator delete(p, alignment);
}
void operator delete[](void* p, std::size_t, std::align_val_t alignment) noexcept {
    operator delete(p, alignment);
}

namespace {

using Filtering::Colorspace;
using Filtering::Value;
using Filtering::WorkFrame;
using Filtering::Quillix::DenoiserMemory;
using Filtering::Quillix::Filters::Spatial::Filter;
using Filtering::Quillix::Filters::Spatial::inspect;

// Counts pitch times height, so padding at the end of rows is included. The casts come before the
// multiplication to keep it in 64 bits.
uint64_t frameBytes(const WorkFrame& frame) {
    uint64_t bytes = 0;
    for (int i = 0; i < frame.planeCount(); ++i) {
        bytes += static_cast<uint64_t>(frame.planes[i].pitch) *
                 static_cast<uint64_t>(frame.planes[i].height) * sizeof(Filtering::WorkSample);
    }
    return bytes;
}

struct Geometry {
    Colorspace colorspace;
    int32_t width;
    int32_t height;
    int32_t iterations;
};

class DenoiserMemoryEstimate : public ::testing::TestWithParam<Geometry> {};

// The estimate is made from the geometry alone, before a filter exists, and is then compared with
// the bytes counted during construction and the frames found inside the filter.
TEST_P(DenoiserMemoryEstimate, MatchesWhatTheConstructorAllocates) {
    const Geometry g = GetParam();
    auto clip = QuillixTest::makeClip(QuillixTest::movingFrames(g.colorspace, g.width, g.height, 3, 1, 0));
    const DenoiserMemory estimate = Filter::memoryNeeded(g.colorspace, g.width, g.height, g.iterations);
    const Filtering::Parameters parameters =
        QuillixTest::denoiserParameters(clip.get(), {{"iterations", Value(g.iterations)}});
    // Taken after the clip, the estimate and the parameters exist, so that the difference holds
    // only what the filter's constructor keeps.
    const long long before = liveBytes;
    const Filter filter(parameters);
    // Read straight after construction, before inspect and the assertions can allocate anything of
    // their own.
    const long long held = liveBytes - before;
    ASSERT_EQ(filter.error, "");

    const auto view = inspect(filter);
    // The store does not pass through the counted operators, so its size is read from the filter
    // itself.
    EXPECT_EQ(estimate.workStoreReserved, view.workStoreSamples() * sizeof(Filtering::WorkSample));
    uint64_t used = frameBytes(view.guideFrame()) + frameBytes(*view.spareFrame());
    // Ring frames are numbered from -1, so a ring of 7 frames runs from -1 to 5.
    for (int p = -1; p < view.ringFrameCount() - 1; ++p) {
        used += frameBytes(view.ringFrame(p));
    }
    EXPECT_EQ(estimate.workStoreUsed, used);
    EXPECT_GE(estimate.motionFields, static_cast<uint64_t>(view.motionFieldCount()) * 2 *
                                         view.motionFieldRecords() *
                                         sizeof(Filtering::Quillix::Filters::Spatial::BlockMotion));
    // Everything but the store comes through operator new; the filter's copy of its parameters (names
    // and formula texts) is the only other thing it keeps.
    const uint64_t throughNew = estimate.motionFields + estimate.tables + estimate.records;
    EXPECT_GE(static_cast<uint64_t>(held), throughNew);
    EXPECT_LE(static_cast<uint64_t>(held), throughNew + 8192) << "an allocation the estimate misses";
    // The reserved and used totals differ only in the work store; the other parts count in full in
    // both.
    EXPECT_EQ(estimate.reserved(), estimate.workStoreReserved + throughNew);
    EXPECT_EQ(estimate.used(), estimate.workStoreUsed + throughNew);
}

// "YV12_64x48_iterations_0": the case's name in test listings.
std::string geometryName(const ::testing::TestParamInfo<Geometry>& info) {
    // Indexed by the numeric value of the colorspace, so the order must match the enumeration. If
    // colorspaceCount grew without a new name here, the last pointer would be null and could not
    // be turned into a string. The names use only letters and digits, as test names require.
    const char* const names[Filtering::colorspaceCount] = {"None", "Gray", "YV12", "I420",
                                                           "YUY2", "YV16", "YV24", "Planar444"};
    const Geometry& geometry = info.param;
    return std::string(names[static_cast<int32_t>(geometry.colorspace)]) + "_" +
           std::to_string(geometry.width) + "x" + std::to_string(geometry.height) + "_iterations_" +
           std::to_string(geometry.iterations);
}

// The cases include zero iterations, odd sizes that do not divide evenly for subsampled chroma,
// and a frame with luma alone.
INSTANTIATE_TEST_SUITE_P(
    Geometries, DenoiserMemoryEstimate,
    ::testing::Values(Geometry{Colorspace::YV12, 64, 48, 0}, Geometry{Colorspace::YV12, 333, 177, 5},
                      Geometry{Colorspace::YV24, 100, 40, 3}, Geometry{Colorspace::YV16, 96, 64, 9},
                      Geometry{Colorspace::Gray, 17, 9, 7}, Geometry{Colorspace::YUY2, 48, 32, 2}),
    geometryName);

// A deeper source adds the 8-bit luma of every window frame, and nothing else.
TEST(DenoiserMemoryEstimate, CountsTheNarrowedLumaOfDeepSources) {
    for (const Geometry g : {Geometry{Colorspace::YV12, 333, 177, 5}, Geometry{Colorspace::Gray, 17, 9, 0}}) {
        Filtering::Ref<QuillixTest::DeepClip> clip(
            new QuillixTest::DeepClip(g.colorspace, g.width, g.height, 10));
        // The modulo keeps samples within 10 bits: at x = 332, y = 176 the sum 2188 becomes 140.
        clip->addFrame([](int, int32_t x, int32_t y) { return (x * 5 + y * 3) % 1024; });
        const DenoiserMemory eightBit = Filter::memoryNeeded(g.colorspace, g.width, g.height, g.iterations);
        const DenoiserMemory estimate =
            Filter::memoryNeeded(g.colorspace, g.width, g.height, g.iterations, 10);
        EXPECT_EQ(eightBit.narrowedLuma, 0u);
        // One byte per luma sample for iterations + 2 frames: 7 * 333 * 177 = 412587 bytes in the
        // first case and 2 * 17 * 9 = 306 in the second. It is a lower bound, so padding may add
        // to it.
        EXPECT_GE(estimate.narrowedLuma, static_cast<uint64_t>(g.iterations + 2) * g.width * g.height);
        EXPECT_EQ(estimate.used(), eightBit.used() + estimate.narrowedLuma);
        const Filtering::Parameters parameters =
            QuillixTest::denoiserParameters(clip.get(), {{"iterations", Value(g.iterations)}});
        const long long before = liveBytes;
        const Filter filter(parameters);
        const long long held = liveBytes - before;
        ASSERT_EQ(filter.error, "");
        // The narrowed luma also comes through operator new, so it joins the sum that the counted
        // bytes are held against.
        const uint64_t throughNew =
            estimate.motionFields + estimate.tables + estimate.records + estimate.narrowedLuma;
        EXPECT_GE(static_cast<uint64_t>(held), throughNew);
        EXPECT_LE(static_cast<uint64_t>(held), throughNew + 8192) << "an allocation the estimate misses";
    }
}

TEST(DenoiserMemoryEstimate, AbsurdSizesSaturateInsteadOfWrapping) {
    // Width times height alone is close to 2^62 here, so planes, frames and sample size push the
    // product past 64 bits. A wrapped result could look like a small, affordable amount, whereas
    // UINT64_MAX exceeds any real limit.
    const DenoiserMemory huge = Filter::memoryNeeded(Colorspace::YV24, INT32_MAX, INT32_MAX, INT32_MAX);
    EXPECT_EQ(huge.reserved(), UINT64_MAX);
    EXPECT_EQ(huge.used(), UINT64_MAX);
    // 16384x16384 4:4:4 with the default 5 iterations: nine working frames of three planes.
    const DenoiserMemory large = Filter::memoryNeeded(Colorspace::YV24, 16384, 16384, 5);
    // Each plane is two samples wider and higher than the picture, and a working sample takes 2
    // bytes. The product is 14499053784, beyond 32 bits, which is why the first factor is a
    // uint64_t.
    EXPECT_EQ(large.workStoreUsed, uint64_t{3} * 16386 * 16386 * 9 * 2);
    const DenoiserMemory subsampled = Filter::memoryNeeded(Colorspace::YV12, 16384, 16384, 5);
    // Chroma is halved in both directions before the two extra samples are added: 16384 / 2 + 2 =
    // 8194.
    EXPECT_EQ(subsampled.workStoreUsed, (uint64_t{16386} * 16386 + 2 * uint64_t{8194} * 8194) * 9 * 2);
    // The reservation does not shrink with subsampling; only the used part does.
    EXPECT_EQ(subsampled.workStoreReserved, large.workStoreReserved);
}

}  // namespace
