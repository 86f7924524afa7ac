// Samples of 9 to 16 bits: how they enter and leave the working scale, and the denoiser over a deep clip.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "denoiser/high_depth.h"
#include "denoiser/spatial_filter.h"
#include "denoiser/working_planes.h"
#include "framework/thread_pool.h"
#include "support/clip_fixtures.h"
#include "support/filter_inspector.h"
#include "support/run.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

using Filtering::Value;

// The field names fit the import table. The export table puts the expected result in sample, and
// the narrowing table puts the 8-bit result in working.
struct SampleCase {
    int32_t bitDepth;
    int32_t sample;
    int32_t working;  // what the sample imports as
};

TEST(HighDepthSamples, ImportShiftsToTheWorkingScaleAndClampsOutOfRangeSamples) {
    // Below 16 bits the import is a left shift by 15 - depth: 9-bit 1 becomes 1 << 6 = 64. Samples
    // above the depth's maximum act as the maximum, so 9-bit 511 and 512 both give 32704. 16-bit
    // samples are halved with halves rounded up, 3 to 2, and 65535 would reach 32768, hence the
    // limit of 32767.
    const SampleCase cases[] = {
        {9, 0, 0},          {9, 1, 64},         {9, 511, 32704},    {9, 512, 32704},    {9, 65535, 32704},
        {10, 4, 128},       {10, 1023, 32736},  {10, 1024, 32736},  {12, 16, 128},      {12, 4095, 32760},
        {14, 16383, 32766}, {14, 64, 128},      {15, 32767, 32767}, {15, 32768, 32767}, {15, 128, 128},
        {16, 0, 0},         {16, 1, 1},         {16, 2, 1},         {16, 3, 2},         {16, 256, 128},
        {16, 65533, 32767}, {16, 65534, 32767}, {16, 65535, 32767},
    };
    for (const SampleCase& c : cases) {
        EXPECT_EQ(importHighDepthSample(static_cast<uint16_t>(c.sample), c.bitDepth), c.working)
            << c.bitDepth << "-bit " << c.sample;
    }
}

TEST(HighDepthSamples, ExportRoundsHalvesUpAndClampsToTheDepth) {
    // Export adds half a step before shifting right. For 8 bits the step is 128: 63 + 64 = 127
    // gives 0, 64 + 64 = 128 gives 1, and 32767 would give 256 but is held to 255. Negative values
    // become 0. 16 bits double the value instead.
    const SampleCase cases[] = {
        // {depth, expected sample, working value}
        {8, 255, 32640},    {8, 255, 32767},   {8, 254, 32575},    {8, 1, 64},         {8, 0, 63},
        {8, 0, -32768},     {9, 1, 32},        {9, 0, 31},         {9, 511, 32767},    {10, 1, 16},
        {10, 0, 15},        {10, 1023, 32767}, {10, 0, -1},        {12, 1, 4},         {12, 0, 3},
        {12, 4095, 32766},  {14, 1, 1},        {14, 0, 0},         {14, 16383, 32767}, {14, 0, -5},
        {15, 12345, 12345}, {15, 0, -1},       {15, 32767, 32767}, {16, 2, 1},         {16, 65534, 32767},
        {16, 0, -1},        {16, 256, 128},
    };
    for (const SampleCase& c : cases) {
        EXPECT_EQ(exportHighDepthSample(static_cast<WorkSample>(c.working), c.bitDepth), c.sample)
            << c.bitDepth << "-bit export of " << c.working;
    }
}

TEST(HighDepthSamples, ImportThenExportGivesEverySampleBack) {
    // The import shift leaves zero low bits, so adding half a step on export cannot reach the next
    // sample and the round trip is exact.
    for (int32_t b = lowestHighBitDepth; b <= 15; ++b) {
        for (int32_t s = 0; s < (1 << b); ++s) {
            ASSERT_EQ(exportHighDepthSample(importHighDepthSample(static_cast<uint16_t>(s), b), b), s)
                << b << "-bit " << s;
        }
    }
    // 16 bits lose the lowest one: odd samples round up to the even one above, the top one down.
    for (int32_t s = 0; s < 65536; ++s) {
        // For example, 1 and 2 both come back as 2, while 65535 would become 65536 without the
        // limit on import.
        const int32_t expected = s == 65535 ? 65534 : (s + 1) & ~1;
        ASSERT_EQ(exportHighDepthSample(importHighDepthSample(static_cast<uint16_t>(s), 16), 16), expected)
            << s;
    }
}

TEST(HighDepthSamples, NarrowingKeepsTheTopEightBits) {
    // Narrowing drops the low bits without rounding, unlike export: 16-bit 255 gives 0. A sample
    // beyond its depth saturates, as 10-bit 4000 >> 2 = 1000 gives 255.
    const SampleCase cases[] = {
        // {depth, sample, 8-bit luma}
        {9, 511, 255}, {9, 2, 1},        {9, 1, 0},        {10, 1023, 255},  {10, 4000, 255},
        {10, 7, 1},    {12, 4095, 255},  {12, 17, 1},      {16, 65535, 255}, {16, 255, 0},
        {16, 256, 1},  {15, 32767, 255}, {14, 40000, 255},
    };
    for (const SampleCase& c : cases) {
        EXPECT_EQ(narrowHighDepthSample(static_cast<uint16_t>(c.sample), c.bitDepth), c.working)
            << c.bitDepth << "-bit " << c.sample;
    }
}

// A deep clip of the 8-bit frames' samples times 2^(b - 8).
Ref<QuillixTest::DeepClip> deepCopy(const std::vector<FrameBuffer>& frames, int32_t b) {
    // The list must not be empty, since its first frame sets the format of the clip.
    const FrameBuffer& first = frames.front();
    Ref<QuillixTest::DeepClip> clip(
        new QuillixTest::DeepClip(first.colorspace(), first.width(), first.height(), b));
    for (const FrameBuffer& frame : frames) {
        // FrameBuffer::at takes the row before the column, while the callback gets x first. 8-bit
        // 255 becomes 1020 at 10 bits, which imports as 32640, the working value that exports to
        // 255 again.
        clip->addFrame([&](int k, int32_t x, int32_t y) { return frame.at(k, y, x) << (b - 8); });
    }
    return clip;
}

// Whatever the request order and the threads, the deep output is the deep export of the working samples
// of the 8-bit run over the same pictures.
TEST(HighDepthDenoiser, FollowsTheEightBitRunSampleForSample) {
    const std::vector<int> requests = {0, 1, 2, 3, 4, 5, 2, 3, 0, 5};  // slides and rebuilds
    ThreadPool pool(3);
    for (Colorspace c : {Colorspace::YV12, Colorspace::YV16, Colorspace::YV24, Colorspace::Gray}) {
        // The pictures are generated twice from the same arguments: one set goes into the 8-bit
        // clip, the other stays here to be scaled for each depth. The odd size makes the
        // subsampled planes round down.
        const std::vector<FrameBuffer> pictures = QuillixTest::movingFrames(c, 51, 37, 6, 2, 1, 6.0, 4);
        auto eightBit = QuillixTest::makeClip(QuillixTest::movingFrames(c, 51, 37, 6, 2, 1, 6.0, 4));
        Filter reference(QuillixTest::denoiserParameters(
            eightBit.get(), {{"edge", Value(6.0f)}, {"motion", Value(5.0f)}, {"iterations", Value(3)}}));
        ASSERT_EQ(reference.error, "");
        for (int32_t b : {9, 10, 12, 16}) {
            auto deep = deepCopy(pictures, b);
            Filter filter(QuillixTest::denoiserParameters(
                deep.get(), {{"edge", Value(6.0f)}, {"motion", Value(5.0f)}, {"iterations", Value(3)}}));
            ASSERT_EQ(filter.error, "");
            EXPECT_EQ(filter.bitDepth, b);
            // One depth runs with the pool and the CPU level None against the same reference, so
            // neither setting may change a sample.
            if (b == 12) {
                filter.setThreadPool(&pool);
                filter.setCpuLimit(CpuLevel::None);
            }
            FrameBuffer output8(c, 51, 37);
            QuillixTest::DeepFrameBuffer output(c, 51, 37);
            for (int n : requests) {
                // The reference goes first because the working frame it leaves behind is read
                // below. It lives on across the depths, so a new deep filter starts at frame 0
                // while the reference comes from frame 5; the output must not depend on that
                // history.
                processFrame(reference, n, output8);
                filter.process(n, output.frame);
                const WorkFrame working = interiorView(inspect(reference).ringFrame(-1));
                int mismatches = 0;
                for (int k = 0; k < planeCount(c); ++k) {
                    const Plane16& plane = output.frame.planes[k];
                    for (int32_t y = 0; y < plane.height; ++y) {
                        for (int32_t x = 0; x < plane.width; ++x) {
                            const WorkSample w = working.planes[k].row(y)[x];
                            // Confirms that the ring frame taken is the one the 8-bit output was
                            // exported from, on which the deep comparison rests.
                            ASSERT_EQ(exportHighDepthSample(w, 8), output8.at(k, y, x));
                            // Differences are counted so that a bad frame is reported once, not
                            // once per sample.
                            mismatches += plane.row(y)[x] != exportHighDepthSample(w, b) ? 1 : 0;
                        }
                    }
                }
                EXPECT_EQ(mismatches, 0)
                    << "colorspace " << static_cast<int>(c) << ", " << b << "-bit, frame " << n;
            }
        }
    }
}

TEST(HighDepthDenoiser, RefusesDepthsItCannotTakeAndMismatchedOutputs) {
    for (int32_t b : {0, 7, 17, 32}) {
        Ref<QuillixTest::DeepClip> clip(new QuillixTest::DeepClip(Colorspace::YV12, 16, 16, b));
        clip->addFrame([](int, int32_t, int32_t) { return 0; });
        Filter filter(QuillixTest::denoiserParameters(clip.get()));
        EXPECT_EQ(filter.error, "unsupported bit depth") << b;
    }
    Ref<QuillixTest::DeepClip> deep(new QuillixTest::DeepClip(Colorspace::YV12, 16, 16, 10));
    // A flat picture has to come through unchanged: 512 imports as 16384 and exports as (16384 +
    // 16) >> 5 = 512.
    deep->addFrame([](int, int32_t, int32_t) { return 512; });
    Filter deepFilter(QuillixTest::denoiserParameters(deep.get()));
    ASSERT_EQ(deepFilter.error, "");
    FrameBuffer eightBitOutput(Colorspace::YV12, 16, 16);
    // Sample width and plane size are checked at the request, not at construction. A refused call
    // leaves the filter usable, as the matching request further down shows.
    EXPECT_THROW(deepFilter.process(0, eightBitOutput.frame()), std::out_of_range);
    QuillixTest::DeepFrameBuffer wrongSize(Colorspace::YV12, 16, 14);
    EXPECT_THROW(deepFilter.process(0, wrongSize.frame), std::out_of_range);
    QuillixTest::DeepFrameBuffer output(Colorspace::YV12, 16, 16);
    deepFilter.process(0, output.frame);
    EXPECT_EQ(output.frame.planes[2].row(7)[7], 512);

    auto eightBit = QuillixTest::makeClip(QuillixTest::movingFrames(Colorspace::YV12, 16, 16, 2, 0, 0));
    Filter filter(QuillixTest::denoiserParameters(eightBit.get()));
    // The check works the other way round too: an 8-bit filter refuses a deep output of the right
    // size.
    EXPECT_THROW(filter.process(0, output.frame), std::out_of_range);
}

}  // namespace
}  // namespace Filtering::Quillix::Filters::Spatial
