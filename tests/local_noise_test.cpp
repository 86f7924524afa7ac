/*
 * Checks the thresholds that LocalNoiseThresholds gives each 16 by 16 block, first alone and then
 * inside TemporalAverager. Synthetic planes with known noise go through measureSource, then
 * thresholds combines that measurement with the costs of the motion fields, so the source has to
 * be measured first. The results are compared with a slow reference written directly in the tests,
 * or with bounds worked out from the chosen sigmas. The later tests average a noisy clip and
 * compare it with its clean picture, with a plain averager, and across thread counts and
 * instruction sets. All random data comes from fixed seeds, so each run sees the same input.
 */
#include "average/local_noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "average/temporal_average.h"
#include "framework/frame_buffer.h"
#include "framework/thread_pool.h"
#include "support/clip_fixtures.h"

namespace {

using Filtering::Colorspace;
using Filtering::Frame8;
using Filtering::FrameBuffer;
using namespace Filtering::Quillix::Filters::Spatial;

// A luma plane of a gentle ramp with Gaussian noise of sigma left of column split and sigmaRight from
// it on, in 8-bit levels, stored at the given depth.
std::vector<uint16_t> noisyRamp(int32_t width, int32_t height, double sigma, double sigmaRight, int32_t split,
                                int depth, uint32_t seed) {
    // One normal value is drawn per sample in row order, even where sigma is 0, so a given seed
    // and size yield the same noise pattern whatever the sigmas, split or depth.
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    // The 8-bit level is scaled before rounding, so deeper planes keep fractions of a level: at
    // depth 10 the scale is 4, and level 60.25 is stored as 241 rather than 60.
    const double scale = static_cast<double>(1 << (depth - 8));
    const double largest = static_cast<double>((1 << depth) - 1);
    std::vector<uint16_t> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double clean = 60.0 + 0.4 * x + 0.3 * y + 6.0 * std::sin(0.05 * x);
            const double s = x < split ? sigma : sigmaRight;
            const double v = std::round((clean + s * gauss(random)) * scale);
            plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)] = static_cast<uint16_t>(std::clamp(v, 0.0, largest));
        }
    }
    return plane;
}

// Keeps the low 8 bits of each sample, which loses nothing for a plane made at depth 8. Callers
// also build this copy for deeper planes but read it only when the depth is 8.
std::vector<uint8_t> narrowed(const std::vector<uint16_t>& plane) {
    return std::vector<uint8_t>(plane.begin(), plane.end());
}

// The per-block thresholds computed straight from their definition, block by block.
std::vector<int32_t> referenceThresholds(const std::vector<uint16_t>& luma, int32_t width, int32_t height,
                                         int32_t columns, int32_t rows, int32_t t,
                                         const std::vector<const BlockMotion*>& fields) {
    const std::size_t records = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    std::vector<int32_t> out(records, t);
    const bool anyField = std::any_of(fields.begin(), fields.end(), [](const BlockMotion* f) { return f; });
    // Without a measurable source, a field or a positive threshold, each block keeps t. The size
    // limit of 18 is a 16-sample block plus one sample on either side for the 3 by 3 kernel. This
    // exit also means that at least one field is present further down, so the best costs are real
    // ones.
    if (width < 18 || height < 18 || records == 0 || !anyField || t <= 0) {
        return out;
    }
    auto sample = [&](int32_t x, int32_t y) {
        return static_cast<int64_t>(luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                         static_cast<std::size_t>(x)]);
    };
    // The kernel is (1, -2, 1) applied both across and down, so any picture that is a function of
    // x plus a function of y gives zero. The clean part of noisyRamp has that form, which leaves
    // only noise and rounding. The squares of the weights sum to 36, so independent noise of sigma
    // s gives 36 s² per sample on average, or 9216 s² for a block of 256.
    static const int kernel[3][3] = {{1, -2, 1}, {-2, 4, -2}, {1, -2, 1}};
    std::vector<uint64_t> energy(records);
    for (int32_t by = 0; by < rows; ++by) {
        for (int32_t bx = 0; bx < columns; ++bx) {
            // Blocks at the border are shifted inwards so that the kernel stays inside the plane.
            // At width 160 the last block starts at 143 instead of 144 and reads columns 142 to
            // 159; the first starts at 1 and reads from column 0.
            const int32_t x0 = std::min(std::max(16 * bx, 1), width - 17);
            const int32_t y0 = std::min(std::max(16 * by, 1), height - 17);
            uint64_t sum = 0;
            for (int32_t y = y0; y < y0 + 16; ++y) {
                for (int32_t x = x0; x < x0 + 16; ++x) {
                    // 64 bits are needed here: at depth 16 the response can reach 8 x 65535 =
                    // 524280, whose square is far beyond 32 bits.
                    int64_t r = 0;
                    for (int i = -1; i <= 1; ++i) {
                        for (int j = -1; j <= 1; ++j) {
                            r += kernel[i + 1][j + 1] * sample(x + j, y + i);
                        }
                    }
                    sum += static_cast<uint64_t>(r * r);
                }
            }
            energy[static_cast<std::size_t>(by * columns + bx)] = sum;
        }
    }
    // Takes the values by copy, so sorting leaves the caller's block order alone. The rank is
    // rounded to the nearest index, halves upwards: 25 values at q 0.25 give index 6, and 12
    // values at q 0.5 give 5.5 + 0.5, index 6. The list must not be empty.
    auto atRank = [](std::vector<uint64_t> values, double q) {
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(std::floor(q * static_cast<double>(values.size() - 1) + 0.5))];
    };
    // Collects the 5 by 5 blocks around (bx, by), clipped at the grid's edge rather than padded.
    // An inner block has 25 values and a corner of a large enough grid has 9, so the index picked
    // by atRank depends on the position. The block itself is always included, so the list is never
    // empty.
    auto neighbourhood = [&](const std::vector<uint64_t>& values, int32_t bx, int32_t by) {
        std::vector<uint64_t> near;
        for (int32_t y = by - 2; y <= by + 2; ++y) {
            for (int32_t x = bx - 2; x <= bx + 2; ++x) {
                if (x >= 0 && y >= 0 && x < columns && y < rows) {
                    near.push_back(values[static_cast<std::size_t>(y * columns + x)]);
                }
            }
        }
        return near;
    };
    // The frame's reference level is the energy at rank 0.1, that is, of its quieter blocks. The
    // floor of 576 also keeps the division below from dividing by zero on a picture without any
    // response.
    const uint64_t global = std::max<uint64_t>(atRank(energy, 0.1), 576);
    // Each block takes its lowest cost over the fields that are present. Null fields are skipped,
    // and negative costs count as 0 so that the cast to unsigned can't turn them into huge values.
    std::vector<uint64_t> best(records, std::numeric_limits<uint64_t>::max());
    for (const BlockMotion* field : fields) {
        for (std::size_t r = 0; field != nullptr && r < records; ++r) {
            best[r] = std::min<uint64_t>(best[r], static_cast<uint64_t>(std::max(field[r].cost, 0)));
        }
    }
    for (int32_t by = 0; by < rows; ++by) {
        for (int32_t bx = 0; bx < columns; ++bx) {
            const unsigned __int128 local = atRank(neighbourhood(energy, bx, by), 0.25);
            const unsigned __int128 cost = atRank(neighbourhood(best, bx, by), 0.5);
            // The threshold grows with the ratio of local to frame energy, divided by 1.44 (36 /
            // 25), so a block has to exceed the frame's level by 44 percent before anything
            // changes. With t = 900 and four times the energy this gives 900 x 4 x 25 / 36 = 2500.
            // The product can exceed 64 bits at large thresholds and depths, hence the 128-bit
            // type.
            const unsigned __int128 fromSource =
                static_cast<unsigned __int128>(t) * local * 25 / (global * 36);
            // The matches cap the rise at 2.5 times their median cost: a cost of 600 allows at
            // most 1500.
            unsigned __int128 value = std::min(fromSource, 5 * cost / 2);
            // The lower bound comes after the cap, so cheap matches can hold back a rise but never
            // push a block below t. The result then stays within 8 t and within int32_t, which
            // matters when t itself is near the largest int32_t.
            value = std::max<unsigned __int128>(value, static_cast<unsigned __int128>(t));
            value = std::min<unsigned __int128>(value, 8 * static_cast<unsigned __int128>(t));
            value = std::min<unsigned __int128>(value, std::numeric_limits<int32_t>::max());
            out[static_cast<std::size_t>(by * columns + bx)] = static_cast<int32_t>(value);
        }
    }
    return out;
}

// Fills only the cost of each record, drawn evenly from lowest to highest with both ends included.
// Different seeds give fields whose cheapest match varies from block to block.
std::vector<BlockMotion> fieldOfCosts(std::size_t records, int32_t lowest, int32_t highest, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> cost(lowest, highest);
    std::vector<BlockMotion> field(records);
    for (BlockMotion& m : field) {
        m.cost = cost(random);
    }
    return field;
}

// One input for the comparison with the reference. The sigmas are in 8-bit levels and apply left
// and right of the middle column, whatever the depth; the cost range is inclusive.
struct ThresholdCase {
    const char* name;
    int32_t width;
    int32_t height;
    double sigma;
    double sigmaRight;
    int depth;
    int32_t threshold;
    int32_t lowestCost;
    int32_t highestCost;
    // When false, the test passes only null fields, and each block must come back with the plain
    // threshold.
    bool withFields;
};

class Thresholds : public ::testing::TestWithParam<ThresholdCase> {};

// Runs each case without a pool and with three threads, measuring afresh each time, and expects
// exact equality with the reference. Exact comparison works because the final arithmetic is on
// integers in both.
TEST_P(Thresholds, MatchTheReference) {
    const ThresholdCase& c = GetParam();
    const int32_t columns = c.width / 16;
    const int32_t rows = c.height / 16;
    const std::size_t records = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    const std::vector<uint16_t> luma =
        noisyRamp(c.width, c.height, c.sigma, c.sigmaRight, c.width / 2, c.depth, 7);
    const std::vector<BlockMotion> first = fieldOfCosts(records, c.lowestCost, c.highestCost, 1);
    const std::vector<BlockMotion> second = fieldOfCosts(records, c.lowestCost, c.highestCost, 2);
    // The null in the middle checks that a missing field is skipped without hiding the one after
    // it.
    std::vector<const BlockMotion*> fields = {first.data(), nullptr, second.data()};
    if (!c.withFields) {
        fields = {nullptr, nullptr};
    }
    const std::vector<int32_t> expected =
        referenceThresholds(luma, c.width, c.height, columns, rows, c.threshold, fields);
    Filtering::ThreadPool three(3);
    for (Filtering::ThreadPool* pool : {static_cast<Filtering::ThreadPool*>(nullptr), &three}) {
        LocalNoiseThresholds local(columns, rows);
        std::vector<uint8_t> eight = narrowed(luma);
        std::vector<uint16_t> deep = luma;
        if (c.depth == 8) {
            local.measureSource(Filtering::Plane8(eight.data(), c.width, c.width, c.height), pool);
        } else {
            local.measureSource(Filtering::Plane16(deep.data(), c.width, c.width, c.height), pool);
        }
        // The measurement must be refused for planes under 18 samples in either direction;
        // thresholds is still called then and has to fill in the plain threshold.
        EXPECT_EQ(local.measured(), c.width >= 18 && c.height >= 18 && records > 0);
        // Starting from -1, which no case expects, makes a block that was never written show up as
        // a mismatch.
        std::vector<int32_t> actual(records, -1);
        local.thresholds(c.threshold, fields.data(), static_cast<int32_t>(fields.size()), actual.data(),
                         pool);
        EXPECT_EQ(actual, expected) << (pool ? "3 threads" : "1 thread");
    }
}

// Several cases pin a limit of the formula. NegativeCosts has costs of at most 100, so the cap of
// 250 lies below the threshold and all blocks stay at 400. OneBlock compares a block with itself,
// so the ratio can't exceed 1 and 700 remains. LargestThreshold makes 8 t overflow int32_t unless
// it is limited. TooSmallToMeasure is 17 wide, one short of the minimum, yet still has one column
// and two rows of blocks to fill.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Thresholds,
    ::testing::Values(ThresholdCase{"VaryingNoise", 160, 96, 2.0, 9.0, 8, 900, 0, 5000, true},
                      ThresholdCase{"VaryingNoiseLimitedByMatches", 160, 96, 2.0, 9.0, 8, 900, 0, 600, true},
                      ThresholdCase{"UniformNoise", 96, 64, 5.0, 5.0, 8, 1200, 0, 20000, true},
                      ThresholdCase{"OddSizeAndClampedBlocks", 53, 37, 3.0, 12.0, 8, 500, 0, 9000, true},
                      ThresholdCase{"OneBlock", 18, 18, 4.0, 4.0, 8, 700, 0, 9000, true},
                      ThresholdCase{"CleanFlatPicture", 64, 48, 0.0, 0.0, 8, 300, 0, 9000, true},
                      ThresholdCase{"TenBits", 128, 80, 2.0, 8.0, 10, 900, 0, 20000, true},
                      ThresholdCase{"SixteenBits", 128, 80, 2.0, 8.0, 16, 900, 0, 20000, true},
                      ThresholdCase{"LargestThreshold", 96, 64, 1.0, 20.0, 8,
                                    std::numeric_limits<int32_t>::max(), 0,
                                    std::numeric_limits<int32_t>::max(), true},
                      ThresholdCase{"NegativeCosts", 96, 64, 1.0, 20.0, 8, 400, -50, 100, true},
                      ThresholdCase{"ZeroThreshold", 96, 64, 1.0, 20.0, 8, 0, 0, 9000, true},
                      ThresholdCase{"NoFields", 96, 64, 1.0, 20.0, 8, 900, 0, 9000, false},
                      ThresholdCase{"TooSmallToMeasure", 17, 40, 1.0, 20.0, 8, 900, 0, 9000, true}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

// Compares neighbourhoodRank with a plain gather, sort and pick for each block, using the same
// rounding of the rank as the threshold reference.
TEST(NeighbourhoodRank, MatchesSortingEveryNeighbourhoodOnEveryThreadCount) {
    struct Case {
        int32_t columns;
        int32_t rows;
        int32_t radius;
        double q;
        uint64_t largest;
    };
    Filtering::ThreadPool three(3);
    // The shapes include a single column, a single row, a radius of 0 where each value is its own
    // neighbourhood, and a radius of 4 on a 6 by 6 grid, where every window is clipped. Ranks 0
    // and 1 ask for the minimum and maximum. Small largest values such as 1 and 3 force many ties,
    // and the last case uses the full 64-bit range.
    for (const Case c : {Case{7, 5, 2, 0.25, 1000}, Case{7, 5, 2, 0.5, 3}, Case{1, 9, 1, 0.0, 50},
                         Case{9, 1, 4, 1.0, 50}, Case{4, 4, 0, 0.5, 100}, Case{12, 8, 3, 0.9, 1},
                         Case{6, 6, 4, 0.1, std::numeric_limits<uint64_t>::max()}}) {
        std::mt19937_64 random(static_cast<uint64_t>(c.columns * 100 + c.rows * 10 + c.radius));
        std::uniform_int_distribution<uint64_t> value(0, c.largest);
        const std::size_t records = static_cast<std::size_t>(c.columns) * static_cast<std::size_t>(c.rows);
        std::vector<uint64_t> values(records);
        for (uint64_t& v : values) {
            v = value(random);
        }
        std::vector<uint64_t> expected(records);
        for (int32_t by = 0; by < c.rows; ++by) {
            for (int32_t bx = 0; bx < c.columns; ++bx) {
                std::vector<uint64_t> near;
                for (int32_t y = by - c.radius; y <= by + c.radius; ++y) {
                    for (int32_t x = bx - c.radius; x <= bx + c.radius; ++x) {
                        if (x >= 0 && y >= 0 && x < c.columns && y < c.rows) {
                            near.push_back(values[static_cast<std::size_t>(y * c.columns + x)]);
                        }
                    }
                }
                std::sort(near.begin(), near.end());
                expected[static_cast<std::size_t>(by * c.columns + bx)] = near[static_cast<std::size_t>(
                    std::floor(c.q * static_cast<double>(near.size() - 1) + 0.5))];
            }
        }
        for (Filtering::ThreadPool* pool : {static_cast<Filtering::ThreadPool*>(nullptr), &three}) {
            // The caller supplies the working space, 2 x radius + 1 values per block. It is
            // allocated anew for each pool, as is the output, so the second run can't pass on
            // leftovers of the first.
            std::vector<uint64_t> runs(records * static_cast<std::size_t>(2 * c.radius + 1));
            std::vector<uint64_t> actual(records);
            neighbourhoodRank(values.data(), c.columns, c.rows, c.radius, c.q, runs.data(), actual.data(),
                              pool);
            EXPECT_EQ(actual, expected)
                << c.columns << "x" << c.rows << " radius " << c.radius << " q " << c.q;
        }
    }
}

// Fields whose costs never limit, and the thresholds they give for a plane of the given noise.
std::vector<int32_t> unlimitedThresholds(const std::vector<uint16_t>& luma, int32_t width, int32_t height,
                                         int depth, int32_t t) {
    const int32_t columns = width / 16;
    const int32_t rows = height / 16;
    const std::size_t records = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    // Costs start at 2^26, so 2.5 times the cost is over 167 million. That is far above 8 times
    // the thresholds used by the callers, which leaves only the source energy and the factor of 8
    // in charge.
    const std::vector<BlockMotion> field = fieldOfCosts(records, 1 << 26, 1 << 27, 3);
    const BlockMotion* fields[1] = {field.data()};
    LocalNoiseThresholds local(columns, rows);
    std::vector<uint16_t> deep = luma;
    std::vector<uint8_t> eight = narrowed(luma);
    if (depth == 8) {
        local.measureSource(Filtering::Plane8(eight.data(), width, width, height));
    } else {
        local.measureSource(Filtering::Plane16(deep.data(), width, width, height));
    }
    std::vector<int32_t> out(records);
    local.thresholds(t, fields, 1, out.data());
    return out;
}

// The split at column 96 falls between block columns 5 and 6. Neighbourhoods reach two blocks
// sideways, so columns 0 to 3 see only left blocks and columns 8 to 11 only right ones; columns 4
// to 7 mix both and are not checked. The expected value is the same at both depths, since the
// sample scale cancels in the ratio of energies.
TEST(LocalNoise, TheThresholdFollowsNoiseThatVariesAcrossTheFrame) {
    // Noise of sigma 3 on the left half and 6 on the right: the right's energy is 4 times the left's,
    // so its thresholds rise by about 4 / 1.44; the left keeps the frame's.
    const int32_t width = 192;
    const int32_t height = 128;
    for (int depth : {8, 12}) {
        const std::vector<int32_t> t = unlimitedThresholds(
            noisyRamp(width, height, 3.0, 6.0, width / 2, depth, 11), width, height, depth, 1000);
        for (int32_t by = 0; by < height / 16; ++by) {
            for (int32_t bx = 0; bx < width / 16; ++bx) {
                const int32_t value = t[static_cast<std::size_t>(by * (width / 16) + bx)];
                if (bx <= 3) {
                    EXPECT_EQ(value, 1000) << bx << "," << by << " depth " << depth;
                } else if (bx >= 8) {
                    EXPECT_NEAR(value, 4000.0 / 1.44, 400.0) << bx << "," << by << " depth " << depth;
                }
            }
        }
    }
    // Noise 16 times as strong reaches the ceiling of 8 times the threshold.
    const std::vector<int32_t> strong =
        unlimitedThresholds(noisyRamp(width, height, 1.0, 16.0, width / 2, 8, 12), width, height, 8, 1000);
    // The last block is in the bottom right corner, well inside the noisy half. An energy ratio
    // near 256 would ask for about 178 times the threshold, so the limit decides.
    EXPECT_EQ(strong.back(), 8000);
}

TEST(LocalNoise, UniformNoiseKeepsTheFrameThreshold) {
    const int32_t width = 192;
    const int32_t height = 128;
    for (double sigma : {1.5, 5.0, 12.0}) {
        for (int depth : {8, 10}) {
            const std::vector<int32_t> t = unlimitedThresholds(
                noisyRamp(width, height, sigma, sigma, width, depth, 20 + static_cast<uint32_t>(sigma)),
                width, height, depth, 1000);
            const auto kept = std::count(t.begin(), t.end(), 1000);
            EXPECT_GE(kept * 10, static_cast<std::ptrdiff_t>(t.size()) * 9) << sigma << " depth " << depth;
            EXPECT_LE(*std::max_element(t.begin(), t.end()), 1250) << sigma << " depth " << depth;
        }
    }
}

TEST(LocalNoise, TheMatchesLimitTheRise) {
    // Matches that cost 500 wherever the noise is: thresholds rise to no more than 2.5 x 500.
    const int32_t width = 192;
    const int32_t height = 128;
    const std::vector<uint16_t> luma = noisyRamp(width, height, 2.0, 10.0, width / 2, 8, 5);
    std::vector<uint8_t> eight = narrowed(luma);
    const std::size_t records = static_cast<std::size_t>(width / 16) * static_cast<std::size_t>(height / 16);
    std::vector<BlockMotion> field(records);
    for (BlockMotion& m : field) {
        m.cost = 500;
    }
    // The leading null field must not count as a cost of 0, which would hold all thresholds at
    // 1000.
    const BlockMotion* fields[2] = {nullptr, field.data()};
    LocalNoiseThresholds local(width / 16, height / 16);
    local.measureSource(Filtering::Plane8(eight.data(), width, width, height));
    std::vector<int32_t> t(records);
    local.thresholds(1000, fields, 2, t.data());
    EXPECT_EQ(t.front(), 1000);
    // The energy ratio of about 25 would ask for some 17 times the threshold, so the matches are
    // what stops the rise at 5 x 500 / 2 = 1250.
    EXPECT_EQ(t.back(), 1250);
}

// A still picture under fresh noise in every frame, sigma 2 on the left half and 8 on the right, and
// the clean picture.
struct VaryingClip {
    FrameBuffer clean = QuillixTest::texturedFrame(Colorspace::YV12, 96, 64, 0, 0);
    std::vector<FrameBuffer> frames;
    explicit VaryingClip(int count) {
        // One generator runs on through all frames and planes, so the noise differs from frame to
        // frame and averaging over time can reduce it.
        std::mt19937 random(9);
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (int i = 0; i < count; ++i) {
            frames.push_back(QuillixTest::copyFrame(clean));
            // The view writes straight into the buffer just added to frames; clean stays untouched
            // because each frame starts as a copy of it.
            const Frame8 f = frames.back().frame();
            for (int p = 0; p < f.planeCount(); ++p) {
                for (int32_t y = 0; y < f.planes[p].height; ++y) {
                    uint8_t* row = f.planes[p].row(y);
                    for (int32_t x = 0; x < f.planes[p].width; ++x) {
                        // The split is taken from each plane's own width, so the chroma planes
                        // change sigma at the same place in the picture as luma: column 24 of 48
                        // against column 48 of 96.
                        const double s = 2 * x < f.planes[p].width ? 2.0 : 8.0;
                        row[x] = static_cast<uint8_t>(
                            std::clamp(std::round(row[x] + s * gauss(random)), 0.0, 255.0));
                    }
                }
            }
        }
    }
};

// Averages every frame of the clip as the tool does, the noisy frames standing for the denoised ones.
std::vector<FrameBuffer> averageClip(const VaryingClip& clip, bool local, Filtering::ThreadPool* pool,
                                     Filtering::Quillix::CpuLevel cpu) {
    const int32_t radius = 2;
    TemporalAverager averager(Colorspace::YV12, 96, 64, radius, 1200);
    if (local) {
        averager.enableLocalThresholds();
    }
    averager.setThreadPool(pool);
    averager.setCpuLimit(cpu);
    const int64_t count = static_cast<int64_t>(clip.frames.size());
    std::vector<FrameBuffer> out;
    // Averages frame n from the frames 0 to last that have been loaded so far. The source luma is
    // handed over right before each average because it counts for one average only.
    auto emit = [&](int64_t n, int64_t last) {
        out.emplace_back(Colorspace::YV12, 96, 64);
        averager.setSourceLuma(clip.frames[static_cast<std::size_t>(n)].frame().planes[0]);
        averager.average(n, 0, last, out.back().frame());
    };
    for (int64_t m = 0; m < count; ++m) {
        // The slot is filled row by row, since the two buffers need not share the same distance
        // between rows.
        const Frame8 slot = averager.frameSlot(m);
        const Frame8 source = clip.frames[static_cast<std::size_t>(m)].frame();
        for (int p = 0; p < 3; ++p) {
            for (int32_t y = 0; y < source.planes[p].height; ++y) {
                std::copy_n(source.planes[p].row(y), source.planes[p].width, slot.planes[p].row(y));
            }
        }
        // Output runs radius frames behind input, so that the frames after n are loaded first.
        // With six frames and radius 2, loading frame 2 emits frame 0 and loading frame 5 emits
        // frame 3.
        if (m >= radius) {
            emit(m - radius, m);
        }
    }
    // The last frames have fewer successors than the radius, so they are emitted after the input
    // ends with count - 1 as their last frame. The lower bound of 0 covers clips shorter than the
    // radius.
    for (int64_t n = std::max<int64_t>(0, count - radius); n < count; ++n) {
        emit(n, count - 1);
    }
    return out;
}

// Mean squared luma error against the clean picture in columns [begin, end).
double lumaError(const FrameBuffer& frame, const FrameBuffer& clean, int32_t begin, int32_t end) {
    const Frame8 a = frame.frame();
    const Frame8 b = clean.frame();
    double sum = 0.0;
    for (int32_t y = 0; y < a.planes[0].height; ++y) {
        for (int32_t x = begin; x < end; ++x) {
            // The 8-bit samples are promoted to int before the subtraction, so a negative
            // difference doesn't wrap.
            const double d = a.planes[0].row(y)[x] - b.planes[0].row(y)[x];
            sum += d * d;
        }
    }
    return sum / (a.planes[0].height * (end - begin));
}

TEST(LocalNoise, TheAverageTakesOutMoreOfTheNoisierPartTheSameOnEveryThreadCountAndInstructionSet) {
    const VaryingClip clip(6);
    const std::vector<FrameBuffer> one =
        averageClip(clip, false, nullptr, Filtering::Quillix::highestCpuLevel);
    const std::vector<FrameBuffer> local =
        averageClip(clip, true, nullptr, Filtering::Quillix::highestCpuLevel);
    double quietBefore = 0, quietAfter = 0, noisyBefore = 0, noisyAfter = 0;
    for (std::size_t n = 0; n < one.size(); ++n) {
        // The columns 40 to 55 around the split at 48 are left out, as blocks there have
        // neighbours from both halves. The errors are summed over all frames, which is why the
        // bound below is scaled by the number of frames.
        quietBefore += lumaError(one[n], clip.clean, 0, 40);
        quietAfter += lumaError(local[n], clip.clean, 0, 40);
        noisyBefore += lumaError(one[n], clip.clean, 56, 96);
        noisyAfter += lumaError(local[n], clip.clean, 56, 96);
    }
    // With one threshold the noisy half keeps nearly all of its noise (64 per sample).
    EXPECT_GT(noisyBefore, 0.8 * 64.0 * static_cast<double>(one.size()));
    // Local thresholds must at least halve the error of the noisy half while costing the quiet
    // half no more than 2 percent.
    EXPECT_LT(noisyAfter, 0.5 * noisyBefore);
    EXPECT_LE(quietAfter, 1.02 * quietBefore);

    Filtering::ThreadPool three(3);
    Filtering::ThreadPool eight(8);
    // The baseline ran without a pool at the highest instruction set. The first pair changes only
    // the threads, the last only the instruction set, and the middle one both; each must match it
    // sample for sample.
    for (const auto& [pool, cpu] :
         {std::pair{&three, Filtering::Quillix::highestCpuLevel},
          std::pair{&eight, Filtering::Quillix::CpuLevel::None},
          std::pair{static_cast<Filtering::ThreadPool*>(nullptr), Filtering::Quillix::CpuLevel::None}}) {
        const std::vector<FrameBuffer> again = averageClip(clip, true, pool, cpu);
        ASSERT_EQ(again.size(), local.size());
        for (std::size_t n = 0; n < again.size(); ++n) {
            EXPECT_TRUE(Filtering::samplesEqual(again[n].frame(), local[n].frame())) << n;
        }
    }
}

TEST(LocalNoise, AFrameWithoutItsSourceTakesTheFrameThreshold) {
    // The source counts for one average only: the next frame without one is averaged as with one threshold.
    const VaryingClip clip(5);
    TemporalAverager plain(Colorspace::YV12, 96, 64, 2, 1200);
    TemporalAverager local(Colorspace::YV12, 96, 64, 2, 1200);
    local.enableLocalThresholds();
    for (int64_t m = 0; m < 5; ++m) {
        // Both averagers get identical frames, so any difference in their output comes from the
        // thresholds alone. All five slots are filled before the first average, which gives frame
        // 2 its full radius on both sides.
        for (TemporalAverager* averager : {&plain, &local}) {
            const Frame8 slot = averager->frameSlot(m);
            const Frame8 source = clip.frames[static_cast<std::size_t>(m)].frame();
            for (int p = 0; p < 3; ++p) {
                for (int32_t y = 0; y < source.planes[p].height; ++y) {
                    std::copy_n(source.planes[p].row(y), source.planes[p].width, slot.planes[p].row(y));
                }
            }
        }
    }
    FrameBuffer withSource(Colorspace::YV12, 96, 64);
    FrameBuffer without(Colorspace::YV12, 96, 64);
    FrameBuffer expected(Colorspace::YV12, 96, 64);
    // The order of these calls is the point of the test: the first average uses up the source, and
    // the second one repeats the same frame without it.
    local.setSourceLuma(clip.frames[2].frame().planes[0]);
    local.average(2, 0, 4, withSource.frame());
    local.average(2, 0, 4, without.frame());
    plain.average(2, 0, 4, expected.frame());
    EXPECT_TRUE(Filtering::samplesEqual(without.frame(), expected.frame()));
    // Guards against a test that passes for nothing: had the local thresholds no effect on this
    // clip, the equality above would hold even if the source were wrongly kept.
    EXPECT_FALSE(Filtering::samplesEqual(withSource.frame(), expected.frame()));
}

}  // namespace
