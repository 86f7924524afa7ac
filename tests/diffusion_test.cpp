#include "denoiser/diffusion.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "denoiser/motion.h"
#include "denoiser/working_planes.h"
#include "framework/frame_buffer.h"
#include "support/kernel_fixtures.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

using QuillixTest::DifferenceTable;
using QuillixTest::TightWorkPlane;
using QuillixTest::WorkPlaneBuffer;

// ---------------------------------------------------------------------------------------------------------
// Guide

TEST(SmoothGuide, ConstantPlaneIsItsOwnGuide) {
    const WorkSample values[] = {0, 1, 12345, 32640, 32767};
    const int32_t weights[] = {1, 4, 7, 1000, INT32_MAX};
    for (const WorkSample value : values) {
        for (const int32_t weight : weights) {
            SCOPED_TRACE(::testing::Message() << "value " << value << " weight " << weight);
            WorkPlaneBuffer source(6, 4, value);  // border included
            TightWorkPlane guide(6, 4, -1);
            smoothGuide(guide.plane(), source.interior(), weight);
            EXPECT_EQ(guide.all(), std::vector<WorkSample>(24, value));
        }
    }
}

// The rounding term is added before a division that truncates towards zero, also for negative sums.
TEST(SmoothGuide, NegativeSumsKeepTheTruncatingFormula) {
    struct Case {
        WorkSample value;
        int32_t weight;
        WorkSample guide;
    };
    const Case cases[] = {
        {-1, 4, 0},           // (-12 + 6) / 12
        {-2, 4, -1},          // (-24 + 6) / 12
        {-12, 4, -11},        // (-144 + 6) / 12
        {-6, 1, -5},          // (-54 + 4) / 9
        {-32768, 4, -32767},  // (-393216 + 6) / 12
        {-32768, INT32_MAX, -32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "value " << c.value << " weight " << c.weight);
        WorkPlaneBuffer source(3, 3, c.value);
        TightWorkPlane guide(3, 3);
        smoothGuide(guide.plane(), source.interior(), c.weight);
        EXPECT_EQ(guide.all(), std::vector<WorkSample>(9, c.guide));
    }
}

TEST(SmoothGuide, SingleBrightSampleSpreadsToItsEightNeighbours) {
    struct Case {
        int32_t weight;
        WorkSample bright;
        WorkSample centre;
        WorkSample neighbour;
    };
    const Case cases[] = {
        {4, 32640, 10880, 2720},  // (4 * 32640 + 6) / 12 and (32640 + 6) / 12
        {4, 128, 43, 11},
        {1, 32640, 3627, 3627},
        {8, 32640, 16320, 2040},
        {4, 6, 2, 1},  // (24 + 6) / 12 and (6 + 6) / 12: the rounding term is exactly half
        {8, 8, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "weight " << c.weight << " bright " << c.bright);
        WorkPlaneBuffer source(5, 5);
        source.at(2, 2) = c.bright;
        source.replicateBorder();
        TightWorkPlane guide(5, 5, -1);
        smoothGuide(guide.plane(), source.interior(), c.weight);
        for (int32_t y = 0; y < 5; ++y) {
            for (int32_t x = 0; x < 5; ++x) {
                const bool centre = y == 2 && x == 2;
                const bool near = std::abs(y - 2) <= 1 && std::abs(x - 2) <= 1;
                EXPECT_EQ(guide.at(y, x), centre ? c.centre : near ? c.neighbour : 0) << y << " " << x;
            }
        }
    }
}

// At the plane's corner the replicated border counts the bright sample three more times.
TEST(SmoothGuide, ReadsTheBorder) {
    WorkPlaneBuffer source(4, 4);
    source.at(0, 0) = 32640;
    source.replicateBorder();
    TightWorkPlane guide(4, 4, -1);
    smoothGuide(guide.plane(), source.interior(), 4);
    EXPECT_EQ(guide.at(0, 0), 19040);  // (7 * 32640 + 6) / 12
    EXPECT_EQ(guide.at(0, 1), 5440);   // (2 * 32640 + 6) / 12
    EXPECT_EQ(guide.at(1, 0), 5440);
    EXPECT_EQ(guide.at(1, 1), 2720);
    EXPECT_EQ(guide.at(0, 2), 0);
}

TEST(SmoothGuide, RowRangeWritesOnlyItsRows) {
    std::mt19937 random(5);
    WorkPlaneBuffer source(7, 6);
    source.fillRandom(random, 0, 32640);
    source.replicateBorder();
    TightWorkPlane whole(7, 6);
    smoothGuide(whole.plane(), source.interior(), 4);

    TightWorkPlane banded(7, 6, -1);
    smoothGuideRows(banded.plane(), source.interior(), 4, 2, 4);
    for (int32_t y = 0; y < 6; ++y) {
        for (int32_t x = 0; x < 7; ++x) {
            EXPECT_EQ(banded.at(y, x), y >= 2 && y < 4 ? whole.at(y, x) : -1) << y << " " << x;
        }
    }
    // Ranges beyond the plane are cut to it; bands together give the whole plane.
    smoothGuideRows(banded.plane(), source.interior(), 4, -5, 2);
    smoothGuideRows(banded.plane(), source.interior(), 4, 4, 99);
    EXPECT_EQ(banded.all(), whole.all());
}

// ---------------------------------------------------------------------------------------------------------
// Diffusion

// One plane of width x height with its neighbours in time and its records. The current and guide planes
// carry a border (filled by run()); destination, previous and next are tight, borderless buffers, so any
// read or write outside them leaves their allocation.
struct DiffusionCase {
    DiffusionCase(int32_t width, int32_t height, int32_t hs = 0, int32_t vs = 0, int32_t plane = 0)
        : current(width, height),
          guide(width, height),
          destination(width, height, -12345),
          previous(width, height),
          next(width, height),
          blockColumns(width / (16 >> hs)),
          blockRows(height / (16 >> vs)),
          back(static_cast<std::size_t>(blockColumns * blockRows)),
          fore(back.size()),
          hs(hs),
          vs(vs),
          plane(plane) {}

    DiffusionArguments arguments() {
        DiffusionArguments a;
        a.destination = destination.plane();
        a.current = current.interior();
        a.previous = previous.plane();
        a.next = next.plane();
        a.guide = guide.interior();
        a.edgeTable = edge.zero();
        a.motionTable = motion.zero();
        a.spatialStep = spatialStep;
        a.temporalStep = temporalStep;
        a.backRecords = back.empty() ? nullptr : back.data();
        a.foreRecords = fore.empty() ? nullptr : fore.data();
        a.horizontalShift = hs;
        a.verticalShift = vs;
        a.plane = plane;
        return a;
    }

    void fillBorders() {
        current.replicateBorder();
        guide.replicateBorder();
    }

    void run() {
        fillBorders();
        const DiffusionArguments a = arguments();
        diffusePlane(a.destination, a.current, a.previous, a.next, a.guide, a.edgeTable, a.motionTable,
                     a.spatialStep, a.temporalStep, a.backRecords, a.foreRecords, a.horizontalShift,
                     a.verticalShift, a.plane);
    }

    // The current plane constant, its neighbours in time equal to it: no temporal flux through entry 0.
    void setConstant(WorkSample value) {
        current.fillInterior(value);
        previous.fill(value);
        next.fill(value);
    }

    WorkPlaneBuffer current;
    WorkPlaneBuffer guide;
    TightWorkPlane destination;
    TightWorkPlane previous;
    TightWorkPlane next;
    DifferenceTable edge;
    DifferenceTable motion;
    int32_t spatialStep = 0;
    int32_t temporalStep = 0;
    int32_t blockColumns;
    int32_t blockRows;
    std::vector<BlockMotion> back;
    std::vector<BlockMotion> fore;
    int32_t hs;
    int32_t vs;
    int32_t plane;
};

// The centre (1, 1) of a 3 x 3 plane at c with its neighbours below, above, left and right at c + diff.
struct Stencil {
    int32_t below, above, left, right;
};

WorkSample diffuseCentre(DiffusionCase& d, WorkSample c, Stencil diff) {
    d.setConstant(c);
    d.current.at(2, 1) = static_cast<WorkSample>(c + diff.below);
    d.current.at(0, 1) = static_cast<WorkSample>(c + diff.above);
    d.current.at(1, 0) = static_cast<WorkSample>(c + diff.left);
    d.current.at(1, 2) = static_cast<WorkSample>(c + diff.right);
    d.run();
    return d.destination.at(1, 1);
}

// A spatial step of 1024 makes Ds the plain sum of the four rounded neighbour terms.
TEST(DiffusePlane, EveryNeighbourProductIsRoundedOnItsOwn) {
    struct Case {
        Stencil diff;
        int32_t conduction;
        int32_t ds;
    };
    const Case cases[] = {
        {{1, 0, 0, 0}, 16384, 1},                                // product 16384
        {{-1, 0, 0, 0}, 16384, 0},                               // product -16384
        {{-1, 0, 0, 0}, 16385, -1},                              // product -16385
        {{0, 0, 0, -1}, 16385, -1},   {{1, 1, 1, 1}, 16383, 0},  // rounding the sum instead would give 2
        {{-1, -1, -1, -1}, 16384, 0},                            // rounding the sum instead would give -2
        {{1, 1, 0, 0}, 16384, 2},     {{0, 0, 3, 0}, 32768, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.diff.below << " " << c.diff.above << " " << c.diff.left << " "
                                          << c.diff.right << " x " << c.conduction);
        DiffusionCase d(3, 3);
        d.edge.fill(c.conduction);
        d.spatialStep = 1024;
        EXPECT_EQ(diffuseCentre(d, 1000, c.diff), 1000 + c.ds);
    }
}

// Full conduction (32768) makes each neighbour term its difference; sstep 0.8 is 205.
TEST(DiffusePlane, SpatialTermRoundsTheStencilSum) {
    struct Case {
        Stencil diff;
        int32_t ds;
    };
    const Case cases[] = {
        {{-1, 0, 0, 0}, 0}, {{-1, -1, -1, 0}, -1}, {{0, 0, 0, -3}, -1}, {{0, 3, 0, 0}, 1},
        {{1, 1, 1, 0}, 1},  {{1, 0, 0, 0}, 0},     {{10, 0, 0, 0}, 2},  {{-10, 0, 0, 0}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.diff.below + c.diff.above + c.diff.left + c.diff.right);
        DiffusionCase d(3, 3);
        d.edge.fill(32768);
        d.spatialStep = 205;
        EXPECT_EQ(diffuseCentre(d, 1000, c.diff), 1000 + c.ds);
    }
}

// Each neighbour's conduction comes from the guide difference guide(neighbour) - guide(centre): the
// table entries 1..4 (or -1..-4) are 1, 10, 100 and 1000 times full conduction, and the neighbours below,
// above, left and right differ by 1, 2, 3 and 4 in both planes.
TEST(DiffusePlane, ConductionIsLookedUpAtTheNeighboursGuideDifference) {
    for (const int32_t sign : {1, -1}) {
        SCOPED_TRACE(sign);
        DiffusionCase d(3, 3);
        d.edge[1 * sign] = 32768;
        d.edge[2 * sign] = 32768 * 10;
        d.edge[3 * sign] = 32768 * 100;
        d.edge[4 * sign] = 32768 * 1000;
        d.spatialStep = 1024;
        d.guide.fillInterior(500);
        d.guide.at(2, 1) = static_cast<WorkSample>(500 + 1 * sign);
        d.guide.at(0, 1) = static_cast<WorkSample>(500 + 2 * sign);
        d.guide.at(1, 0) = static_cast<WorkSample>(500 + 3 * sign);
        d.guide.at(1, 2) = static_cast<WorkSample>(500 + 4 * sign);
        EXPECT_EQ(diffuseCentre(d, 2000, {1, 2, 3, 4}), 2000 + 1 + 20 + 300 + 4000);
    }
}

// Guide differences beyond 16 bits are clamped to the table's ends.
TEST(DiffusePlane, SpatialIndexIsClampedToTheTable) {
    struct Case {
        WorkSample centreGuide;
        WorkSample belowGuide;
        int32_t entry;
    };
    const Case cases[] = {
        {-32768, 32767, 32767}, {32767, -32768, -32768}, {-32768, 0, 32767}, {1, -32768, -32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.centreGuide << " " << c.belowGuide);
        DiffusionCase d(3, 3);
        d.edge[c.entry] = 32768;
        d.spatialStep = 1024;
        d.guide.fillInterior(c.centreGuide);
        d.guide.at(2, 1) = c.belowGuide;
        EXPECT_EQ(diffuseCentre(d, 0, {5, 0, 0, 0}), 5);
    }
}

// Across the plane edge a sample meets its own copy in the border: no flow there.
TEST(DiffusePlane, PlaneEdgesMeetTheReplicatedBorder) {
    DiffusionCase d(4, 3);
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 4; ++x) {
            d.current.at(y, x) = static_cast<WorkSample>(1000 + 128 * x);
        }
    }
    d.edge.fill(32768);
    d.spatialStep = 1024;
    d.run();
    for (int32_t y = 0; y < 3; ++y) {
        EXPECT_EQ(d.destination.at(y, 0), 1128);  // only the right neighbour pulls
        EXPECT_EQ(d.destination.at(y, 1), 1128);  // left and right cancel
        EXPECT_EQ(d.destination.at(y, 2), 1256);
        EXPECT_EQ(d.destination.at(y, 3), 1256);  // only the left neighbour pulls
    }
}

TEST(DiffusePlane, ConstantPlaneBetweenEqualFramesIsUnchanged) {
    DiffusionCase d(20, 18);
    d.setConstant(5000);
    d.guide.fillInterior(5000);
    d.edge.fill(32768);
    d.motion = DifferenceTable::identity();
    d.spatialStep = 256;
    d.temporalStep = 256;
    d.run();
    EXPECT_EQ(d.destination.all(), std::vector<WorkSample>(20 * 18, 5000));
}

// The temporal term of a constant plane: next and previous constant, flux = difference (identity table).
TEST(DiffusePlane, TemporalTermComparesTheCorrectedOtherSampleWithTheCentre) {
    struct Case {
        WorkSample next;
        int32_t nextOffset;
        WorkSample previous;
        int32_t previousOffset;
        int32_t step;
        int32_t dt;
    };
    const Case cases[] = {
        {3010, 0, 3000, 0, 512, 10},  // a step of 512 makes Dt the sum of the two fluxes
        {3000, 0, 2990, 0, 512, -10}, {3010, 5, 2990, -7, 512, -2},  // (3015 - 3000) + (2983 - 3000)
        {3001, 0, 3000, 0, 256, 1},  // ((fn + fp) * 256 + 256) >> 9: halves go up
        {2999, 0, 3000, 0, 256, 0},   {2998, 0, 3000, 0, 256, -1},
        {3003, 0, 3000, 0, 256, 2},   {3000, 0, 3000, 0, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.next << "+" << c.nextOffset << " " << c.previous << "+"
                                          << c.previousOffset << " step " << c.step);
        DiffusionCase d(16, 16);
        d.setConstant(3000);
        d.next.fill(c.next);
        d.previous.fill(c.previous);
        d.fore[0].offset[0] = c.nextOffset;
        d.fore[0].offset[1] = 1111;  // other planes' offsets are not used
        d.back[0].offset[0] = c.previousOffset;
        d.back[0].offset[2] = -1111;
        d.motion = DifferenceTable::identity();
        d.temporalStep = c.step;
        d.edge.fill(12345);
        d.spatialStep = 300;
        d.run();
        EXPECT_EQ(d.destination.all(), std::vector<WorkSample>(256, static_cast<WorkSample>(3000 + c.dt)));
    }
}

// Only the next frame pulls (previous equal to the current plane, zero records), the current plane is 0
// and the flux is the difference, so each destination sample is the next frame's sample that it read.
// The next frame holds 64 y + x at (y, x).
DiffusionCase temporalProbe(int32_t width, int32_t height, int32_t hs, int32_t vs, int32_t plane) {
    DiffusionCase d(width, height, hs, vs, plane);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            d.next.at(y, x) = static_cast<WorkSample>(64 * y + x);
        }
    }
    d.motion = DifferenceTable::identity();
    d.temporalStep = 512;
    d.edge.fill(32768);
    d.spatialStep = 256;
    for (BlockMotion& r : d.fore) {
        r.offset[0] = 7000;  // offsets of other planes than the one diffused must not count
        r.offset[1] = 8000;
        r.offset[2] = 9000;
        r.offset[plane] = 0;
    }
    return d;
}

int32_t readAt(int32_t y, int32_t x) {
    return 64 * y + x;
}

// Chroma displacements are the luma ones shifted arithmetically: halves rounded down.
TEST(DiffusePlane, SubsampledPlanesReadAtTheHalvedDisplacementRoundedDown) {
    struct Case {
        const char* name;
        int32_t width, height, hs, vs, plane;
        int32_t dx, dy;
        int32_t y, x;          // the sample
        int32_t readY, readX;  // where it reads the next frame
    };
    const Case cases[] = {
        {"4:2:0 (-3, 5)", 16, 16, 1, 1, 1, -3, 5, 5, 6, 7, 4},
        {"4:2:0 (3, -5)", 16, 16, 1, 1, 2, 3, -5, 5, 6, 2, 7},
        {"4:2:0 (-1, -1)", 16, 16, 1, 1, 1, -1, -1, 5, 6, 4, 5},
        {"4:2:0 (1, 1)", 16, 16, 1, 1, 1, 1, 1, 5, 6, 5, 6},
        {"4:2:0 (-16, 16)", 16, 16, 1, 1, 1, -16, 16, 5, 9, 13, 1},
        {"4:2:2 (-3, -3)", 8, 16, 1, 0, 1, -3, -3, 5, 4, 2, 2},
        {"4:2:2 (5, 3)", 8, 16, 1, 0, 2, 5, 3, 9, 3, 12, 5},
        {"luma (-3, 5)", 16, 16, 0, 0, 0, -3, 5, 5, 6, 10, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiffusionCase d = temporalProbe(c.width, c.height, c.hs, c.vs, c.plane);
        for (BlockMotion& r : d.fore) {
            r.dx = c.dx;
            r.dy = c.dy;
        }
        d.run();
        EXPECT_EQ(d.destination.at(c.y, c.x), readAt(c.readY, c.readX));
    }
}

// 4:2:0 chroma of a 32 x 32 frame: 2 x 2 records of 8 x 8 chroma samples each.
TEST(DiffusePlane, SubsampledSampleUsesTheRecordOfItsLumaBlock) {
    DiffusionCase d = temporalProbe(16, 16, 1, 1, 1);
    ASSERT_EQ(d.fore.size(), 4u);
    d.fore[0].dx = 0;
    d.fore[0].dy = 0;
    d.fore[1].dx = 4;  // block (1, 0): two chroma samples right
    d.fore[1].dy = 0;
    d.fore[2].dx = 0;  // block (0, 1): two chroma samples down
    d.fore[2].dy = 4;
    d.fore[3].dx = -6;
    d.fore[3].dy = -6;
    d.run();
    struct Probe {
        int32_t y, x, readY, readX;
    };
    const Probe probes[] = {{7, 7, 7, 7},   {7, 8, 7, 10}, {0, 15, 0, 15},  {8, 7, 10, 7},
                            {15, 0, 15, 0}, {8, 8, 5, 5},  {15, 15, 12, 12}};
    for (const Probe& p : probes) {
        EXPECT_EQ(d.destination.at(p.y, p.x), readAt(p.readY, p.readX)) << p.y << " " << p.x;
    }
}

// A 40 x 20 luma plane has 2 x 1 whole blocks: columns 32..39 and rows 16..19 use the nearest block, and
// displaced reads are clamped into the plane.
TEST(DiffusePlane, SamplesOutsideTheGridUseTheNearestBlock) {
    struct Case {
        int32_t dx, dy;  // of block (1, 0); block (0, 0) stays still
        int32_t y, x, readY, readX;
    };
    const Case cases[] = {
        {-16, 0, 18, 38, 18, 22}, {5, 3, 18, 38, 19, 39},
        {0, -4, 19, 33, 15, 33},  {-2, -1, 17, 20, 16, 18},
        {-2, -1, 17, 10, 17, 10}, {-2, -1, 10, 16, 9, 14},
        {-2, -1, 10, 15, 10, 15}, {INT32_MIN, INT32_MAX, 19, 39, 19, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dx << "," << c.dy << " at " << c.y << "," << c.x);
        DiffusionCase d = temporalProbe(40, 20, 0, 0, 0);
        ASSERT_EQ(d.fore.size(), 2u);
        d.fore[1].dx = c.dx;
        d.fore[1].dy = c.dy;
        d.run();
        EXPECT_EQ(d.destination.at(c.y, c.x), readAt(c.readY, c.readX));
    }
}

// Planes with no whole block: no record exists (the pointers are null) and nothing moves.
TEST(DiffusePlane, EmptyGridReadsNoRecordAndUsesZeroMotion) {
    struct Case {
        int32_t width, height, hs, vs, plane;
    };
    const Case cases[] = {
        {8, 8, 0, 0, 0}, {4, 4, 1, 1, 1}, {40, 15, 0, 0, 0}, {15, 40, 0, 0, 0}, {7, 30, 1, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        DiffusionCase d = temporalProbe(c.width, c.height, c.hs, c.vs, c.plane);
        ASSERT_TRUE(d.fore.empty());
        d.run();
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < c.width; ++x) {
                EXPECT_EQ(d.destination.at(y, x), readAt(y, x)) << y << " " << x;
            }
        }
    }
}

// With a single other sample, offset and centre: the temporal index wraps in 32 bits, then is clamped.
TEST(DiffusePlane, TemporalIndexWrapsAndIsClampedToTheTable) {
    struct Case {
        WorkSample other;
        int32_t offset;
        WorkSample centre;
        WorkSample result;  // centre + motionTable[index] with the identity table, saturated
    };
    const Case cases[] = {
        {1, INT32_MAX, 0, -32768},  // other + offset wraps to INT32_MIN
        {0, 40000, 0, 32767},       // index clamped to 32767
        {-32768, -1, 32767, -1},    // -65536 clamped to -32768
        {0, INT32_MIN, 1, 32767},   // INT32_MIN - 1 wraps to INT32_MAX, clamped; 1 + 32767 saturates
        {100, -100, 50, 0},        {-32768, 0, 32767, -1}, {32767, 0, -32768, -1},  // 65535 clamped to 32767
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.other << " + " << c.offset << " - " << c.centre);
        DiffusionCase d(16, 16);
        d.setConstant(c.centre);
        d.next.fill(c.other);
        d.fore[0].offset[0] = c.offset;
        d.motion = DifferenceTable::identity();
        d.temporalStep = 512;
        d.run();
        EXPECT_EQ(d.destination.all(), std::vector<WorkSample>(256, c.result));
    }
}

// Tables and steps far outside their sensible ranges: the arithmetic wraps in 32 bits as the hardware's
// does and only the final sample saturates.
TEST(DiffusePlane, ExtremeTablesAndStepsSaturateWithoutOverflow) {
    struct Case {
        const char* name;
        int32_t conduction;
        int32_t flux;
        int32_t spatialStep;
        int32_t temporalStep;
        WorkSample centre;
        Stencil diff;
        WorkSample result;
    };
    const Case cases[] = {
        {"flux above the range", 0, 1000000, 0, 1, 32000, {0, 0, 0, 0}, 32767},  // Dt = 3906
        {"flux below the range", 0, -1000000, 0, 1, -32000, {0, 0, 0, 0}, -32768},
        {"flux sum wraps", 0, INT32_MAX, 0, 1, 1234, {0, 0, 0, 0}, 1234},  // fn + fp = -2
        {"flux and step wrap", 0, INT32_MAX, 0, INT32_MAX, 1234, {0, 0, 0, 0}, 1234},
        {"temporal product wraps to 0", 0, 1 << 20, 0, 1 << 12, 99, {0, 0, 0, 0}, 99},
        {"temporal product wraps to INT32_MIN", 0, 1 << 20, 0, 1 << 10, 99, {0, 0, 0, 0}, -32768},
        {"conduction INT32_MIN", INT32_MIN, 0, 1024, 0, 0, {1, 0, 0, 0}, -32768},  // t = -65536
        {"conduction product wraps to 0", INT32_MIN, 0, 1024, 0, 77, {2, 2, 2, 2}, 77},
        {"rounding of INT32_MAX wraps", INT32_MAX, 0, 1024, 0, 0, {0, 0, 1, 0}, -32768},  // t = -65536
        {"conduction INT32_MAX", INT32_MAX, 0, 1024, 0, 0, {0, 0, -1, 0}, -32768},        // t = -65536
        {"spatial step INT32_MIN", 32768, 0, INT32_MIN, 0, 0, {1, 0, 0, 0}, -32768},
        {"spatial product wraps to 0", 32768, 0, INT32_MIN, 0, 55, {1, 1, 0, 0}, 55},
        {"spatial step INT32_MAX", 32768, 0, INT32_MAX, 0, 0, {0, -1, 0, 0}, -32768},
        {"both terms at their extremes", INT32_MAX, 1000000, 1 << 20, 1, 32767, {0, 0, 0, 1}, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiffusionCase d(3, 3);
        d.edge.fill(c.conduction);
        d.motion.fill(c.flux);
        d.spatialStep = c.spatialStep;
        d.temporalStep = c.temporalStep;
        EXPECT_EQ(diffuseCentre(d, c.centre, c.diff), c.result);
    }
}

// Random planes, tables, steps and records over their whole ranges: no undefined behaviour (the
// sanitizer build checks), both steps 0 change nothing, and rows and columns can be done in any pieces.
class DiffuseRandom : public ::testing::Test {
protected:
    struct Geometry {
        int32_t width, height, hs, vs, plane;
    };

    static void randomize(DiffusionCase& d, std::mt19937& random) {
        std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
        d.current.fillRandom(random, -32768, 32767);
        d.guide.fillRandom(random, -32768, 32767);
        d.previous.fillRandom(random, -32768, 32767);
        d.next.fillRandom(random, -32768, 32767);
        for (int32_t i = -32768; i <= 32767; ++i) {
            d.edge[i] = any(random);
            d.motion[i] = any(random);
        }
        d.spatialStep = any(random);
        d.temporalStep = any(random);
        for (std::vector<BlockMotion>* records : {&d.back, &d.fore}) {
            for (BlockMotion& r : *records) {
                r.dx = any(random) >> (random() % 32);
                r.dy = any(random) >> (random() % 32);
                for (int32_t& o : r.offset) {
                    o = any(random) >> (random() % 32);
                }
            }
        }
    }

    const Geometry geometries[6] = {{37, 29, 0, 0, 0}, {18, 14, 1, 1, 1}, {18, 29, 1, 0, 2},
                                    {1, 1, 0, 0, 0},   {16, 16, 0, 0, 0}, {33, 1, 1, 1, 2}};
};

TEST_F(DiffuseRandom, BothStepsZeroLeaveThePlaneUnchanged) {
    std::mt19937 random(21);
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(::testing::Message() << g.width << "x" << g.height);
        DiffusionCase d(g.width, g.height, g.hs, g.vs, g.plane);
        randomize(d, random);
        d.spatialStep = 0;
        d.temporalStep = 0;
        d.run();
        for (int32_t y = 0; y < g.height; ++y) {
            for (int32_t x = 0; x < g.width; ++x) {
                ASSERT_EQ(d.destination.at(y, x), d.current.at(y, x)) << y << " " << x;
            }
        }
    }
}

TEST_F(DiffuseRandom, BandsAndColumnRangesGiveTheWholePlane) {
    std::mt19937 random(22);
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(::testing::Message() << g.width << "x" << g.height);
        DiffusionCase d(g.width, g.height, g.hs, g.vs, g.plane);
        randomize(d, random);
        d.run();
        const std::vector<WorkSample> whole = d.destination.all();

        d.destination.fill(-1);
        const DiffusionArguments a = d.arguments();
        const int32_t split = g.height / 3;
        diffuseRows(a, split, g.height + 5);
        diffuseRows(a, -2, split);
        EXPECT_EQ(d.destination.all(), whole);

        d.destination.fill(-1);
        for (int32_t y = 0; y < g.height; ++y) {
            const int32_t cut = (y * 7) % (g.width + 1);
            diffuseRow(a, y, cut, g.width);
            diffuseRow(a, y, 0, cut);
        }
        EXPECT_EQ(d.destination.all(), whole);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Whole frames

// One iteration of every plane of a frame as the pipeline runs it, with motion measured on smooth moving
// pictures. Every plane buffer is tight, so the sanitizer build proves that nothing reads outside them.
TEST(DiffuseFrame, WholeFramesStayInsideTheirPlanes) {
    struct Case {
        Colorspace colorspace;
        int32_t width, height;
    };
    const Case cases[] = {{Colorspace::YV12, 720, 405}, {Colorspace::YV12, 8, 8},
                          {Colorspace::YUY2, 720, 405}, {Colorspace::YV12, 33, 17},
                          {Colorspace::Gray, 17, 31},   {Colorspace::YV24, 47, 16}};
    const auto level = [](int32_t x, int32_t y, int32_t frame) {
        const double v = 128.0 + 60.0 * std::sin(0.13 * (x - 3 * frame) + 0.05 * y) +
                         40.0 * std::cos(0.11 * (y + 2 * frame) - 0.03 * x);
        return static_cast<uint8_t>(std::lround(v));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(c.colorspace) << " " << c.width << "x" << c.height);
        FrameBuffer sources[3] = {FrameBuffer(c.colorspace, c.width, c.height),
                                  FrameBuffer(c.colorspace, c.width, c.height),
                                  FrameBuffer(c.colorspace, c.width, c.height)};
        for (int f = 0; f < 3; ++f) {
            for (int i = 0; i < planeCount(c.colorspace); ++i) {
                const Plane8& p = sources[f].frame().planes[i];
                for (int32_t y = 0; y < p.height; ++y) {
                    for (int32_t x = 0; x < p.width; ++x) {
                        sources[f].at(i, y, x) = level(x, y, f);
                    }
                }
            }
        }
        const int32_t columns = c.width / 16;
        const int32_t rows = c.height / 16;
        std::vector<BlockMotion> back(static_cast<std::size_t>(columns * rows));
        std::vector<BlockMotion> fore(back.size());
        const Plane8 luma[3] = {sources[0].frame().planes[0], sources[1].frame().planes[0],
                                sources[2].frame().planes[0]};
        estimateMotion(back.data(), columns, rows, luma[1].data, luma[1].pitch, luma[0].data, luma[0].pitch);
        estimateMotion(fore.data(), columns, rows, luma[1].data, luma[1].pitch, luma[2].data, luma[2].pitch);

        DifferenceTable edge;
        DifferenceTable motion;
        for (int32_t d = -32768; d <= 32767; ++d) {
            edge[d] = static_cast<int32_t>(std::lround(32768.0 * std::exp(-std::abs(d) / 640.0)));
            motion[d] = static_cast<int32_t>(std::lround(d * std::exp(-std::abs(d) / 1280.0)));
        }

        for (int k = 0; k < planeCount(c.colorspace); ++k) {
            SCOPED_TRACE(k);
            const int32_t w = planeWidth(c.colorspace, k, c.width);
            const int32_t h = planeHeight(c.colorspace, k, c.height);
            WorkPlaneBuffer current(w, h);
            WorkPlaneBuffer guide(w, h);
            TightWorkPlane previous(w, h);
            TightWorkPlane next(w, h);
            TightWorkPlane destination(w, h, -1);
            const auto import = [&](const FrameBuffer& source, WorkPlane to) {
                const Plane8& p = source.frame().planes[k];
                importPlane(p.data, p.pitch, to.data, to.pitch, w, h);
            };
            import(sources[0], previous.plane());
            import(sources[1], current.interior());
            import(sources[2], next.plane());
            fillBorder(current.whole());
            smoothGuide(guide.interior(), current.interior(), 4);
            fillBorder(guide.whole());
            const int32_t hs = subsamplingShift(widthDivisor(c.colorspace, k));
            const int32_t vs = subsamplingShift(heightDivisor(c.colorspace, k));
            diffusePlane(destination.plane(), current.interior(), previous.plane(), next.plane(),
                         guide.interior(), edge.zero(), motion.zero(), 102, 64,
                         back.empty() ? nullptr : back.data(), fore.empty() ? nullptr : fore.data(), hs, vs,
                         k);
            // Every sample written; with sstep 0.4 and tstep 0.25 the step is a weighted mean of samples
            // within the nominal range, so it stays there.
            int32_t changed = 0;
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    ASSERT_GE(destination.at(y, x), 0) << y << " " << x;
                    ASSERT_LE(destination.at(y, x), 32640) << y << " " << x;
                    changed += destination.at(y, x) != current.at(y, x);
                }
            }
            EXPECT_GT(changed, 0);
        }
    }
}

}  // namespace
}  // namespace Filtering::Quillix::Filters::Spatial
