/*
 * Checks temporal averaging from the bottom up: the weight of one match, the sharing out of
 * weights within a block, the averaging of plane rows, and at last whole clips. The block, row and
 * clip results are exact integers, so the optimized paths are compared sample for sample with a
 * plain reference or with the portable loop, with no tolerance. The row tests build planes,
 * displacement fields and weights by hand and call averageRows or averageRowsWith directly. The
 * clip tests go through TemporalAverager, filling slots in frame order and averaging a frame once
 * its later neighbours are in, over several thread counts and instruction sets. The generators
 * have fixed seeds, so a failure repeats with the same data.
 */
#include "average/temporal_average.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/frame_buffer.h"
#include "framework/thread_pool.h"
#include "support/average_reference.h"
#include "support/clip_fixtures.h"
#if defined(QUILLIX_X86_KERNELS)
#include "average/x86/average_x86.h"
#endif

namespace {

using Filtering::Colorspace;
using Filtering::Frame8;
using Filtering::FrameBuffer;
using Filtering::Plane8;
using namespace Filtering::Quillix::Filters::Spatial;

// The weight falls from 256 at cost 0 to 0 at the threshold. The rows agree with 256 * (T * T - c
// * c) / (T * T + c * c), truncated: for c = 500 and T = 1000 that is 256 * 750000 / 1250000 =
// 153.6, so 153.
TEST(MatchWeight, FullAtNoCostNoneFromTheThreshold) {
    struct Case {
        int32_t cost;
        int32_t threshold;
        int32_t weight;
    };
    // The edges are what these rows pin down. A negative cost counts as no cost, a threshold of
    // zero or less gives no weight even at cost 0, and a cost equal to the threshold already gives
    // 0. The pairs near 2147483647 would go wrong if the squares were taken in 32 bits. Cost 998
    // of 1000 gives about 0.51 and so truncates to 0.
    for (const Case c :
         {Case{0, 1000, 256}, Case{-5, 1000, 256}, Case{500, 1000, 153}, Case{999, 1000, 0},
          Case{998, 1000, 0}, Case{990, 1000, 2}, Case{1000, 1000, 0}, Case{5000, 1000, 0}, Case{0, 0, 0},
          Case{0, -3, 0}, Case{2147483647, 2147483647, 0}, Case{1, 2147483647, 255}}) {
        EXPECT_EQ(matchWeight(c.cost, c.threshold), c.weight) << c.cost << " " << c.threshold;
    }
}

// Each share other than the centre's is its raw weight times 4096 over the sum, rounded to
// nearest, and the centre gets what is left, so that rounding never changes the total. A total
// other than 4096 would brighten or darken the averaged picture.
TEST(NormalizeWeights, SharesOfExactly4096WithTheCentreTakingTheRest) {
    struct Case {
        std::vector<int32_t> raw;
        int32_t centre;
        std::vector<int32_t> normalized;
    };
    // In the last case the sum is 385: 128 gives 1361.8, so 1362, and 1 gives 10.6, so 11. The
    // centre, at index 1, takes 4096 - 1362 - 11 = 2723, although its own share would round to
    // 2724. In the case of three equal weights the centre ends one above the others for the same
    // reason.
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
    // Points into samples. Moving a RandomPlane, as a growing vector does, keeps the heap buffer
    // and so this pointer, but a copy would still refer to the samples of the original.
    Plane8 plane;
    RandomPlane(int32_t width, int32_t height, std::mt19937& random)
        : samples(static_cast<std::size_t>((width + 3) * height)) {
        // The three padding samples of each row are random too, so code that reads past the width,
        // or takes the width for the pitch, gets values that are likely to change the result.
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
    // Base-2 logarithms of the plane's subsampling against luma: 1 and 1 for 4:2:0, 1 and 0 for
    // 4:2:2, 0 and 0 for luma.
    int32_t horizontalShift;
    int32_t verticalShift;
    int32_t blockColumns;
    int32_t blockRows;
    int32_t neighbours;
    // Reaches of 20 exceed the height of some of these planes, so that clamping is exercised,
    // while the small ones leave many blocks wholly inside.
    int32_t reach;  // displacements from -reach to reach
};

// The block counts equal the whole 16 x 16 luma blocks that fit, the shifts taken into account: 53
// x 37 gives 3 x 2 and leaves 5 columns and 5 rows over, and the 26 x 18 chroma plane stands for
// 52 x 36 luma samples, again 3 x 2. EightNeighbours divides evenly and has no remainder. The last
// two rows cover the absence of neighbours and of blocks.
const RowsCase rowsCases[] = {
    {"LumaWithPartialBlocks", 53, 37, 0, 0, 3, 2, 4, 20},
    {"LumaSmallDisplacements", 93, 70, 0, 0, 5, 4, 6, 3},
    {"Chroma420", 26, 18, 1, 1, 3, 2, 6, 20},
    {"Chroma420SmallDisplacements", 60, 40, 1, 1, 7, 5, 4, 4},
    {"Chroma422", 26, 37, 1, 0, 3, 2, 2, 20},
    {"EightNeighbours", 48, 32, 0, 0, 3, 2, 8, 5},
    {"NoNeighbours", 35, 17, 0, 0, 2, 1, 0, 0},
    {"EmptyGrid", 10, 7, 0, 0, 0, 0, 4, 20},
};

class AverageRows : public ::testing::TestWithParam<RowsCase> {};

// Both sides start from the same fields and threshold, but the tested code gets weights prepared
// by blockWeights, while the reference is given the raw fields and the threshold. A disagreement
// can therefore come from the weights as well as from the averaging of rows.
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
            // With a reach of 20 the remainder runs from 0 to 40, so the displacement runs from
            // -20 to 20 with both ends included.
            m.dy = static_cast<int32_t>(random() % static_cast<uint32_t>(2 * c.reach + 1)) - c.reach;
            // Costs run from -100 to 3899. Against the threshold of 3000, 900 of the 4000 possible
            // values give no weight and 101 are zero or negative and give full weight.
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
        // A null field marks the neighbour as left out, though its plane is still set. The
        // reference receives the same null pointers, so both sides leave out the same neighbours:
        // numbers 2 and 5 where there are that many.
        arguments.fields[k] = used ? fields[static_cast<std::size_t>(k)].data() : nullptr;
        neighbourPlanes.push_back(neighbours[static_cast<std::size_t>(k)].plane);
        fieldPointers.push_back(arguments.fields[k]);
    }
    arguments.neighbourCount = c.neighbours;
    // Each block has one weight for the centre and one for each neighbour, hence neighbours + 1
    // values per record. The extra element at the end keeps the vector from being empty when the
    // grid has no blocks.
    std::vector<int32_t> weights(static_cast<std::size_t>(records * (c.neighbours + 1)) + 1);
    // The fields must be in arguments before this call, as the weights are computed from them, and
    // averageRows must come after it, as it reads the finished weights.
    blockWeights(weights.data(), c.neighbours + 1, arguments.fields, c.neighbours, 0,
                 static_cast<std::size_t>(records), threshold);
    arguments.weights = weights.data();
    arguments.blockColumns = c.blockColumns;
    arguments.blockRows = c.blockRows;
    arguments.horizontalShift = c.horizontalShift;
    arguments.verticalShift = c.verticalShift;
    RandomPlane actual(c.width, c.height, random);
    // The generator runs on, so actual and expected start with different contents. A sample that
    // neither side writes, or only one of them does, then shows up as a difference instead of
    // matching by chance of equal initialization.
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

INSTANTIATE_TEST_SUITE_P(Geometries, AverageRows, ::testing::ValuesIn(rowsCases),
                         [](const ::testing::TestParamInfo<RowsCase>& info) {
                             return std::string(info.param.name);
                         });

// Sample patterns of the 16-bit and inner-loop cases: random in range, every sample 0 or the depth's
// maximum, checkerboards of both (the neighbours' in opposite phase), and random 16-bit values that lie
// above the depth's range.
enum class Fill { Random, Zeros, Maxima, Checkerboard, AboveRange };

const char* fillName(Fill fill) {
    switch (fill) {
        case Fill::Random:
            return "random";
        case Fill::Zeros:
            return "zeros";
        case Fill::Maxima:
            return "maxima";
        case Fill::Checkerboard:
            return "checkerboard";
        case Fill::AboveRange:
            return "above range";
    }
    return "";
}

template <typename Sample>
struct FilledPlane {
    std::vector<Sample> samples;
    Filtering::Plane<Sample> plane;
    FilledPlane(int32_t width, int32_t height, Fill fill, int32_t maximum, int32_t phase,
                std::mt19937& random)
        : samples(static_cast<std::size_t>((width + 3) * height)) {
        const int32_t pitch = width + 3;
        // The pattern also covers the padding: x runs up to width + 2, so the padding continues
        // the board or the random sequence.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto x = static_cast<int32_t>(i % static_cast<std::size_t>(pitch));
            const auto y = static_cast<int32_t>(i / static_cast<std::size_t>(pitch));
            uint32_t value = 0;
            switch (fill) {
                case Fill::Random:
                    // At 16 bits maximum + 1 is 65536, which still fits the 32-bit arithmetic, and
                    // the result spans the full sample range.
                    value = random() % static_cast<uint32_t>(maximum + 1);
                    break;
                case Fill::Zeros:
                    break;
                case Fill::Maxima:
                    value = static_cast<uint32_t>(maximum);
                    break;
                case Fill::Checkerboard:
                    // Raising the phase by one swaps the two colours. RowsSetup passes the plane's
                    // index as phase, so the planes with an odd index hold the inverse of the
                    // centre's board, and those with an even index hold the same board.
                    value = (x + y + phase) % 2 == 0 ? static_cast<uint32_t>(maximum) : 0;
                    break;
                case Fill::AboveRange:
                    // Values within the depth's range can occur too: at 10 bits about one in 64 is
                    // 1023 or less. For 8-bit samples the cast would merely reduce this to an
                    // ordinary random byte.
                    value = random() & 0xffff;
                    break;
            }
            samples[i] = static_cast<Sample>(value);
        }
        plane = Filtering::Plane<Sample>(samples.data(), pitch, width, height);
    }
};

// A plane's average set up from a geometry: random fields (displacements up to reach, costs on both sides
// of the threshold, every third neighbour left out) and the planes filled as asked.
template <typename Sample>
struct RowsSetup {
    static constexpr int32_t threshold = 3000;
    std::vector<FilledPlane<Sample>> planes;  // the centre, then the neighbours
    std::vector<std::vector<BlockMotion>> fields;
    std::vector<int32_t> weights;
    BasicAverageArguments<Sample> arguments;
    std::vector<Filtering::Plane<Sample>> neighbourPlanes;
    std::vector<const BlockMotion*> fieldPointers;

    RowsSetup(const RowsCase& c, Fill fill, int32_t maximum, uint32_t seed) {
        std::mt19937 random(seed);
        const int32_t records = c.blockColumns * c.blockRows;
        for (int32_t k = 0; k <= c.neighbours; ++k) {
            // The patterns without randomness draw nothing from the generator, so for those the
            // fields below start at the beginning of the seed's sequence.
            planes.emplace_back(c.width, c.height, fill, maximum, k, random);
        }
        for (int32_t k = 0; k < c.neighbours; ++k) {
            fields.emplace_back(static_cast<std::size_t>(records));
            for (BlockMotion& m : fields.back()) {
                m.dx = static_cast<int32_t>(random() % static_cast<uint32_t>(2 * c.reach + 1)) - c.reach;
                m.dy = static_cast<int32_t>(random() % static_cast<uint32_t>(2 * c.reach + 1)) - c.reach;
                m.cost = static_cast<int32_t>(random() % 4000) - 100;
            }
        }
        for (int32_t k = 0; k < c.neighbours; ++k) {
            arguments.neighbours[k] = planes[static_cast<std::size_t>(k + 1)].plane;
            arguments.fields[k] = k % 3 != 2 ? fields[static_cast<std::size_t>(k)].data() : nullptr;
            neighbourPlanes.push_back(arguments.neighbours[k]);
            fieldPointers.push_back(arguments.fields[k]);
        }
        arguments.neighbourCount = c.neighbours;
        weights.resize(static_cast<std::size_t>(records * (c.neighbours + 1)) + 1);
        blockWeights(weights.data(), c.neighbours + 1, arguments.fields, c.neighbours, 0,
                     static_cast<std::size_t>(records), threshold);
        arguments.weights = weights.data();
        arguments.blockColumns = c.blockColumns;
        arguments.blockRows = c.blockRows;
        arguments.horizontalShift = c.horizontalShift;
        arguments.verticalShift = c.verticalShift;
        arguments.centre = planes.front().plane;
        // The bound for results in the depth's range: 1023 at 10 bits. It is passed separately
        // because a 16-bit sample type alone does not tell the depth.
        arguments.maximumSample = maximum;
    }

    // Rows of destination from averageRows in two bands split at an odd row, as threads would run it.
    template <typename Run>
    void averageInto(const Filtering::Plane<Sample>& destination, Run run) {
        // Working on a copy leaves the setup as it was, so the same fields and weights can be run
        // again into another destination with another loop, which is how two loops are compared.
        BasicAverageArguments<Sample> a = arguments;
        a.destination = destination;
        const int32_t split = destination.height / 2 | 1;
        run(a, 0, std::min(split, destination.height));
        run(a, std::min(split, destination.height), destination.height);
    }
};

// The assertion leaves only this function at the first difference, so a broken case gives one
// message rather than one per sample, and the calling test goes on with its next case.
template <typename Sample>
void expectSamePlanes(const Filtering::Plane<Sample>& actual, const Filtering::Plane<Sample>& expected,
                      const std::string& what) {
    for (int32_t y = 0; y < actual.height; ++y) {
        for (int32_t x = 0; x < actual.width; ++x) {
            ASSERT_EQ(actual.row(y)[x], expected.row(y)[x]) << what << " at " << x << "," << y;
        }
    }
}

// The destinations are filled with values above the range, so that a row left unwritten stands out
// at depths below 16. The above-range input at 10 bits checks that both sides treat samples over
// 1023 alike.
TEST(AverageRows16, MatchesTheSampleBySampleReferenceAtEveryDepth) {
    struct DepthCase {
        int32_t bitDepth;
        Fill fill;
    };
    for (const DepthCase d : {DepthCase{10, Fill::Random}, DepthCase{16, Fill::Random},
                              DepthCase{9, Fill::Maxima}, DepthCase{12, Fill::Checkerboard},
                              DepthCase{16, Fill::Checkerboard}, DepthCase{10, Fill::AboveRange}}) {
        for (const RowsCase& c : rowsCases) {
            const int32_t maximum = (1 << d.bitDepth) - 1;
            // The depth is part of the seed, so one geometry gets other fields and samples at 10
            // bits than at 16.
            RowsSetup<uint16_t> setup(c, d.fill, maximum, static_cast<uint32_t>(c.width * 131 + d.bitDepth));
            std::mt19937 random(7);
            FilledPlane<uint16_t> actual(c.width, c.height, Fill::AboveRange, maximum, 0, random);
            FilledPlane<uint16_t> expected(c.width, c.height, Fill::AboveRange, maximum, 0, random);
            setup.averageInto(actual.plane, [](const AverageArguments16& a, int32_t begin, int32_t end) {
                averageRows(a, begin, end);
            });
            QuillixTest::referenceAveragePlane(
                expected.plane, setup.arguments.centre, setup.neighbourPlanes, setup.fieldPointers,
                c.blockColumns, c.blockRows, c.horizontalShift, c.verticalShift, setup.threshold, d.bitDepth);
            expectSamePlanes(
                actual.plane, expected.plane,
                std::string(c.name) + " " + std::to_string(d.bitDepth) + " bits " + fillName(d.fill));
        }
    }
}

// Every faster inner loop against the portable one, bit for bit.
struct InnerLoopCase {
    const char* name;
    Filtering::Quillix::CpuLevel level;
    BlendSegmentFunction blend8;     // or
    BlendSegment16Function blend16;  // with the depths below
};

class InnerLoop : public ::testing::TestWithParam<InnerLoopCase> {
protected:
    // A skip in SetUp keeps the test body from running, which matters here: calling a loop whose
    // instructions the processor lacks would end the whole program with an illegal instruction.
    // The comparison relies on the levels being declared in ascending order.
    void SetUp() override {
        if (static_cast<int>(Filtering::Quillix::detectedCpuLevel()) < static_cast<int>(GetParam().level)) {
            GTEST_SKIP() << "this processor lacks " << Filtering::Quillix::cpuLevelName(GetParam().level)
                         << "; its inner loop is not tested";
        }
    }
};

// Setup and seed are shared by the two runs, which differ only in the inner loop: averageRowsWith
// is handed the loop under test, while averageRows is called without one. The different initial
// contents of the two destinations expose samples that a loop fails to write at a segment's end.
TEST_P(InnerLoop, MatchesThePortableLoopOnRandomAndExtremeSamples) {
    const InnerLoopCase& loop = GetParam();
    const std::vector<int32_t> depths =
        loop.blend8 != nullptr ? std::vector<int32_t>{8} : std::vector<int32_t>{9, 10, 12, 16};
    for (const int32_t depth : depths) {
        for (const Fill fill :
             {Fill::Random, Fill::Zeros, Fill::Maxima, Fill::Checkerboard, Fill::AboveRange}) {
            // An 8-bit sample has no values above its range, so this pattern would only repeat the
            // random one.
            if (depth == 8 && fill == Fill::AboveRange) {
                continue;
            }
            for (const RowsCase& c : rowsCases) {
                const int32_t maximum = (1 << depth) - 1;
                const uint32_t seed =
                    static_cast<uint32_t>(c.height * 977 + depth * 13 + static_cast<int>(fill));
                const std::string what =
                    std::string(c.name) + " " + std::to_string(depth) + " bits " + fillName(fill);
                std::mt19937 random(seed);
                if (loop.blend8 != nullptr) {
                    // The two branches do the same work. They are separate because the sample type
                    // is a template argument while the choice of loop is known only at run time.
                    RowsSetup<uint8_t> setup(c, fill, maximum, seed);
                    FilledPlane<uint8_t> actual(c.width, c.height, Fill::Random, maximum, 0, random);
                    FilledPlane<uint8_t> expected(c.width, c.height, Fill::Random, maximum, 0, random);
                    setup.averageInto(actual.plane,
                                      [&](const AverageArguments& a, int32_t begin, int32_t end) {
                                          averageRowsWith(loop.blend8, a, begin, end);
                                      });
                    setup.averageInto(expected.plane, [](const AverageArguments& a, int32_t begin,
                                                         int32_t end) { averageRows(a, begin, end); });
                    expectSamePlanes(actual.plane, expected.plane, what);
                } else {
                    RowsSetup<uint16_t> setup(c, fill, maximum, seed);
                    FilledPlane<uint16_t> actual(c.width, c.height, Fill::AboveRange, maximum, 0, random);
                    FilledPlane<uint16_t> expected(c.width, c.height, Fill::AboveRange, maximum, 0, random);
                    setup.averageInto(actual.plane,
                                      [&](const AverageArguments16& a, int32_t begin, int32_t end) {
                                          averageRowsWith(loop.blend16, a, begin, end);
                                      });
                    setup.averageInto(expected.plane, [](const AverageArguments16& a, int32_t begin,
                                                         int32_t end) { averageRows(a, begin, end); });
                    expectSamePlanes(actual.plane, expected.plane, what);
                }
            }
        }
    }
}

#if defined(QUILLIX_X86_KERNELS)
INSTANTIATE_TEST_SUITE_P(
    Isas, InnerLoop,
    ::testing::Values(
        InnerLoopCase{"Sse41", Filtering::Quillix::CpuLevel::Sse41, X86::blendSegmentSse41, nullptr},
        InnerLoopCase{"Avx2", Filtering::Quillix::CpuLevel::Avx2, X86::blendSegmentAvx2, nullptr},
        InnerLoopCase{"Avx2Deep", Filtering::Quillix::CpuLevel::Avx2, nullptr, X86::blendSegment16Avx2}),
    [](const ::testing::TestParamInfo<InnerLoopCase>& info) { return std::string(info.param.name); });
#endif

// Feeds frames 0 .. count - 1 in order as the tool does: fill(m) puts frame m into its slot, and
// emit(n, last) averages frame n once frame last = min(n + radius, count - 1) is in.
template <typename Fill, typename Emit>
void feedInOrder(int64_t count, int32_t radius, Fill fill, Emit emit) {
    for (int64_t m = 0; m < count; ++m) {
        fill(m);
        if (m >= radius) {
            emit(m - radius, m);
        }
    }
    // The lower bound of 0 matters for short clips: one frame with radius 2 would otherwise start
    // at -1.
    for (int64_t n = std::max<int64_t>(0, count - radius); n < count; ++n) {
        emit(n, count - 1);
    }
}

template <typename Sample>
void copySamples(const Filtering::Frame<Sample>& from, const Filtering::Frame<Sample>& to) {
    for (int p = 0; p < from.planeCount(); ++p) {
        for (int32_t y = 0; y < from.planes[p].height; ++y) {
            std::copy_n(from.planes[p].row(y), from.planes[p].width, to.planes[p].row(y));
        }
    }
}

// The thread counts and instruction sets that every averager test runs with.
struct AveragerRun {
    int threads;
    Filtering::Quillix::CpuLevel cpu;
};
// One, three and eight threads divide the rows differently, and each result must equal the same
// reference, so neither the division nor the instruction set may show in the output.
constexpr AveragerRun everyRun[] = {{1, Filtering::Quillix::CpuLevel::None},
                                    {1, Filtering::Quillix::CpuLevel::Sse41},
                                    {3, Filtering::Quillix::CpuLevel::Avx2},
                                    {8, Filtering::Quillix::CpuLevel::Avx512},
                                    {3, Filtering::Quillix::CpuLevel::None}};

// Every frame averaged, fed in order.
// With localThresholds, each frame's own luma is given as its source.
std::vector<FrameBuffer> averageAll(const std::vector<FrameBuffer>& frames, int32_t radius, int32_t threshold,
                                    AveragerRun run = {1, Filtering::Quillix::highestCpuLevel},
                                    bool localThresholds = false) {
    // A view into the first frame, so frames must not be empty. It also supplies the format for
    // the averager and for each output frame.
    const Frame8 first = frames.front().frame();
    TemporalAverager averager(first.colorspace, first.planes[0].width, first.planes[0].height, radius,
                              threshold);
    Filtering::ThreadPool pool(run.threads);
    averager.setThreadPool(&pool);
    averager.setCpuLimit(run.cpu);
    std::vector<FrameBuffer> out;
    feedInOrder(
        static_cast<int64_t>(frames.size()), radius,
        [&](int64_t m) { copySamples(frames[static_cast<std::size_t>(m)].frame(), averager.frameSlot(m)); },
        [&](int64_t n, int64_t last) {
            // The output frame is appended before averaging and written through out.back(). As
            // frames are emitted in ascending order, out[n] is the average of frame n.
            out.emplace_back(first.colorspace, first.planes[0].width, first.planes[0].height);
            if (localThresholds) {
                averager.enableLocalThresholds();
                // The source luma has to be set anew before each average, since it belongs to the
                // frame being averaged.
                averager.setSourceLuma(frames[static_cast<std::size_t>(n)].frame().planes[0]);
            }
            // Only frames up to last have been filled at this point, so last must not name a later
            // one.
            averager.average(n, 0, last, out.back().frame());
        });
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

// The reference sees the entire clip, while the averager is told only of frames up to n + radius.
// Equality thus also shows that no frame beyond the radius has an influence.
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
    for (const AveragerRun run : everyRun) {
        const std::vector<FrameBuffer> actual = averageAll(frames, c.radius, threshold, run);
        // Stops here on a wrong count, as the loop below indexes expected by the size of actual.
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t n = 0; n < actual.size(); ++n) {
            EXPECT_TRUE(samplesEqual(actual[n], expected[n]))
                << "frame " << n << " threads " << run.threads << " cpu "
                << Filtering::Quillix::cpuLevelName(run.cpu);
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

// Frames of 9 to 16 bits, owned.
struct DeepFrames {
    std::vector<std::vector<uint16_t>> store;
    std::vector<Filtering::Frame16> views;
};

// The 8-bit frames' samples times 2^(b - 8) with random low bits, or (aboveRange) random 16-bit values
// in every third sample.
DeepFrames deepFrames(const std::vector<FrameBuffer>& frames, int32_t bitDepth, bool aboveRange,
                      uint32_t seed) {
    std::mt19937 random(seed);
    DeepFrames deep;
    deep.store.resize(frames.size());
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const Frame8 frame = frames[n].frame();
        std::size_t total = 0;
        for (int p = 0; p < frame.planeCount(); ++p) {
            total += static_cast<std::size_t>(frame.planes[p].width) *
                     static_cast<std::size_t>(frame.planes[p].height);
        }
        deep.store[n].resize(total);
        Filtering::Plane16 planes[3];
        std::size_t offset = 0;
        for (int p = 0; p < frame.planeCount(); ++p) {
            const Plane8& from = frame.planes[p];
            // The planes lie one after another in a single buffer without padding, so the pitch is
            // the width and offset advances by width times height.
            planes[p] =
                Filtering::Plane16(deep.store[n].data() + offset, from.width, from.width, from.height);
            offset += static_cast<std::size_t>(from.width) * static_cast<std::size_t>(from.height);
            for (int32_t y = 0; y < from.height; ++y) {
                for (int32_t x = 0; x < from.width; ++x) {
                    // At 10 bits the mask is 3, so an 8-bit sample of 200 becomes 800 to 803. The
                    // samples that get shifted low bits always drop back to the original when
                    // those bits are shifted out. The depth must be at least 8 for the shift to be
                    // valid.
                    const uint32_t low = random() & ((1u << (bitDepth - 8)) - 1);
                    uint32_t value = (static_cast<uint32_t>(from.row(y)[x]) << (bitDepth - 8)) | low;
                    if (aboveRange && (x + y) % 3 == 0) {
                        value = random() & 0xffff;
                    }
                    planes[p].row(y)[x] = static_cast<uint16_t>(value);
                }
            }
        }
        deep.views.emplace_back(frame.colorspace, planes);
    }
    return deep;
}

// A deep frame of the same planes as like, its samples in storage.
Filtering::Frame16 deepFrameLike(const Filtering::Frame16& like, std::vector<uint16_t>& storage) {
    Filtering::Frame16 view = like;
    std::size_t offset = 0;
    for (int p = 0; p < view.planeCount(); ++p) {
        view.planes[p] = Filtering::Plane16(storage.data() + offset, like.planes[p].width,
                                            like.planes[p].width, like.planes[p].height);
        offset +=
            static_cast<std::size_t>(like.planes[p].width) * static_cast<std::size_t>(like.planes[p].height);
    }
    return view;
}

// As averageAll, for deep frames.
DeepFrames averageAllDeep(const DeepFrames& frames, int32_t radius, int32_t threshold, int32_t bitDepth,
                          AveragerRun run = {1, Filtering::Quillix::highestCpuLevel},
                          bool localThresholds = false) {
    const Filtering::Frame16& first = frames.views.front();
    TemporalAverager averager(first.colorspace, first.planes[0].width, first.planes[0].height, radius,
                              threshold, bitDepth);
    Filtering::ThreadPool pool(run.threads);
    averager.setThreadPool(&pool);
    averager.setCpuLimit(run.cpu);
    DeepFrames out;
    // With the room reserved, appending never relocates the inner vectors, so the views made along
    // the way keep pointing at live samples.
    out.store.reserve(frames.store.size());
    feedInOrder(
        static_cast<int64_t>(frames.views.size()), radius,
        [&](int64_t m) { copySamples(frames.views[static_cast<std::size_t>(m)], averager.deepFrameSlot(m)); },
        [&](int64_t n, int64_t last) {
            // The initial 0xffff lies above the range at depths below 16, so a sample that the
            // averager leaves unwritten differs from the reference, whose output has been checked
            // against the maximum.
            out.store.emplace_back(frames.store[static_cast<std::size_t>(n)].size(), uint16_t{0xffff});
            out.views.push_back(deepFrameLike(frames.views[static_cast<std::size_t>(n)], out.store.back()));
            if (localThresholds) {
                averager.enableLocalThresholds();
                averager.setSourceLuma(frames.views[static_cast<std::size_t>(n)].planes[0]);
            }
            averager.average(n, 0, last, out.views.back());
        });
    return out;
}

// Compares the visible samples only and takes the sizes from a, so b must have planes at least as
// large.
bool deepSamplesEqual(const Filtering::Frame16& a, const Filtering::Frame16& b) {
    for (int p = 0; p < a.planeCount(); ++p) {
        for (int32_t y = 0; y < a.planes[p].height; ++y) {
            if (!std::equal(a.planes[p].row(y), a.planes[p].row(y) + a.planes[p].width, b.planes[p].row(y))) {
                return false;
            }
        }
    }
    return true;
}

struct DeepFramesCase {
    const char* name;
    Colorspace colorspace;
    int32_t width;
    int32_t height;
    int32_t frames;
    int32_t bitDepth;
    bool aboveRange;
};

class DeepAverager : public ::testing::TestWithParam<DeepFramesCase> {};

TEST_P(DeepAverager, MatchesTheReferenceForEveryThreadCountAndInstructionSet) {
    const DeepFramesCase& c = GetParam();
    const int32_t radius = 3;
    const int32_t threshold = 2500;
    // deepFrames copies the samples into its own storage, so the temporary 8-bit frames may go
    // once this statement ends.
    const DeepFrames frames =
        deepFrames(QuillixTest::movingFrames(c.colorspace, c.width, c.height, c.frames, 3, -1, 6.0, 5),
                   c.bitDepth, c.aboveRange, 17);
    DeepFrames expected;
    expected.store.reserve(frames.store.size());
    for (int32_t n = 0; n < c.frames; ++n) {
        expected.store.emplace_back(frames.store[static_cast<std::size_t>(n)].size());
        const Filtering::Frame16 view =
            deepFrameLike(frames.views[static_cast<std::size_t>(n)], expected.store.back());
        expected.views.push_back(view);
        QuillixTest::referenceAverageFrame(view, frames.views, n, 0, c.frames - 1, radius, threshold,
                                           c.bitDepth);
    }
    // Averages must stay within the depth even where the input does not: at 10 bits none may
    // exceed 1023. Checking the reference is enough, because each run is compared with it for
    // equality afterwards.
    const int32_t maximum = (1 << c.bitDepth) - 1;
    for (const Filtering::Frame16& f : expected.views) {
        for (int p = 0; p < f.planeCount(); ++p) {
            for (int32_t y = 0; y < f.planes[p].height; ++y) {
                ASSERT_LE(*std::max_element(f.planes[p].row(y), f.planes[p].row(y) + f.planes[p].width),
                          maximum);
            }
        }
    }
    for (const AveragerRun run : everyRun) {
        const DeepFrames actual = averageAllDeep(frames, radius, threshold, c.bitDepth, run);
        ASSERT_EQ(actual.views.size(), expected.views.size());
        for (std::size_t n = 0; n < actual.views.size(); ++n) {
            EXPECT_TRUE(deepSamplesEqual(actual.views[n], expected.views[n]))
                << "frame " << n << " threads " << run.threads << " cpu "
                << Filtering::Quillix::cpuLevelName(run.cpu);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, DeepAverager,
    ::testing::Values(DeepFramesCase{"Yv12At10Bits", Colorspace::YV12, 50, 40, 6, 10, false},
                      DeepFramesCase{"Yv16At16Bits", Colorspace::YV16, 40, 35, 5, 16, false},
                      DeepFramesCase{"Yv24At9Bits", Colorspace::YV24, 40, 33, 4, 9, false},
                      DeepFramesCase{"GrayAt12Bits", Colorspace::Gray, 37, 20, 4, 12, false},
                      DeepFramesCase{"Yv12At10BitsAboveRange", Colorspace::YV12, 48, 32, 5, 10, true},
                      DeepFramesCase{"OneFrame", Colorspace::YV12, 32, 32, 1, 14, false}),
    [](const ::testing::TestParamInfo<DeepFramesCase>& info) { return std::string(info.param.name); });

// Frames of a moving picture under fresh noise of sigma 2 on the left half and 12 on the right.
std::vector<FrameBuffer> unevenlyNoisyFrames(int32_t count) {
    std::vector<FrameBuffer> frames = QuillixTest::movingFrames(Colorspace::YV12, 96, 48, count, 2, 1);
    std::mt19937 random(23);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (FrameBuffer& frame : frames) {
        for (int p = 0; p < 3; ++p) {
            const Plane8& plane = frame.frame().planes[p];
            for (int32_t y = 0; y < plane.height; ++y) {
                for (int32_t x = 0; x < plane.width; ++x) {
                    // Doubling x instead of halving the width makes the same test work for each
                    // plane: the split is at 48 in the 96-wide luma and at 24 in the 48-wide
                    // chroma.
                    const double sigma = 2 * x < plane.width ? 2.0 : 12.0;
                    uint8_t& v = plane.row(y)[x];
                    // Rounding and clamping come before the cast, since converting a negative or
                    // too large double to uint8_t is undefined behaviour.
                    v = static_cast<uint8_t>(std::clamp(std::round(v + sigma * gauss(random)), 0.0, 255.0));
                }
            }
        }
    }
    return frames;
}

// The parameterized tests run under the name Clips/DeepAverager, so this plain test can share the
// suite name without mixing two fixture classes in one suite.
TEST(DeepAverager, ChoosesTheWeightsOfThe8BitClipWhoseLumaItNarrowsTo) {
    // 10-bit samples 4 s + 2 narrow to the 8-bit s: the same fields and weights (and, measured on the
    // same source, the same per-block thresholds) give a 10-bit average within 2 of 4 a + 2, a being the
    // 8-bit average (rounding apart). A weight chosen differently would move a noisy sample further.
    const std::vector<FrameBuffer> frames = unevenlyNoisyFrames(6);
    // Used for its layout only: the loops below overwrite each sample, so neither the seed nor the
    // random low bits matter.
    DeepFrames deep = deepFrames(frames, 10, false, 3);
    for (std::size_t n = 0; n < frames.size(); ++n) {
        for (int p = 0; p < 3; ++p) {
            const Plane8& from = frames[n].frame().planes[p];
            for (int32_t y = 0; y < from.height; ++y) {
                for (int32_t x = 0; x < from.width; ++x) {
                    // The largest result is 4 * 255 + 2 = 1022, still within 10 bits.
                    deep.views[n].planes[p].row(y)[x] = static_cast<uint16_t>(4 * from.row(y)[x] + 2);
                }
            }
        }
    }
    const int32_t threshold = 3000;
    const AveragerRun run = {1, Filtering::Quillix::highestCpuLevel};
    std::vector<std::vector<FrameBuffer>> narrowRuns;
    for (const bool local : {false, true}) {
        const std::vector<FrameBuffer> narrow = averageAll(frames, 3, threshold, run, local);
        const DeepFrames wide = averageAllDeep(deep, 3, threshold, 10, run, local);
        int32_t averaged = 0;
        for (std::size_t n = 0; n < frames.size(); ++n) {
            for (int p = 0; p < 3; ++p) {
                const Plane8& a = narrow[n].frame().planes[p];
                for (int32_t y = 0; y < a.height; ++y) {
                    for (int32_t x = 0; x < a.width; ++x) {
                        const int32_t expected = 4 * a.row(y)[x] + 2;
                        // The 8-bit average is off by at most half a step through rounding, which
                        // is 2 at four times the scale. If the exact average is 100.4, the 8-bit
                        // result is 100 and expected is 402, while the 10-bit result is 403.6
                        // rounded to 404.
                        ASSERT_LE(std::abs(wide.views[n].planes[p].row(y)[x] - expected), 2)
                            << "local " << local << " frame " << n << " plane " << p << " at " << x << ","
                            << y;
                        averaged += a.row(y)[x] != frames[n].frame().planes[p].row(y)[x] ? 1 : 0;
                    }
                }
            }
        }
        // Without this the comparison could pass with no neighbour having been used, since
        // unchanged frames would agree as well.
        EXPECT_GT(averaged, 1000);  // the average did change samples
        narrowRuns.push_back(std::vector<FrameBuffer>());
        for (const FrameBuffer& f : narrow) {
            // narrow is const and ends with this iteration, so its frames are copied to be
            // compared after the loop.
            narrowRuns.back().push_back(QuillixTest::copyFrame(f));
        }
    }
    // The fixture shows the thresholds: they differ where the noise does.
    bool differ = false;
    for (std::size_t n = 0; n < frames.size(); ++n) {
        differ = differ || !samplesEqual(narrowRuns[0][n], narrowRuns[1][n]);
    }
    EXPECT_TRUE(differ);
}

// An averager serves one sample type, fixed by the depth given to its constructor. The slot
// function of the other type returns a frame without planes, and such a frame is used here to
// select the overload of average that must throw.
TEST(DeepAverager, RefusesADepthOutOfRangeAndFramesOfTheOtherDepth) {
    EXPECT_THROW(TemporalAverager(Colorspace::YV12, 32, 32, 1, 100, 7), std::invalid_argument);
    EXPECT_THROW(TemporalAverager(Colorspace::YV12, 32, 32, 1, 100, 17), std::invalid_argument);
    TemporalAverager deep(Colorspace::YV12, 32, 32, 1, 100, 16);
    EXPECT_EQ(deep.frameSlot(0).planeCount(), 0);
    EXPECT_EQ(deep.deepFrameSlot(0).planes[0].width, 32);
    EXPECT_THROW(deep.average(0, 0, 0, deep.frameSlot(1)), std::logic_error);
    // Without a depth argument the averager works on 8-bit frames, so the roles of the two slot
    // functions are reversed.
    TemporalAverager narrow(Colorspace::YV12, 32, 32, 1, 100);
    EXPECT_EQ(narrow.deepFrameSlot(0).planeCount(), 0);
    EXPECT_THROW(narrow.average(0, 0, 0, narrow.deepFrameSlot(1)), std::logic_error);
}

// These are the two ends of the weighting. Full weights must reproduce equal samples exactly,
// which holds because the shares add up to 4096, and with no neighbour weight the centre's share
// is the whole 4096 and returns its own samples.
TEST(Averager, AStillClipStaysAsItIsAndAnUnrelatedNeighbourCountsForNothing) {
    // Identical frames: every match costs 0 and averages equal samples.
    const FrameBuffer still = QuillixTest::texturedFrame(Colorspace::YV12, 48, 32, 0, 0);
    std::vector<FrameBuffer> frames;
    for (int i = 0; i < 5; ++i) {
        frames.push_back(QuillixTest::copyFrame(still));
    }
    for (const FrameBuffer& f : averageAll(frames, 2, 1000)) {
        EXPECT_TRUE(samplesEqual(f, still));
    }
    // Frames of independent noise: with a threshold below any match cost, each frame keeps its own.
    std::vector<FrameBuffer> noise;
    for (uint32_t i = 0; i < 5; ++i) {
        noise.push_back(QuillixTest::constantFrame(Colorspace::YV12, 48, 32, 128));
        // A different seed for each frame makes the noise independent, so no displacement finds a
        // good match and the costs stay at or above the threshold of 200 used below.
        QuillixTest::addNoise(noise.back(), 40.0, 100 + i);
    }
    const std::vector<FrameBuffer> kept = averageAll(noise, 2, 200);
    for (std::size_t n = 0; n < noise.size(); ++n) {
        EXPECT_TRUE(samplesEqual(kept[n], noise[n])) << n;
    }
}

// Tests the values just outside both ends, 0 and maximumAverageRadius + 1, and then the upper
// limit itself, which must be accepted.
TEST(Averager, RefusesARadiusOutOfRange) {
    EXPECT_THROW(TemporalAverager(Colorspace::YV12, 32, 32, 0, 100), std::invalid_argument);
    EXPECT_THROW(TemporalAverager(Colorspace::YV12, 32, 32, maximumAverageRadius + 1, 100),
                 std::invalid_argument);
    EXPECT_NO_THROW(TemporalAverager(Colorspace::YV12, 32, 32, maximumAverageRadius, 100));
}

}  // namespace
