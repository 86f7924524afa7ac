/*
 * Checks the conversion between 8-bit planes and planes of wider working samples that carry a
 * one-sample border, and the filling of that border. Import stores a level times 128 and export
 * rounds back to the nearest level and clamps it, so a round trip loses nothing. The frame tests
 * share one table of sizes and compare sample by sample after importing into the interior view of
 * a work frame. Conversions are given the interior only, while fillBorder takes the whole plane,
 * border included; coordinates of -1 and of the width or height address the border.
 */
#include "denoiser/working_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "framework/frame_buffer.h"
#include "support/kernel_fixtures.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

using QuillixTest::Plane8Buffer;
using QuillixTest::WorkFrameBuffer;
using QuillixTest::WorkPlaneBuffer;

struct FrameSize {
    Colorspace colorspace;
    int32_t width;
    int32_t height;
};

// Odd sizes make the chroma size of subsampled formats depend on rounding, and the smallest frames
// leave planes of a single sample.
const FrameSize frameSizes[] = {
    {Colorspace::Gray, 5, 4},      {Colorspace::YV12, 35, 21}, {Colorspace::I420, 2, 2},
    {Colorspace::YUY2, 20, 7},     {Colorspace::YV24, 7, 3},   {Colorspace::YV16, 9, 5},
    {Colorspace::Planar444, 1, 1},
};

TEST(InteriorView, DescribesTheInteriorOfEveryPlaneAndNothingElse) {
    for (const FrameSize& size : frameSizes) {
        SCOPED_TRACE(static_cast<int>(size.colorspace));
        WorkFrameBuffer buffer(size.colorspace, size.width, size.height);
        const WorkFrame whole = buffer.whole();
        const WorkFrame view = interiorView(whole);
        EXPECT_EQ(view.colorspace, size.colorspace);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            if (i < planeCount(size.colorspace)) {
                // The whole plane starts at the top-left border corner, so one pitch down and one
                // sample right is interior sample (0, 0). The pitch stays the same because the
                // view looks into the same storage.
                EXPECT_EQ(view.planes[i].data, whole.planes[i].data + whole.planes[i].pitch + 1);
                EXPECT_EQ(view.planes[i].pitch, whole.planes[i].pitch);
                EXPECT_EQ(view.planes[i].width, planeWidth(size.colorspace, i, size.width));
                EXPECT_EQ(view.planes[i].height, planeHeight(size.colorspace, i, size.height));
            } else {
                // Entries past planeCount must be null and empty, so that code looping over all
                // three finds nothing to process there.
                EXPECT_EQ(view.planes[i].data, nullptr);
                EXPECT_EQ(view.planes[i].width, 0);
                EXPECT_EQ(view.planes[i].height, 0);
            }
        }
    }
}

TEST(ImportExport, RoundTripReproducesEverySample) {
    // The fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const FrameSize& size : frameSizes) {
        SCOPED_TRACE(static_cast<int>(size.colorspace));
        FrameBuffer source(size.colorspace, size.width, size.height);
        std::uniform_int_distribution<int> level(0, 255);
        for (int i = 0; i < planeCount(size.colorspace); ++i) {
            const Plane8& p = source.frame().planes[i];
            for (int32_t y = 0; y < p.height; ++y) {
                for (int32_t x = 0; x < p.width; ++x) {
                    source.at(i, y, x) = static_cast<uint8_t>(level(random));
                }
            }
            // The extremes must survive too.
            source.at(i, 0, 0) = 255;
            // This write comes second, so in a one-sample plane the 0 replaces the 255 and only
            // the low extreme is tried.
            source.at(i, p.height - 1, p.width - 1) = 0;
        }

        WorkFrameBuffer work(size.colorspace, size.width, size.height);
        importFrame(source.frame(), work.interior());
        for (int i = 0; i < work.planeCount(); ++i) {
            const WorkPlaneBuffer& plane = work.plane(i);
            for (int32_t y = 0; y < plane.height(); ++y) {
                for (int32_t x = 0; x < plane.width(); ++x) {
                    // The highest level, 255, becomes 255 * 128 = 32640.
                    ASSERT_EQ(plane.at(y, x), source.at(i, y, x) * 128) << i << " " << y << " " << x;
                }
            }
        }

        FrameBuffer output(size.colorspace, size.width, size.height);
        exportFrame(output.frame(), work.interior());
        EXPECT_TRUE(samplesEqual(source, output));
    }
}

TEST(ImportExport, ImportNeverWritesTheBorder) {
    for (const FrameSize& size : frameSizes) {
        SCOPED_TRACE(static_cast<int>(size.colorspace));
        FrameBuffer source(size.colorspace, size.width, size.height);
        WorkFrameBuffer work(size.colorspace, size.width, size.height);
        // Paints border, interior and row padding with a value that no import can produce, since
        // levels map to 0 to 32640. A stray write then shows in the border, and a missed one in
        // the interior.
        for (int i = 0; i < work.planeCount(); ++i) {
            WorkPlane whole = work.plane(i).whole();
            std::fill(whole.data, whole.data + static_cast<std::ptrdiff_t>(whole.pitch) * whole.height,
                      static_cast<WorkSample>(-77));
        }
        importFrame(source.frame(), work.interior());
        for (int i = 0; i < work.planeCount(); ++i) {
            const WorkPlaneBuffer& plane = work.plane(i);
            for (int32_t y = -1; y <= plane.height(); ++y) {
                for (int32_t x = -1; x <= plane.width(); ++x) {
                    const bool inside = y >= 0 && y < plane.height() && x >= 0 && x < plane.width();
                    // The source is left as constructed and its samples count as 0, so 0 marks
                    // where the import wrote.
                    ASSERT_EQ(plane.at(y, x), inside ? 0 : -77) << i << " " << y << " " << x;
                }
            }
        }
    }
}

TEST(ExportPlane, RoundsHalvesUpAndClampsToEightBits) {
    struct Case {
        WorkSample working;
        uint8_t level;
    };
    // Rounding adds half a step, 64, before dividing by 128: 191 gives 255 / 128, so 1, while 192
    // gives 256 / 128, so 2. At the top, 32703 + 64 is 32767, the largest signed 16-bit value, and
    // 32704 + 64 is one more, so the pair catches a sum that wraps instead of clamping to 255.
    // Negative values must end at 0.
    const Case cases[] = {
        {32640, 255}, {32639, 255}, {32575, 254}, {64, 1},      {63, 0},      {0, 0},      {32703, 255},
        {32704, 255}, {32767, 255}, {-1, 0},      {-64, 0},     {-65, 0},     {-32768, 0}, {128, 1},
        {191, 1},     {192, 2},     {16384, 128}, {16383, 128}, {16319, 127},
    };
    const int32_t count = static_cast<int32_t>(std::size(cases));
    WorkPlaneBuffer working(count, 1);
    for (int32_t i = 0; i < count; ++i) {
        working.at(0, i) = cases[i].working;
    }
    // The start value 99 is none of the expected levels, so an unwritten sample fails.
    Plane8Buffer output(count, 1, 99);
    const WorkPlane interior = working.interior();
    exportPlane(interior.data, interior.pitch, output.data(), output.pitch(), count, 1);
    for (int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(output.at(0, i), cases[i].level) << "working " << cases[i].working;
    }
}

TEST(ImportExport, EachSideStepsRowsByItsOwnPitch) {
    constexpr int32_t width = 6;
    constexpr int32_t height = 4;
    // Rows of 6 samples lie 11 apart here and 9 apart in the output below, so using one side's
    // pitch for the other would shift every row after the first.
    Plane8Buffer source(width, height, 0, width + 5);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            source.at(y, x) = static_cast<uint8_t>(10 * y + x);
        }
    }
    WorkPlaneBuffer working(width, height);
    const WorkPlane interior = working.interior();
    importPlane(source.data(), source.pitch(), interior.data, interior.pitch, width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            EXPECT_EQ(working.at(y, x), (10 * y + x) * 128);
        }
    }

    Plane8Buffer output(width, height, 0, width + 3);
    // Marks the padding too. The samples reach only 35 (row 3, column 5), so 0xAA, which is 170,
    // can't be mistaken for one, and the check over the full pitch proves that export stops at the
    // width.
    std::fill(output.data(), output.data() + static_cast<std::ptrdiff_t>(output.pitch()) * height,
              uint8_t{0xAA});
    exportPlane(interior.data, interior.pitch, output.data(), output.pitch(), width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < output.pitch(); ++x) {
            const uint8_t sample = output.data()[static_cast<std::ptrdiff_t>(y) * output.pitch() + x];
            EXPECT_EQ(sample, x < width ? 10 * y + x : 0xAA) << y << " " << x;
        }
    }
}

TEST(FillBorder, ReplicatesTheNearestInteriorSample) {
    struct Size {
        int32_t width;
        int32_t height;
    };
    // With a single row or column, the borders on both sides must copy the same interior samples.
    const Size sizes[] = {{1, 1}, {2, 1}, {1, 3}, {4, 3}, {6, 5}, {2, 2}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
        WorkPlaneBuffer plane(size.width, size.height, -1);
        for (int32_t y = 0; y < size.height; ++y) {
            for (int32_t x = 0; x < size.width; ++x) {
                // The value encodes the position: row 1, column 2 holds 203. It therefore tells
                // which sample a border cell was copied from, and never equals the initial -1.
                plane.at(y, x) = static_cast<WorkSample>(100 * (y + 1) + x + 1);
            }
        }
        fillBorder(plane.whole());
        for (int32_t y = -1; y <= size.height; ++y) {
            for (int32_t x = -1; x <= size.width; ++x) {
                // Clamping gives the expected source: row -1 maps to 0 and row height to height -
                // 1. Interior coordinates map to themselves, so this also checks that the interior
                // is unchanged.
                const int32_t nearestY = std::clamp(y, 0, size.height - 1);
                const int32_t nearestX = std::clamp(x, 0, size.width - 1);
                EXPECT_EQ(plane.at(y, x), 100 * (nearestY + 1) + nearestX + 1) << y << " " << x;
            }
        }
    }
}

TEST(FillBorder, CornersTakeTheDiagonalInteriorCorner) {
    // Each interior corner has its own number and the samples between them stay 0, so a swapped
    // corner or one copied from the wrong neighbour is told apart.
    WorkPlaneBuffer plane(3, 2, 0);
    plane.at(0, 0) = 1;
    plane.at(0, 2) = 2;
    plane.at(1, 0) = 3;
    plane.at(1, 2) = 4;
    fillBorder(plane.whole());
    EXPECT_EQ(plane.at(-1, -1), 1);
    EXPECT_EQ(plane.at(-1, 3), 2);
    EXPECT_EQ(plane.at(2, -1), 3);
    EXPECT_EQ(plane.at(2, 3), 4);
}

TEST(FillBorder, ThreeByThreePlaneTakesItsOneInteriorSampleEverywhere) {
    std::vector<WorkSample> samples(9, 0);
    // Index 4 is row 1, column 1, the only sample that isn't border.
    samples[4] = 4321;
    fillBorder(WorkPlane(samples.data(), 3, 3, 3));
    EXPECT_EQ(samples, std::vector<WorkSample>(9, 4321));
}

TEST(FillBorder, PlaneWithoutInteriorIsLeftAlone) {
    struct Size {
        int32_t width;
        int32_t height;
    };
    // These sizes include the border, so a width or height below 3 leaves no interior sample to
    // copy from, even when the other side is long enough, as in 2x5.
    const Size sizes[] = {{2, 2}, {2, 5}, {5, 2}, {1, 1}, {0, 0}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
        std::vector<WorkSample> samples(static_cast<std::size_t>(size.width * size.height), 55);
        // An empty vector's data() need not be null, so the 0x0 case passes null explicitly.
        fillBorder(
            WorkPlane(samples.empty() ? nullptr : samples.data(), size.width, size.width, size.height));
        EXPECT_EQ(samples, std::vector<WorkSample>(samples.size(), 55));
    }
}

}  // namespace
}  // namespace Filtering::Quillix::Filters::Spatial
