#include "denoiser/motion.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <initializer_list>
#include <random>
#include <vector>

#include "support/kernel_fixtures.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

using QuillixTest::Plane8Buffer;

struct Vector {
    int32_t dx;
    int32_t dy;
};

// Smooth content whose block differences fall steadily towards a true match, so the descent can find it.
uint8_t smoothTexture(int32_t x, int32_t y) {
    const double v = 128.0 + 50.0 * std::sin(0.21 * x + 0.07 * y) + 40.0 * std::cos(0.17 * y - 0.05 * x) +
                     20.0 * std::sin(0.11 * (x + y));
    return static_cast<uint8_t>(std::lround(v));
}

// current(x, y) = texture(x + shift.dx, y + shift.dy): every block's true match lies at the shift.
void fillShiftedTexture(Plane8Buffer& plane, Vector shift) {
    for (int32_t y = 0; y < plane.height(); ++y) {
        for (int32_t x = 0; x < plane.width(); ++x) {
            plane.at(y, x) = smoothTexture(x + shift.dx, y + shift.dy);
        }
    }
}

BlockMotion garbageRecord() {
    BlockMotion record;
    record.dx = 12345;
    record.dy = -54321;
    record.cost = 777;
    record.offset[0] = 1;
    record.offset[1] = 2;
    record.offset[2] = 3;
    return record;
}

// The luma planes of two frames (tight buffers) and a motion field for their block grid.
struct MotionCase {
    MotionCase(int32_t width, int32_t height)
        : current(width, height),
          reference(width, height),
          columns(width / blockSize),
          rows(height / blockSize),
          field(static_cast<std::size_t>(columns * rows), garbageRecord()) {}

    void estimate() {
        estimateMotion(field.data(), columns, rows, current.data(), current.pitch(), reference.data(),
                       reference.pitch());
    }
    const BlockMotion& record(int32_t bx, int32_t by) const {
        return field[static_cast<std::size_t>(by * columns + bx)];
    }
    BlockMotion& record(int32_t bx, int32_t by) { return field[static_cast<std::size_t>(by * columns + bx)]; }

    // searchBlock of (bx, by) with the window estimateMotion gives it.
    void search(int32_t bx, int32_t by) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(16 * by) * current.pitch() + 16 * bx;
        searchBlock(bx, by, columns, field.data(), current.data() + at, current.pitch(),
                    reference.data() + at, reference.pitch(), -16 * bx, 16 * (columns - 1 - bx), -16 * by,
                    16 * (rows - 1 - by));
    }

    Plane8Buffer current;
    Plane8Buffer reference;
    int32_t columns;
    int32_t rows;
    std::vector<BlockMotion> field;
};

TEST(BlockSums, AbsoluteAndSignedDifferences) {
    struct Case {
        const char* name;
        int first;   // constant, or -1 for the ramp y * 16 + x
        int second;  // constant, or -1 for the mirrored ramp 255 - (y * 16 + x)
        int32_t sad;
        int32_t difference;
    };
    const Case cases[] = {
        {"equal", 77, 77, 0, 0},
        {"brighter first", 200, 10, 48640, 48640},
        {"brighter second", 10, 200, 48640, -48640},
        {"extremes", 255, 0, 65280, 65280},
        {"extremes reversed", 0, 255, 65280, -65280},
        {"ramps", -1, -1, 32768, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Different pitches: each block steps by its own.
        Plane8Buffer first(16, 16, 0, 16);
        Plane8Buffer second(16, 16, 0, 23);
        for (int32_t y = 0; y < 16; ++y) {
            for (int32_t x = 0; x < 16; ++x) {
                first.at(y, x) = static_cast<uint8_t>(c.first >= 0 ? c.first : y * 16 + x);
                second.at(y, x) = static_cast<uint8_t>(c.second >= 0 ? c.second : 255 - (y * 16 + x));
            }
        }
        EXPECT_EQ(blockSad(first.data(), first.pitch(), second.data(), second.pitch()), c.sad);
        EXPECT_EQ(blockDifference(first.data(), first.pitch(), second.data(), second.pitch()), c.difference);
    }
}

TEST(EstimateMotion, IdenticalFramesGiveZeroMotionCostAndOffset) {
    const Vector sizes[] = {{64, 48}, {16, 16}, {40, 37}, {16, 64}, {64, 16}};
    std::mt19937 random(3);
    for (const Vector& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.dx << "x" << size.dy);
        MotionCase m(size.dx, size.dy);
        m.current.fillRandom(random, 0, 255);
        m.reference = m.current;
        m.estimate();
        for (const BlockMotion& r : m.field) {
            EXPECT_EQ(r.dx, 0);
            EXPECT_EQ(r.dy, 0);
            EXPECT_EQ(r.cost, 0);
            EXPECT_EQ(r.offset[0], 0);
            EXPECT_EQ(r.offset[1], 0);
            EXPECT_EQ(r.offset[2], 0);
        }
    }
}

TEST(EstimateMotion, FindsAKnownShift) {
    MotionCase m(128, 96);
    fillShiftedTexture(m.reference, {0, 0});
    fillShiftedTexture(m.current, {3, -2});
    m.estimate();
    // The first row cannot look up and the last column cannot look right.
    for (int32_t by = 1; by < m.rows; ++by) {
        for (int32_t bx = 0; bx + 1 < m.columns; ++bx) {
            SCOPED_TRACE(::testing::Message() << bx << "," << by);
            EXPECT_EQ(m.record(bx, by).dx, 3);
            EXPECT_EQ(m.record(bx, by).dy, -2);
            EXPECT_EQ(m.record(bx, by).offset[0], 0);
        }
    }
}

TEST(EstimateMotion, EveryDisplacementStaysInItsWindow) {
    const Vector shifts[] = {{5, 5}, {-5, -5}, {5, -5}, {-5, 5}, {20, 0}, {0, -20}, {-40, 33}};
    for (const Vector& shift : shifts) {
        SCOPED_TRACE(::testing::Message() << "shift " << shift.dx << "," << shift.dy);
        // 8 columns by 5 rows of blocks plus a margin that belongs to no block; tight planes so that a
        // read outside the frame is caught by the sanitizer build.
        MotionCase m(16 * 8 + 7, 16 * 5 + 9);
        fillShiftedTexture(m.reference, {0, 0});
        fillShiftedTexture(m.current, shift);
        m.estimate();
        for (int32_t by = 0; by < m.rows; ++by) {
            for (int32_t bx = 0; bx < m.columns; ++bx) {
                SCOPED_TRACE(::testing::Message() << bx << "," << by);
                const BlockMotion& r = m.record(bx, by);
                EXPECT_GE(r.dx, -16 * bx);
                EXPECT_LE(r.dx, 16 * (m.columns - 1 - bx));
                EXPECT_GE(r.dy, -16 * by);
                EXPECT_LE(r.dy, 16 * (m.rows - 1 - by));
            }
        }
    }
}

// Block (1, 1) of a 3 x 3 grid whose true match lies 3 right of and 1 above it; the neighbours' records
// set the predictor.
TEST(SearchBlock, DistancePenaltyIsTenPerSampleFromThePredictor) {
    struct Case {
        const char* name;
        Vector left, upperLeft, upper, upperRight;
        int32_t cost;
    };
    const Case cases[] = {
        {"median zero", {3, -1}, {0, 0}, {0, 0}, {0, 0}, 40},
        {"median at the match", {3, -1}, {3, -1}, {0, 0}, {9, 9}, 0},
        {"median (1, 0)", {0, 0}, {1, 1}, {3, -1}, {0, 0}, 30},
        {"median (3, 2)", {3, 2}, {3, 2}, {3, -1}, {-5, -5}, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MotionCase m(48, 48);
        fillShiftedTexture(m.reference, {0, 0});
        fillShiftedTexture(m.current, {3, -1});
        const auto set = [&](int32_t bx, int32_t by, Vector v) {
            m.record(bx, by).dx = v.dx;
            m.record(bx, by).dy = v.dy;
        };
        set(0, 1, c.left);
        set(0, 0, c.upperLeft);
        set(1, 0, c.upper);
        set(2, 0, c.upperRight);
        m.search(1, 1);
        EXPECT_EQ(m.record(1, 1).dx, 3);
        EXPECT_EQ(m.record(1, 1).dy, -1);
        EXPECT_EQ(m.record(1, 1).cost, c.cost);
    }
}

// Flat frames: every displacement has a sum of differences of 0, so the cost is the distance term alone.
// Block (1, 0) of a 3 x 1 grid has its left neighbour as the only candidate and predictor.
TEST(SearchBlock, PredictorIsUnlimitedAndTheStartCostIsBeatenOnlyStrictly) {
    struct Case {
        const char* name;
        Vector predictor;
        Vector found;
        int32_t cost;
    };
    const Case cases[] = {
        {"outside the window", {-40, 0}, {-16, 0}, 240},
        {"just below the start cost", {0, 1657599}, {0, 0}, 16575990},
        {"equal to the start cost", {0, 1657600}, {0, 0}, initialSearchCost},
        {"extreme", {INT32_MAX, INT32_MIN}, {0, 0}, initialSearchCost},
        {"extreme reversed", {INT32_MIN, INT32_MAX}, {0, 0}, initialSearchCost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MotionCase m(48, 16);
        std::fill(m.current.data(), m.current.data() + 48 * 16, uint8_t{100});
        m.reference = m.current;
        m.record(0, 0).dx = c.predictor.dx;
        m.record(0, 0).dy = c.predictor.dy;
        m.search(1, 0);
        EXPECT_EQ(m.record(1, 0).dx, c.found.dx);
        EXPECT_EQ(m.record(1, 0).dy, c.found.dy);
        EXPECT_EQ(m.record(1, 0).cost, c.cost);
        EXPECT_EQ(m.record(1, 0).offset[0], 0);
    }
}

// Columns repeat every 8 samples and the current frame is the reference moved by half a period, so +4 and
// -4 match equally well while 0 (the predictor) matches badly: two candidates tie at cost 40.
TEST(SearchBlock, TiesKeepTheEarlierCandidate) {
    struct Case {
        const char* name;
        Vector left, upperLeft, upper, upperRight;
        int32_t dx;
    };
    const Case cases[] = {
        {"left before upper-left", {4, 0}, {-4, 0}, {0, 0}, {0, 0}, 4},
        {"left before upper-left, reversed", {-4, 0}, {4, 0}, {0, 0}, {0, 0}, -4},
        {"upper-left before upper", {0, 0}, {-4, 0}, {4, 0}, {0, 0}, -4},
        {"upper before upper-right", {0, 0}, {0, 0}, {4, 0}, {-4, 0}, 4},
        {"upper before upper-right, reversed", {0, 0}, {0, 0}, {-4, 0}, {4, 0}, -4},
    };
    const uint8_t period[8] = {0, 40, 80, 120, 160, 120, 80, 40};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MotionCase m(64, 48);
        for (int32_t y = 0; y < 48; ++y) {
            for (int32_t x = 0; x < 64; ++x) {
                m.reference.at(y, x) = period[x % 8];
                m.current.at(y, x) = period[(x + 4) % 8];
            }
        }
        const auto set = [&](int32_t bx, int32_t by, Vector v) {
            m.record(bx, by).dx = v.dx;
            m.record(bx, by).dy = v.dy;
        };
        set(0, 1, c.left);
        set(0, 0, c.upperLeft);
        set(1, 0, c.upper);
        set(2, 0, c.upperRight);
        m.search(1, 1);
        EXPECT_EQ(m.record(1, 1).dx, c.dx);
        EXPECT_EQ(m.record(1, 1).dy, 0);
        EXPECT_EQ(m.record(1, 1).cost, 40);
    }
}

// Block (2, 2) of a 5 x 5 grid, black, against a white reference with a few black samples ("holes", given
// relative to the block's position); every neighbour record is zero. The cost of a displacement is then
// 255 for each sample of its area that misses a hole, plus the distance from (0, 0).
BlockMotion searchAmongHoles(std::initializer_list<Vector> holes) {
    MotionCase m(80, 80);
    std::fill(m.reference.data(), m.reference.data() + 80 * 80, uint8_t{255});
    for (const Vector& h : holes) {
        m.reference.at(32 + h.dy, 32 + h.dx) = 0;
    }
    for (BlockMotion& r : m.field) {
        r = BlockMotion();
    }
    m.search(2, 2);
    return m.record(2, 2);
}

// From (0, 0) the first sweep lowers the cost at (-1, 0) and then more at (+1, 0); a sweep that stepped
// from (-1, 0) would have gone to (-1, -1) instead.
TEST(SearchBlock, EverySweepStepsFromTheSweepStart) {
    const BlockMotion r = searchAmongHoles({{-1, 8}, {16, 8}, {16, 9}, {5, -1}});
    EXPECT_EQ(r.dx, 1);
    EXPECT_EQ(r.dy, -1);
    EXPECT_EQ(r.cost, 255 * 253 + 20);
    EXPECT_EQ(r.offset[0], (-255 * 253 * 128) >> 8);
}

// Two steps of the first sweep lower the cost equally, each towards its own pair of holes; the earlier
// step in the order (-1, 0), (0, -1), (+1, 0), (0, +1) decides where the descent ends.
TEST(SearchBlock, DescentStepOrderBreaksTies) {
    struct Case {
        const char* name;
        std::initializer_list<Vector> holes;
        Vector found;
    };
    const Case cases[] = {
        {"left before up", {{-1, 15}, {-2, 15}, {15, -1}, {15, -2}}, {-2, 0}},
        {"left before right", {{-1, 0}, {-2, 0}, {16, 15}, {17, 15}}, {-2, 0}},
        {"up before right", {{15, -1}, {15, -2}, {16, 15}, {17, 15}}, {0, -2}},
        {"up before down", {{0, -1}, {0, -2}, {15, 16}, {15, 17}}, {0, -2}},
        {"right before down", {{16, 0}, {17, 0}, {0, 16}, {0, 17}}, {2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BlockMotion r = searchAmongHoles(c.holes);
        EXPECT_EQ(r.dx, c.found.dx);
        EXPECT_EQ(r.dy, c.found.dy);
        EXPECT_EQ(r.cost, 255 * 254 + 20);
    }
}

TEST(EstimateMotion, ReferenceBrightenedByTwoLevelsGivesOffsetMinus256) {
    std::mt19937 random(11);
    MotionCase m(64, 48);
    m.current.fillRandom(random, 0, 253);
    for (int32_t y = 0; y < 48; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            m.reference.at(y, x) = static_cast<uint8_t>(m.current.at(y, x) + 2);
        }
    }
    m.estimate();
    for (const BlockMotion& r : m.field) {
        EXPECT_EQ(r.dx, 0);
        EXPECT_EQ(r.dy, 0);
        EXPECT_EQ(r.cost, 512);
        EXPECT_EQ(r.offset[0], -256);
        EXPECT_EQ(r.offset[1], 0);
        EXPECT_EQ(r.offset[2], 0);
    }
}

// A single block: its window is the zero displacement alone.
TEST(EstimateMotion, OffsetIsHalfTheSignedSumRoundedDown) {
    struct Case {
        uint8_t current;
        uint8_t reference;
        uint8_t referenceCorner;  // sample (0, 0) of the reference
        int32_t difference;
        int32_t offset;
    };
    const Case cases[] = {
        {100, 100, 101, -1, -1},   {100, 100, 99, 1, 0},          {100, 100, 98, 2, 1},
        {100, 100, 103, -3, -2},   {100, 100, 97, 3, 1},          {100, 102, 102, -512, -256},
        {255, 0, 0, 65280, 32640}, {0, 255, 255, -65280, -32640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.difference);
        MotionCase m(16, 16);
        std::fill(m.current.data(), m.current.data() + 256, c.current);
        std::fill(m.reference.data(), m.reference.data() + 256, c.reference);
        m.reference.at(0, 0) = c.referenceCorner;
        ASSERT_EQ(blockDifference(m.current.data(), 16, m.reference.data(), 16), c.difference);
        m.estimate();
        EXPECT_EQ(m.record(0, 0).dx, 0);
        EXPECT_EQ(m.record(0, 0).dy, 0);
        EXPECT_EQ(m.record(0, 0).cost, blockSad(m.current.data(), 16, m.reference.data(), 16));
        EXPECT_EQ(m.record(0, 0).offset[0], c.offset);
    }
}

// In a grid one block wide the upper block is the only candidate and the predictor: there is no
// upper-right neighbour (its index would be the block's own stale record).
TEST(SearchBlock, OneBlockWideGridUsesTheUpperBlockAlone) {
    MotionCase m(16, 64);
    std::fill(m.current.data(), m.current.data() + 16 * 64, uint8_t{50});
    m.reference = m.current;
    m.record(0, 0).dx = 0;
    m.record(0, 0).dy = 5;
    m.record(0, 1).dx = 0;
    m.record(0, 1).dy = 9;
    m.search(0, 1);
    EXPECT_EQ(m.record(0, 1).dx, 0);
    EXPECT_EQ(m.record(0, 1).dy, 5);
    EXPECT_EQ(m.record(0, 1).cost, 0);
}

TEST(EstimateMotion, OneBlockWideGridFollowsVerticalMotion) {
    MotionCase m(16, 64);
    fillShiftedTexture(m.reference, {0, 0});
    fillShiftedTexture(m.current, {0, 3});
    m.estimate();
    for (int32_t by = 0; by + 1 < m.rows; ++by) {
        SCOPED_TRACE(by);
        EXPECT_EQ(m.record(0, by).dx, 0);
        EXPECT_EQ(m.record(0, by).dy, 3);
    }
    EXPECT_EQ(m.record(0, m.rows - 1).dx, 0);
    EXPECT_LE(m.record(0, m.rows - 1).dy, 0);
}

TEST(EstimateMotion, EmptyGridWritesNothing) {
    const Vector grids[] = {{0, 3}, {3, 0}, {0, 0}, {-1, 2}};
    for (const Vector& grid : grids) {
        SCOPED_TRACE(::testing::Message() << grid.dx << "x" << grid.dy);
        Plane8Buffer current(8, 8);
        Plane8Buffer reference(8, 8, 9);
        std::vector<BlockMotion> field(3, garbageRecord());
        estimateMotion(field.data(), grid.dx, grid.dy, current.data(), current.pitch(), reference.data(),
                       reference.pitch());
        for (const BlockMotion& r : field) {
            EXPECT_EQ(r.dx, 12345);
            EXPECT_EQ(r.dy, -54321);
            EXPECT_EQ(r.cost, 777);
            EXPECT_EQ(r.offset[0], 1);
        }
    }
}

}  // namespace
}  // namespace Filtering::Quillix::Filters::Spatial
