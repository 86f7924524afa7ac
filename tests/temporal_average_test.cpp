#include "denoiser/temporal_average.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "framework/frame_buffer.h"
#include "framework/thread_pool.h"
#include "support/average_reference.h"
#include "support/clip_fixtures.h"

namespace {

using Filtering::Colorspace;
using Filtering::Frame8;
using Filtering::FrameBuffer;
using Filtering::Plane8;
using namespace Filtering::Quillix::Filters::Spatial;

TEST(MatchWeight, FullAtNoCostNoneFromTheThreshold) {
    struct Case {
        int32_t cost;
        int32_t threshold;
        int32_t weight;
    };
    for (const Case c :
         {Case{0, 1000, 256}, Case{-5, 1000, 256}, Case{500, 1000, 153}, Case{999, 1000, 0},
          Case{998, 1000, 0}, Case{990, 1000, 2}, Case{1000, 1000, 0}, Case{5000, 1000, 0}, Case{0, 0, 0},
          Case{0, -3, 0}, Case{2147483647, 2147483647, 0}, Case{1, 2147483647, 255}}) {
        EXPECT_EQ(matchWeight(c.cost, c.threshold), c.weight) << c.cost << " " << c.threshold;
    }
}

TEST(NormalizeWeights, SharesOfExactly4096WithTheCentreTakingTheRest) {
    struct Case {
        std::vector<int32_t> raw;
        int32_t centre;
        std::vector<int32_t> normalized;
    };
    const std::vector<Case> cases = {
        {{256}, 0, {4096}},
        {{256, 256}, 0, {2048, 2048}},
        {{256, 0, 0, 0, 0}, 0, {4096, 0, 0, 0, 0}},
        {{256, 256, 256}, 0, {1366, 1365, 1365}},
        {{128, 256, 1}, 1, {1362, 2723, 11}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> out(c.raw.size());
        normalizeWeights(c.raw.data(), static_cast<int32_t>(c.raw.size()), c.centre, out.data());
        int32_t sum = 0;
        for (int32_t w : out) {
            sum += w;
        }
        EXPECT_EQ(sum, 4096);
        EXPECT_EQ(out, c.normalized);
    }
}

// Random plane of width x height with a pitch a few samples wider.
struct RandomPlane {
    std::vector<uint8_t> samples;
    Plane8 plane;
    RandomPlane(int32_t width, int32_t height, std::mt19937& random)
        : samples(static_cast<std::size_t>((width + 3) * height)) {
        for (uint8_t& s : samples) {
            s = static_cast<uint8_t>(random() & 255);
        }
        plane = Plane8(samples.data(), width + 3, width, height);
    }
};

struct RowsCase {
    const char* name;
    int32_t width;
    int32_t height;
    int32_t horizontalShift;
    int32_t verticalShift;
    int32_t blockColumns;
    int32_t blockRows;
    int32_t neighbours;
    int32_t reach;  // displacements from -reach to reach
};

class AverageRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(AverageRows, MatchesTheSampleBySampleReference) {
    const RowsCase& c = GetParam();
    std::mt19937 random(static_cast<uint32_t>(c.width * 131 + c.height * 7 + c.neighbours));
    const int32_t threshold = 3000;
    RandomPlane centre(c.width, c.height, random);
    std::vector<RandomPlane> neighbours;
    std::vector<std::vector<BlockMotion>> fields;
    const int32_t records = c.blockColumns * c.blockRows;
    for (int32_t k = 0; k < c.neighbours; ++k) {
        neighbours.emplace_back(c.width, c.height, random);
        fields.emplace_back(static_cast<std::size_t>(records));
        for (BlockMotion& m : fields.back()) {
            // Displacements past the plane (they are clamped), odd negative ones, costs on both sides
            // of the threshold.
            m.dx = static_cast<int32_t>(random() % static_cast<uint32_t>(2 * c.reach + 1)) - c.reach;
            m.dy = static_cast<int32_t>(random() % static_cast<uint32_t>(2 * c.reach + 1)) - c.reach;
            m.cost = static_cast<int32_t>(random() % 4000) - 100;
        }
    }
    AverageArguments arguments;
    std::vector<const BlockMotion*> fieldPointers;
    std::vector<Plane8> neighbourPlanes;
    for (int32_t k = 0; k < c.neighbours; ++k) {
        // Every third neighbour is left out.
        const bool used = k % 3 != 2;
        arguments.neighbours[k] = neighbours[static_cast<std::size_t>(k)].plane;
        arguments.fields[k] = used ? fields[static_cast<std::size_t>(k)].data() : nullptr;
        neighbourPlanes.push_back(neighbours[static_cast<std::size_t>(k)].plane);
        fieldPointers.push_back(arguments.fields[k]);
    }
    arguments.neighbourCount = c.neighbours;
    std::vector<int32_t> weights(static_cast<std::size_t>(records * (c.neighbours + 1)) + 1);
    blockWeights(weights.data(), c.neighbours + 1, arguments.fields, c.neighbours, 0,
                 static_cast<std::size_t>(records), threshold);
    arguments.weights = weights.data();
    arguments.blockColumns = c.blockColumns;
    arguments.blockRows = c.blockRows;
    arguments.horizontalShift = c.horizontalShift;
    arguments.verticalShift = c.verticalShift;
    RandomPlane actual(c.width, c.height, random);
    RandomPlane expected(c.width, c.height, random);
    arguments.destination = actual.plane;
    arguments.centre = centre.plane;
    // In two bands split at an odd row, as threads would run it.
    const int32_t split = c.height / 2 | 1;
    averageRows(arguments, 0, std::min(split, c.height));
    averageRows(arguments, std::min(split, c.height), c.height);
    QuillixTest::referenceAveragePlane(expected.plane, centre.plane, neighbourPlanes, fieldPointers,
                                       c.blockColumns, c.blockRows, c.horizontalShift, c.verticalShift,
                                       threshold);
    for (int32_t y = 0; y < c.height; ++y) {
        for (int32_t x = 0; x < c.width; ++x) {
            ASSERT_EQ(actual.plane.row(y)[x], expected.plane.row(y)[x]) << "at " << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, AverageRows,
                         ::testing::Values(RowsCase{"LumaWithPartialBlocks", 53, 37, 0, 0, 3, 2, 4, 20},
                                           RowsCase{"LumaSmallDisplacements", 93, 70, 0, 0, 5, 4, 6, 3},
                                           RowsCase{"Chroma420", 26, 18, 1, 1, 3, 2, 6, 20},
                                           RowsCase{"Chroma420SmallDisplacements", 60, 40, 1, 1, 7, 5, 4, 4},
                                           RowsCase{"Chroma422", 26, 37, 1, 0, 3, 2, 2, 20},
                                           RowsCase{"EightNeighbours", 48, 32, 0, 0, 3, 2, 8, 5},
                                           RowsCase{"NoNeighbours", 35, 17, 0, 0, 2, 1, 0, 0},
                                           RowsCase{"EmptyGrid", 10, 7, 0, 0, 0, 0, 4, 20}),
                         [](const ::testing::TestParamInfo<RowsCase>& info) {
                             return std::string(info.param.name);
                         });

// Feeds frames in order as the tool does and collects every averaged frame.
std::vector<FrameBuffer> averageAll(const std::vector<FrameBuffer>& frames, int32_t radius, int32_t threshold,
                                    Filtering::ThreadPool* pool, Filtering::Quillix::CpuLevel cpu) {
    const Frame8 first = frames.front().frame();
    TemporalAverager averager(first.colorspace, first.planes[0].width, first.planes[0].height, radius,
                              threshold);
    averager.setThreadPool(pool);
    averager.setCpuLimit(cpu);
    std::vector<FrameBuffer> out;
    const int64_t count = static_cast<int64_t>(frames.size());
    auto emit = [&](int64_t n, int64_t last) {
        out.emplace_back(first.colorspace, first.planes[0].width, first.planes[0].height);
        averager.average(n, 0, last, out.back().frame());
    };
    for (int64_t m = 0; m < count; ++m) {
        const Frame8 slot = averager.frameSlot(m);
        const Frame8 source = frames[static_cast<std::size_t>(m)].frame();
        for (int p = 0; p < source.planeCount(); ++p) {
            for (int32_t y = 0; y < source.planes[p].height; ++y) {
                std::copy_n(source.planes[p].row(y), source.planes[p].width, slot.planes[p].row(y));
            }
        }
        if (m >= radius) {
            emit(m - radius, m);
        }
    }
    for (int64_t n = std::max<int64_t>(0, count - radius); n < count; ++n) {
        emit(n, count - 1);
    }
    return out;
}

struct FramesCase {
    const char* name;
    Colorspace colorspace;
    int32_t width;
    int32_t height;
    int32_t frames;
    int32_t radius;
};

class Averager : public ::testing::TestWithParam<FramesCase> {};

TEST_P(Averager, MatchesTheReferenceForEveryThreadCountAndInstructionSet) {
    const FramesCase& c = GetParam();
    const std::vector<FrameBuffer> frames =
        QuillixTest::movingFrames(c.colorspace, c.width, c.height, c.frames, 3, -1, 6.0, 5);
    const int32_t threshold = 2500;
    std::vector<Frame8> views;
    for (const FrameBuffer& f : frames) {
        views.push_back(f.frame());
    }
    std::vector<FrameBuffer> expected;
    for (int32_t n = 0; n < c.frames; ++n) {
        expected.emplace_back(c.colorspace, c.width, c.height);
        QuillixTest::referenceAverageFrame(expected.back().frame(), views, n, 0, c.frames - 1, c.radius,
                                           threshold);
    }
    Filtering::ThreadPool three(3);
    Filtering::ThreadPool eight(8);
    struct Run {
        Filtering::ThreadPool* pool;
        Filtering::Quillix::CpuLevel cpu;
    };
    for (const Run run :
         {Run{nullptr, Filtering::Quillix::CpuLevel::None}, Run{nullptr, Filtering::Quillix::highestCpuLevel},
          Run{&three, Filtering::Quillix::highestCpuLevel},
          Run{&eight, Filtering::Quillix::CpuLevel::None}}) {
        {
            Filtering::ThreadPool* pool = run.pool;
            const Filtering::Quillix::CpuLevel cpu = run.cpu;
            const std::vector<FrameBuffer> actual = averageAll(frames, c.radius, threshold, pool, cpu);
            ASSERT_EQ(actual.size(), expected.size());
            for (std::size_t n = 0; n < actual.size(); ++n) {
                EXPECT_TRUE(samplesEqual(actual[n], expected[n]))
                    << "frame " << n << " threads " << (pool ? pool->threadCount() : 1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, Averager,
                         ::testing::Values(FramesCase{"Yv12", Colorspace::YV12, 50, 40, 6, 2},
                                           FramesCase{"Yv16Radius3", Colorspace::YV16, 40, 35, 5, 3},
                                           FramesCase{"Yv24Radius1", Colorspace::YV24, 40, 33, 3, 1},
                                           FramesCase{"GraySmallerThanABlock", Colorspace::Gray, 14, 9, 4, 2},
                                           FramesCase{"OneFrame", Colorspace::YV12, 32, 32, 1, 2}),
                         [](const ::testing::TestParamInfo<FramesCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Averager, AStillClipStaysAsItIsAndAnUnrelatedNeighbourCountsForNothing) {
    // Identical frames: every match costs 0 and averages equal samples.
    const FrameBuffer still = QuillixTest::texturedFrame(Colorspace::YV12, 48, 32, 0, 0);
    std::vector<FrameBuffer> frames;
    for (int i = 0; i < 5; ++i) {
        frames.push_back(QuillixTest::copyFrame(still));
    }
    for (const FrameBuffer& f : averageAll(frames, 2, 1000, nullptr, Filtering::Quillix::highestCpuLevel)) {
        EXPECT_TRUE(samplesEqual(f, still));
    }
    // Frames of independent noise: with a threshold below any match cost, each frame keeps its own.
    std::vector<FrameBuffer> noise;
    for (uint32_t i = 0; i < 5; ++i) {
        noise.push_back(QuillixTest::constantFrame(Colorspace::YV12, 48, 32, 128));
        QuillixTest::addNoise(noise.back(), 40.0, 100 + i);
    }
    const std::vector<FrameBuffer> kept =
        averageAll(noise, 2, 200, nullptr, Filtering::Quillix::highestCpuLevel);
    for (std::size_t n = 0; n < noise.size(); ++n) {
        EXPECT_TRUE(samplesEqual(kept[n], noise[n])) << n;
    }
}

TEST(Averager, RefusesARadiusOutOfRange) {
    EXPECT_THROW(TemporalAverager(Colorspace::YV12, 32, 32, 0, 100), std::invalid_argument);
    EXPECT_THROW(TemporalAverager(Colorspace::YV12, 32, 32, maximumAverageRadius + 1, 100),
                 std::invalid_argument);
    EXPECT_NO_THROW(TemporalAverager(Colorspace::YV12, 32, 32, maximumAverageRadius, 100));
}

}  // namespace
