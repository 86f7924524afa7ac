// Every SIMD kernel the processor can run against its portable reference, bit for bit: random inputs with
// a replayable seed (QUILLIX_SEED overrides it), extreme inputs, every row tail, and guard bands around
// every output.

#include "denoiser/high_depth.h"
#include "denoiser/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "denoiser/diffusion.h"
#include "denoiser/motion.h"
#include "denoiser/working_planes.h"
#include "support/kernel_fixtures.h"
#if defined(QUILLIX_X86_KERNELS)
#include "denoiser/x86/x86_kernels.h"
#endif

namespace Filtering::Quillix::Filters::Spatial {
namespace {

using QuillixTest::DifferenceTable;
using QuillixTest::TightWorkPlane;
using QuillixTest::WorkPlaneBuffer;

// The lambda runs once, at the first call, so every generator of the run shares one seed. Text in
// QUILLIX_SEED that is not a decimal number makes strtoul return 0, which is then used as an
// ordinary seed.
uint32_t testSeed() {
    static const uint32_t seed = [] {
        const char* text = std::getenv("QUILLIX_SEED");
        const uint32_t chosen =
            text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
        // Printed in the form of an environment assignment, so the line from a failed run can be
        // pasted in front of the command to replay it.
        std::printf("kernel dispatch test seed: QUILLIX_SEED=%u\n", chosen);
        return chosen;
    }();
    return seed;
}

// A generator per test, from the run's seed and the test's name, so one test replays on its own.
std::mt19937 generatorFor(const char* salt) {
    // The salt's hash is cut to 32 bits and mixed with the run's seed. std::hash gives different
    // values in different standard libraries, so a seed replays a run only with the same library.
    std::seed_seq sequence{testSeed(), static_cast<uint32_t>(std::hash<std::string>{}(salt))};
    return std::mt19937(sequence);
}

// Both ends are included and lo must not exceed hi. Each call advances the generator, so adding,
// removing or reordering a draw changes all later inputs of that test for the same seed.
int32_t uniform(std::mt19937& random, int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(random);
}

// A plane inside a larger allocation whose guard rows and columns hold a pattern the kernels must not touch.
template <typename T>
class GuardedPlane {
public:
    // Samples on the left of a row, and rows above and below the plane. The right side has 12
    // guard columns, because pitch adds 3 more; width 1 gives a pitch of 22.
    static constexpr int32_t guard = 9;

    // storageSize() reads the members pitch and height, so storage has to be initialised after
    // them.
    GuardedPlane(int32_t width, int32_t height)
        : width(width), height(height), pitch(width + 2 * guard + 3), storage(storageSize()) {
        // The interior gets the pattern too, so two planes of equal size start out identical. A
        // sample that one kernel writes and the other leaves alone then shows up as a difference,
        // which is also how rows outside a requested band are checked.
        for (std::size_t i = 0; i < storage.size(); ++i) {
            storage[i] = pattern(i);
        }
    }

    // The plane's sample (0, 0), which is 9 rows and 9 columns into the storage. For width 1 that
    // is index 9 * 22 + 9 = 207.
    T* data() { return storage.data() + static_cast<std::size_t>(guard) * pitch + guard; }
    Plane<T> plane() { return Plane<T>(data(), pitch, width, height); }

    // Recomputes the pattern for every index outside the plane. Comparing with the reference
    // output alone would miss a guard sample that both functions overwrite with the same value.
    bool guardsIntact() const {
        for (std::size_t i = 0; i < storage.size(); ++i) {
            // The division is unsigned, so the quotient becomes int64_t before the guard is
            // subtracted; otherwise rows above the plane would turn into huge positive numbers
            // instead of negative ones.
            const int64_t row = static_cast<int64_t>(i / pitch) - guard;
            const int64_t column = static_cast<int64_t>(i % pitch) - guard;
            const bool inside = row >= 0 && row < height && column >= 0 && column < width;
            if (!inside && storage[i] != pattern(i)) {
                return false;
            }
        }
        return true;
    }

    // Includes the guards, so comparing two of these covers the surroundings as well as the plane.
    const std::vector<T>& all() const { return storage; }

    // width, height and pitch must stay declared before storage: members are initialised in the
    // order of declaration, and the storage size is computed from them.
    const int32_t width;
    const int32_t height;
    const int32_t pitch;

private:
    std::size_t storageSize() const {
        return static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height + 2 * guard);
    }
    // Values run from 90 to 3790 and repeat after 101 samples. For uint8_t only the low 8 bits
    // stay: index 5 gives 90 + 185 = 275, stored as 19. Neighbouring indices differ in either
    // sample type, so a row shifted by one sample does not pass for the pattern.
    static T pattern(std::size_t i) { return static_cast<T>(0x5a + 37 * static_cast<int32_t>(i % 101)); }

    std::vector<T> storage;
};

// The first sample where two outputs differ, for the failure message.
template <typename T>
testing::AssertionResult sameSamples(const std::vector<T>& expected, const std::vector<T>& actual,
                                     int32_t pitch) {
    // Both vectors must come from planes of the same size, because actual is indexed up to the
    // size of expected.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            // The position counts the guards, so the plane's own first sample is reported as row 9
            // column 9. The values are widened because a stream would print a uint8_t as a
            // character.
            return testing::AssertionFailure()
                   << "storage row " << i / pitch << " column " << i % pitch << ": reference "
                   << static_cast<int64_t>(expected[i]) << ", kernel " << static_cast<int64_t>(actual[i]);
        }
    }
    return testing::AssertionSuccess();
}

// Tables as the denoiser builds them from its default formulas: the conduction exp(-|d/128|) in Q15, and
// the flux exp(-|d/128|) * d, halves rounded away from zero.
DifferenceTable defaultEdgeTable() {
    DifferenceTable table;
    for (int32_t d = -32768; d <= 32767; ++d) {
        // Entry 0 is 32768, one more than int16 holds, and entry 128 is 32768 * exp(-1), rounded
        // to 12055. From a distance of 1420 on, the product is below one half and the entry is 0,
        // which is why a small index limit is enough for this table.
        table[d] = static_cast<int32_t>(std::round(std::exp(-std::abs(d / 128.0)) * 32768.0));
    }
    return table;
}

DifferenceTable defaultMotionTable() {
    DifferenceTable table;
    for (int32_t d = -32768; d <= 32767; ++d) {
        // The sign of d carries through and std::round treats both signs alike, so the table is
        // odd: entry 128 is 47 and entry -128 is -47, the largest fluxes. At a distance of 1000
        // the product is about 0.4 and rounds to 0.
        table[d] = static_cast<int32_t>(std::round(std::exp(-std::abs(d / 128.0)) * d));
    }
    return table;
}

// Picks among the ends of int32, the values on both sides of the int16 range and a few small ones,
// where narrowing, saturating and wrapping arithmetic give different results. Tables, steps and
// motion records all draw from it.
int32_t extremeValue(std::mt19937& random) {
    static const int32_t values[] = {INT32_MIN, INT32_MIN + 1, -65536, -32769, -32768,        -1,       0, 1,
                                     16384,     32767,         32768,  65535,  INT32_MAX - 1, INT32_MAX};
    return values[uniform(random, 0, static_cast<int32_t>(std::size(values)) - 1)];
}

// How makeTable fills a table. The numeric values index the cache in DiffusionDispatch and appear
// in failure messages. A new kind also needs an entry in allTables and a higher tableKindCount,
// and one in isEvenKind if its table is mirrored.
enum class TableKind {
    DefaultEdge,
    DefaultMotion,
    Random,
    Extreme,
    EvenRandom,
    EvenExtreme,
    Plateau,
    EvenPlateau,
    // Conductions within 0..32768 and fluxes within -16384..16383, with their extremes: the tables of
    // the exact 16-bit arithmetic.
    BoundedConduction,
    EvenBoundedConduction,
    BoundedFlux
};
// Has to equal the number of enumerators: it sizes the table cache and bounds the random index
// into allTables.
constexpr int tableKindCount = 11;

// The two default kinds return early and draw nothing from the generator. The others are filled at
// random first and, for the even kinds, mirrored last, so that no later write can break the
// symmetry.
DifferenceTable makeTable(TableKind kind, std::mt19937& random) {
    switch (kind) {
        case TableKind::DefaultEdge:
            return defaultEdgeTable();
        case TableKind::DefaultMotion:
            return defaultMotionTable();
        default:
            break;
    }
    DifferenceTable table;
    if (kind == TableKind::BoundedConduction || kind == TableKind::EvenBoundedConduction ||
        kind == TableKind::BoundedFlux) {
        // These are the widest ranges that the 16-bit arithmetic accepts, the same bounds that the
        // TablesFitSixteenBits test checks from both sides.
        const bool flux = kind == TableKind::BoundedFlux;
        const int32_t lo = flux ? -16384 : 0;
        const int32_t hi = flux ? 16383 : 32768;
        for (int32_t d = -32768; d <= 32767; ++d) {
            // A quarter of the entries sit at the lower bound, a quarter at the upper one, and the
            // rest are spread between them, so the bounds meet each other in neighbouring lanes
            // often.
            const int32_t pick = uniform(random, 0, 3);
            table[d] = pick == 0 ? lo : (pick == 1 ? hi : uniform(random, lo, hi));
        }
        if (kind == TableKind::EvenBoundedConduction) {
            for (int32_t d = 1; d <= 32767; ++d) {
                table[-d] = table[d];
            }
            // Index -32768 has no positive partner. It takes entry 32767, the one that 32768
            // clamps to, and tableIsEven expects the same.
            table[-32768] = table[32767];
        }
        return table;
    }
    const bool extreme = kind == TableKind::Extreme || kind == TableKind::EvenExtreme;
    for (int32_t d = -32768; d <= 32767; ++d) {
        // The range of 40000 goes past int16 and past a conduction of 32768 on both sides, so
        // these tables hold entries that do not fit 16-bit lanes. The plateau kinds start from
        // this filling too.
        table[d] = extreme ? extremeValue(random) : uniform(random, -40000, 40000);
    }
    if (kind == TableKind::Plateau || kind == TableKind::EvenPlateau) {
        // Constant beyond a small index on each side, with extreme values among the rest.
        const int32_t upper = uniform(random, 0, 300);
        const int32_t lower = uniform(random, 1, 300);
        // The flat parts are filled before the extreme values are placed. In the other order an
        // extreme value at the edge of the plateau would be copied over its whole length.
        for (int32_t d = upper + 1; d <= 32767; ++d) {
            table[d] = table[upper];
        }
        for (int32_t d = -32768; d < -lower; ++d) {
            table[d] = table[-lower];
        }
        // The first index is -lower itself, so the last entry before the lower plateau usually
        // differs from the plateau. With lower = 10 the entry at -11 must then still be reachable,
        // which needs an index limit of at least 10.
        for (int32_t d = -lower; d <= upper; d += 7) {
            table[d] = extremeValue(random);
        }
    }
    // The positive side is copied over the negative one, so for an even plateau the random lower
    // bound no longer matters; only entry 0 and the positive entries keep what they were given
    // above.
    if (kind == TableKind::EvenRandom || kind == TableKind::EvenExtreme || kind == TableKind::EvenPlateau) {
        for (int32_t d = 1; d <= 32767; ++d) {
            table[-d] = table[d];
        }
        table[-32768] = table[32767];
    }
    return table;
}

// True for the kinds whose tables are even by construction. randomCase sets the even flag only
// when this holds, because a kernel may use the flag to skip the sign of a difference.
bool isEvenKind(TableKind kind) {
    return kind == TableKind::DefaultEdge || kind == TableKind::EvenRandom ||
           kind == TableKind::EvenExtreme || kind == TableKind::EvenPlateau ||
           kind == TableKind::EvenBoundedConduction;
}

// Fixture for the tests that run once per CPU level. A test feeds equal inputs to the portable
// function and to the entry of kernels(), then compares the outputs; DiffusionDispatch inherits
// the skipping done in SetUp.
class KernelDispatch : public testing::TestWithParam<CpuLevel> {
protected:
    void SetUp() override {
        // The integer comparison relies on CpuLevel's values rising with capability. Running a
        // level above the detected one would execute instructions the processor does not have.
        if (static_cast<int>(detectedCpuLevel()) < static_cast<int>(GetParam())) {
            GTEST_SKIP() << "this processor lacks " << cpuLevelName(GetParam())
                         << "; its kernels are not tested";
        }
        // If kernelTable answered with a lower level's table, the tests would pass without having
        // run the kernels they are named after.
        ASSERT_EQ(kernels().level, GetParam());
    }

    const KernelTable& kernels() const { return kernelTable(GetParam()); }
    const KernelTable& reference() const { return kernelTable(CpuLevel::None); }
};

// Gives the last part of a test's name, as in
// Levels/KernelDispatch.ImportMatchesOnEveryWidth/Avx2. GoogleTest accepts only letters, digits
// and underscores there, and the names must be unique.
std::string levelName(const testing::TestParamInfo<CpuLevel>& info) {
    switch (info.param) {
        case CpuLevel::Sse41:
            return "Sse41";
        case CpuLevel::Avx2:
            return "Avx2";
        case CpuLevel::Avx512:
            return "Avx512";
        case CpuLevel::None:
            break;
    }
    return "None";
}

// The tests below call the portable functions directly, so this ties those functions to what the
// table for CpuLevel::None hands out. Addresses are compared, not results.
TEST(KernelTable, ReferenceTableHoldsThePortableKernels) {
    const KernelTable& table = kernelTable(CpuLevel::None);
    EXPECT_EQ(table.level, CpuLevel::None);
    EXPECT_EQ(table.blockSad, &blockSad);
    EXPECT_EQ(table.blockDifference, &blockDifference);
    EXPECT_EQ(table.estimateMotion, &estimateMotion);
    EXPECT_EQ(table.importPlane, &importPlane);
    EXPECT_EQ(table.exportPlane, &exportPlane);
    EXPECT_EQ(table.smoothAndDiffuseRows, &smoothAndDiffuseRows);
    EXPECT_EQ(table.importHighDepthPlane, &importHighDepthPlane);
    EXPECT_EQ(table.exportHighDepthPlane, &exportHighDepthPlane);
    EXPECT_EQ(table.narrowHighDepthPlane, &narrowHighDepthPlane);
}

TEST(KernelTable, DefaultCapClimbsAsFarAsTheProcessorGoes) {
    EXPECT_EQ(kernelTable().level, detectedCpuLevel());
    // Comparing addresses shows that both calls return the same table object, not two tables with
    // equal contents.
    EXPECT_EQ(&kernelTable(), &kernelTable(highestCpuLevel));
}

TEST(TableSymmetry, DetectsEvenAndOddTables) {
    std::mt19937 random = generatorFor("TableSymmetry");
    DifferenceTable edge = defaultEdgeTable();
    EXPECT_TRUE(tableIsEven(edge.zero()));
    EXPECT_FALSE(tableIsOdd(edge.zero()));
    edge[-32768] = 1;  // its clamped partner is entry 32767, which is 0
    EXPECT_FALSE(tableIsEven(edge.zero()));
    edge = defaultEdgeTable();
    // Changes one half of the pair -5 and 5, which is enough to make the table uneven.
    edge[-5] += 1;
    EXPECT_FALSE(tableIsEven(edge.zero()));

    DifferenceTable motion = defaultMotionTable();
    EXPECT_TRUE(tableIsOdd(motion.zero()));
    EXPECT_FALSE(tableIsEven(motion.zero()));
    motion[-32768] = 12345;  // has no partner
    EXPECT_TRUE(tableIsOdd(motion.zero()));
    motion[32767] = INT32_MIN;  // wrapping negation of INT32_MIN is itself
    motion[-32767] = INT32_MIN;
    EXPECT_TRUE(tableIsOdd(motion.zero()));
    motion[7] += 1;
    EXPECT_FALSE(tableIsOdd(motion.zero()));
    // An odd table needs entry -d to be the negation of entry d, and a constant 3 fails that at
    // every pair.
    EXPECT_FALSE(tableIsOdd(DifferenceTable(3).zero()));
    // Checks the mirroring in makeTable against the production test for evenness; the diffusion
    // cases depend on it whenever they set the even flag.
    EXPECT_TRUE(tableIsEven(makeTable(TableKind::EvenExtreme, random).zero()));
}

// Whether clamping to [-limit - 1, limit] looks up what clamping to [-32768, 32767] does, by brute force.
bool limitKeepsEntries(const int32_t* table, int32_t limit) {
    // The range is one longer on the negative side, as in int16: limit 0 still leaves entries -1
    // and 0, and limit 32767 changes no index at all.
    for (int32_t d = -32768; d <= 32767; ++d) {
        if (table[d] != table[std::clamp(d, -limit - 1, limit)]) {
            return false;
        }
    }
    return true;
}

TEST(TableIndexLimit, IsTheSmallestLimitThatKeepsEveryEntry) {
    std::mt19937 random = generatorFor("TableIndexLimit");
    struct Case {
        const char* name;
        DifferenceTable table;
        int32_t expected;  // -1: only checked by brute force
    };
    DifferenceTable steps(7);
    steps[40] = 8;  // 7 from 41 up: entry 41 must still be looked up, as the value beyond
    DifferenceTable lowSide(7);
    lowSide[-300] = -2;  // entries below -300 are 7 again: the limit must reach -301
    DifferenceTable lastEntry(3);
    lastEntry[32767] = 4;
    DifferenceTable firstEntry(3);
    firstEntry[-32768] = 4;
    // Entry -32768 is 3 again, so it must stay reachable after the 4 at -32767. The lowest index
    // looked up is -limit - 1, which gives 32767.
    DifferenceTable secondEntry(3);
    secondEntry[-32767] = 4;
    Case cases[] = {{"constant", DifferenceTable(5), 0},
                    {"step at 40", steps, 41},
                    {"dip at -300", lowSide, 300},
                    {"last entry differs", lastEntry, 32767},
                    {"first entry differs", firstEntry, 32767},
                    {"second entry differs", secondEntry, 32767},
                    {"entry -1 differs", DifferenceTable(0), 1},
                    {"default edge", defaultEdgeTable(), -1},
                    {"default motion", defaultMotionTable(), -1},
                    {"random", makeTable(TableKind::Random, random), 32767},
                    {"plateau", makeTable(TableKind::Plateau, random), -1},
                    {"even plateau", makeTable(TableKind::EvenPlateau, random), -1}};
    // Refers to "entry -1 differs" by its position in the list, so inserting a case before it
    // would change the wrong table. With 9 at -1, entry -2 must be reachable as the value beyond,
    // and -limit - 1 = -2 gives limit 1.
    cases[6].table[-1] = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t limit = tableIndexLimit(c.table.zero());
        if (c.expected >= 0) {
            EXPECT_EQ(limit, c.expected);
        }
        // These two are fatal because the next check uses the limit as clamp bounds and would read
        // outside the table with a larger one.
        ASSERT_GE(limit, 0);
        ASSERT_LE(limit, 32767);
        EXPECT_TRUE(limitKeepsEntries(c.table.zero(), limit));
        // The smallest limit is the one whose predecessor already loses an entry; a limit of 0 has
        // no predecessor to try.
        if (limit > 0) {
            EXPECT_FALSE(limitKeepsEntries(c.table.zero(), limit - 1));
        }
    }
    // The denoiser's default tables need only a few thousand entries around 0.
    EXPECT_LT(tableIndexLimit(defaultEdgeTable().zero()), 1500);
    // The flux falls off more slowly than the conduction relative to its peak, but it too rounds
    // to 0 well inside this bound.
    EXPECT_LT(tableIndexLimit(defaultMotionTable().zero()), 2500);
}

// The bounds of the exact 16-bit arithmetic, entry by entry: only the entries the limits let the look-ups
// reach count.
TEST(TablesFitSixteenBits, AcceptsExactlyTheTablesAndStepsThe16BitLanesHold) {
    struct Case {
        const char* name;
        // Cases that leave a table unchanged write back what it already holds: 32768 at index 0 of
        // the edge table, 0 at index 0 of the motion table.
        int32_t edgeIndex;  // entry changed in the default edge table
        int32_t edgeValue;
        int32_t motionIndex;  // entry changed in the default motion table
        int32_t motionValue;
        int32_t edgeLimit;
        int32_t spatialStep;
        int32_t temporalStep;
        bool fits;
    };
    // The bounds are approached from both sides: conduction 32768 passes and 32769 fails, flux
    // 16383 passes and 16384 fails, flux -16384 passes and -16385 fails. With an edge limit of 100
    // the look-ups span -101 to 100, so a bad entry at 200 is ignored while one at -101 counts.
    const Case cases[] = {
        {"defaults", 0, 32768, 0, 0, 32767, 205, 205, true},
        {"conduction 32768 anywhere", 17, 32768, 0, 0, 32767, 205, 205, true},
        {"conduction 32769", 17, 32769, 0, 0, 32767, 205, 205, false},
        {"negative conduction", -40, -1, 0, 0, 32767, 205, 205, false},
        {"negative conduction at -32768", -32768, -1, 0, 0, 32767, 205, 205, false},
        {"beyond the limit it is never read", 200, -5, 0, 0, 100, 205, 205, true},
        {"entry -limit - 1 is read", -101, -5, 0, 0, 100, 205, 205, false},
        {"flux 16383", 0, 32768, 9, 16383, 32767, 205, 205, true},
        {"flux 16384", 0, 32768, 9, 16384, 32767, 205, 205, false},
        {"flux -16384", 0, 32768, -9, -16384, 32767, 205, 205, true},
        {"flux -16385", 0, 32768, -9, -16385, 32767, 205, 205, false},
        {"steps at the int16 ends", 0, 32768, 0, 0, 32767, -32768, 32767, true},
        {"spatial step 32768", 0, 32768, 0, 0, 32767, 32768, 205, false},
        {"temporal step -32769", 0, 32768, 0, 0, 32767, 205, -32769, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DifferenceTable edge = defaultEdgeTable();
        DifferenceTable motion = defaultMotionTable();
        edge[c.edgeIndex] = c.edgeValue;
        motion[c.motionIndex] = c.motionValue;
        // The motion table is checked over its whole range in every case; only the edge limit
        // varies.
        EXPECT_EQ(tablesFitSixteenBits(edge.zero(), c.edgeLimit, motion.zero(), 32767, c.spatialStep,
                                       c.temporalStep),
                  c.fits);
    }
}

TEST_P(KernelDispatch, BlockComparisonsMatch) {
    std::mt19937 random = generatorFor("BlockComparisons");
    struct Pattern {
        int32_t firstLo, firstHi, secondLo, secondHi;
    };
    // The second and third patterns differ by 255 at all 256 samples, 65280 in total, once in each
    // direction, so a sum that overflows or loses its sign shows. The narrow ranges give small
    // differences or ones near the maximum.
    const Pattern patterns[] = {
        {0, 255, 0, 255}, {255, 255, 0, 0}, {0, 0, 255, 255}, {250, 255, 0, 5}, {100, 110, 100, 110}};
    for (const Pattern& p : patterns) {
        for (int trial = 0; trial < 50; ++trial) {
            // A block is 16 samples wide, so 16 is the smallest pitch. The two pitches are drawn
            // separately, which exposes a kernel that steps one block by the other's pitch.
            const int32_t firstPitch = uniform(random, 16, 80);
            const int32_t secondPitch = uniform(random, 16, 80);
            QuillixTest::Plane8Buffer first(16, 16, 0, firstPitch);
            QuillixTest::Plane8Buffer second(16, 16, 0, secondPitch);
            first.fillRandom(random, p.firstLo, p.firstHi);
            second.fillRandom(random, p.secondLo, p.secondHi);
            EXPECT_EQ(kernels().blockSad(first.data(), firstPitch, second.data(), secondPitch),
                      blockSad(first.data(), firstPitch, second.data(), secondPitch));
            EXPECT_EQ(kernels().blockDifference(first.data(), firstPitch, second.data(), secondPitch),
                      blockDifference(first.data(), firstPitch, second.data(), secondPitch));
        }
    }
}

// Smooth content shifted by a known displacement, so the search travels; and plain noise.
void fillMotionContent(QuillixTest::Plane8Buffer& plane, std::mt19937& random, bool smooth, int32_t dx,
                       int32_t dy) {
    // A plane's sample at (x, y) takes the wave's level at (x + dx, y + dy). With a shift of 5, -3
    // the current sample at (10, 10) therefore has the level of the reference sample at (15, 7),
    // apart from the noise.
    for (int32_t y = 0; y < plane.height(); ++y) {
        for (int32_t x = 0; x < plane.width(); ++x) {
            const double u = x + dx;
            const double v = y + dy;
            const double level =
                128.0 + 60.0 * std::sin(0.19 * u + 0.05 * v) + 40.0 * std::cos(0.13 * v - 0.07 * u);
            // The two waves stay within 28..228 and the noise adds at most 3, so the cast to 8
            // bits cannot wrap.
            plane.at(y, x) = smooth ? static_cast<uint8_t>(std::lround(level) + uniform(random, -3, 3))
                                    : static_cast<uint8_t>(uniform(random, 0, 255));
        }
    }
}

TEST_P(KernelDispatch, MotionSearchGivesIdenticalRecords) {
    std::mt19937 random = generatorFor("MotionSearch");
    struct Case {
        int32_t width, height;
        bool smooth;
        int32_t dx, dy;
    };
    // The small sizes cover the edges of the block grid: 17x50 gives one column of three blocks,
    // 200x17 one row of twelve, and 15x40 no column at all, so no record may be written.
    const Case cases[] = {{160, 96, true, 5, -3}, {160, 96, false, 0, 0}, {96, 160, true, -11, 7},
                          {17, 50, true, 2, 2},   {200, 17, true, -4, 0}, {15, 40, true, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " shift " << c.dx << "," << c.dy);
        // Different pitches for the two planes, so that a mix-up between them changes the result.
        QuillixTest::Plane8Buffer current(c.width, c.height, 0, c.width + 5);
        QuillixTest::Plane8Buffer reference(c.width, c.height, 0, c.width + 3);
        fillMotionContent(reference, random, c.smooth, 0, 0);
        fillMotionContent(current, random, c.smooth, c.dx, c.dy);
        const int32_t columns = c.width / 16;
        const int32_t rows = c.height / 16;
        // Recognisable values for records that nothing writes; they survive in both lists unless a
        // search touches them.
        BlockMotion garbage;
        garbage.dx = 999;
        garbage.cost = -7;
        // One record more than the search fills. The comparison below includes it, so a write past
        // the last block is noticed.
        std::vector<BlockMotion> expected(static_cast<std::size_t>(columns * rows) + 1, garbage);
        // Copied before the reference search runs, so that both lists start with the same garbage.
        std::vector<BlockMotion> actual = expected;
        estimateMotion(expected.data(), columns, rows, current.data(), current.pitch(), reference.data(),
                       reference.pitch());
        kernels().estimateMotion(actual.data(), columns, rows, current.data(), current.pitch(),
                                 reference.data(), reference.pitch());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "record " << i);
            EXPECT_EQ(actual[i].dx, expected[i].dx);
            EXPECT_EQ(actual[i].dy, expected[i].dy);
            EXPECT_EQ(actual[i].cost, expected[i].cost);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(actual[i].offset[k], expected[i].offset[k]);
            }
        }
    }
}

TEST_P(KernelDispatch, ImportMatchesOnEveryWidth) {
    std::mt19937 random = generatorFor("Import");
    // Widths up to 70 cover whole vectors of 16, 32 and 64 bytes together with many lengths of the
    // remaining tail.
    for (int32_t width = 1; width <= 70; ++width) {
        for (int32_t height : {1, 2, 5}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height);
            QuillixTest::Plane8Buffer source(width, height, 0, width + uniform(random, 0, 7));
            source.fillRandom(random, 0, 255);
            // Makes sure both ends of the 8-bit range occur. On a 1x1 plane both lines write the
            // same sample, and the 0 stays.
            source.at(0, 0) = 255;
            source.at(height - 1, width - 1) = 0;
            GuardedPlane<WorkSample> expected(width, height);
            GuardedPlane<WorkSample> actual(width, height);
            importPlane(source.data(), source.pitch(), expected.data(), expected.pitch, width, height);
            kernels().importPlane(source.data(), source.pitch(), actual.data(), actual.pitch, width, height);
            ASSERT_TRUE(sameSamples(expected.all(), actual.all(), actual.pitch));
            ASSERT_TRUE(actual.guardsIntact());
        }
    }
}

TEST_P(KernelDispatch, ExportMatchesOnEveryWidthAndClamps) {
    std::mt19937 random = generatorFor("Export");
    // With 128 working units to an 8-bit level, these lie around the points where the result
    // changes: 63 and 64 at half a level, 32640 at level 255, 32703 and 32704 half a level above
    // it, and negative values that must end at 0.
    const WorkSample special[] = {-32768, -65, -64, -1, 0, 63, 64, 32575, 32639, 32640, 32703, 32704, 32767};
    for (int32_t width = 1; width <= 70; ++width) {
        for (int32_t height : {1, 3, 4}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height);
            GuardedPlane<WorkSample> source(width, height);
            for (int32_t y = 0; y < height; ++y) {
                for (int32_t x = 0; x < width; ++x) {
                    // A third of the samples come from the special values; the rest cover the
                    // whole int16 range, far more than a valid picture uses. The source is guarded
                    // as well, so a kernel that lets samples beyond the row into its output
                    // differs from the reference.
                    source.plane().row(y)[x] =
                        uniform(random, 0, 2) == 0
                            ? special[uniform(random, 0, static_cast<int32_t>(std::size(special)) - 1)]
                            : static_cast<WorkSample>(uniform(random, -32768, 32767));
                }
            }
            GuardedPlane<uint8_t> expected(width, height);
            GuardedPlane<uint8_t> actual(width, height);
            exportPlane(source.data(), source.pitch, expected.data(), expected.pitch, width, height);
            kernels().exportPlane(source.data(), source.pitch, actual.data(), actual.pitch, width, height);
            ASSERT_TRUE(sameSamples(expected.all(), actual.all(), actual.pitch));
            ASSERT_TRUE(actual.guardsIntact());
        }
    }
}

// Deep samples: random ones of the depth, ones beyond it (a malformed stream's) and the values at the ends.
uint16_t deepSample(std::mt19937& random, int32_t b) {
    // The largest sample of the depth: 511 for 9 bits, 65535 for 16.
    const int32_t top = (1 << b) - 1;
    const uint16_t special[] = {0,
                                1,
                                2,
                                static_cast<uint16_t>(top - 1),
                                static_cast<uint16_t>(top),
                                static_cast<uint16_t>(top < 65535 ? top + 1 : top),
                                65534,
                                65535};
    // A quarter of the samples are special values, a quarter any 16-bit number whatever the depth,
    // and half lie within the depth. The special value top + 1 stays at top for 16 bits, where it
    // would wrap to 0.
    switch (uniform(random, 0, 3)) {
        case 0:
            return special[uniform(random, 0, static_cast<int32_t>(std::size(special)) - 1)];
        case 1:
            return static_cast<uint16_t>(uniform(random, 0, 65535));
        default:
            return static_cast<uint16_t>(uniform(random, 0, top));
    }
}

TEST_P(KernelDispatch, DeepImportAndNarrowingMatchAtEveryDepthAndWidth) {
    std::mt19937 random = generatorFor("DeepImport");
    for (int32_t b : {9, 10, 11, 12, 13, 14, 15, 16}) {
        // Every width up to 40, then 47, 54, 61 and 68, which keeps the run short across eight
        // depths.
        for (int32_t width = 1; width <= 70; width += width < 40 ? 1 : 7) {
            for (int32_t height : {1, 3}) {
                SCOPED_TRACE(testing::Message() << b << "-bit " << width << "x" << height);
                GuardedPlane<uint16_t> source(width, height);
                for (int32_t y = 0; y < height; ++y) {
                    for (int32_t x = 0; x < width; ++x) {
                        source.plane().row(y)[x] = deepSample(random, b);
                    }
                }
                GuardedPlane<WorkSample> expected(width, height);
                GuardedPlane<WorkSample> actual(width, height);
                importHighDepthPlane(source.data(), source.pitch, expected.data(), expected.pitch, width,
                                     height, b);
                kernels().importHighDepthPlane(source.data(), source.pitch, actual.data(), actual.pitch,
                                               width, height, b);
                ASSERT_TRUE(sameSamples(expected.all(), actual.all(), actual.pitch));
                ASSERT_TRUE(actual.guardsIntact());
                // The same deep source also goes through the narrowing to 8 bits, so both
                // conversions see identical samples, including those above the depth.
                GuardedPlane<uint8_t> expectedLuma(width, height);
                GuardedPlane<uint8_t> actualLuma(width, height);
                narrowHighDepthPlane(source.data(), source.pitch, expectedLuma.data(), expectedLuma.pitch,
                                     width, height, b);
                kernels().narrowHighDepthPlane(source.data(), source.pitch, actualLuma.data(),
                                               actualLuma.pitch, width, height, b);
                ASSERT_TRUE(sameSamples(expectedLuma.all(), actualLuma.all(), actualLuma.pitch));
                ASSERT_TRUE(actualLuma.guardsIntact());
            }
        }
    }
}

TEST_P(KernelDispatch, DeepExportMatchesAtEveryDepthAndWidthAndClamps) {
    std::mt19937 random = generatorFor("DeepExport");
    // Values at both ends of int16, just around 0, and beside multiples of 16 and 32, where
    // rounding to the coarser depths and clamping at the top are most likely to differ.
    const WorkSample special[] = {-32768, -2,    -1,    0,     1,     15,    16,   31,
                                  32,     32703, 32736, 32751, 32752, 32766, 32767};
    for (int32_t b : {9, 10, 11, 12, 13, 14, 15, 16}) {
        for (int32_t width = 1; width <= 70; width += width < 40 ? 1 : 7) {
            for (int32_t height : {1, 4}) {
                SCOPED_TRACE(testing::Message() << b << "-bit " << width << "x" << height);
                GuardedPlane<WorkSample> source(width, height);
                for (int32_t y = 0; y < height; ++y) {
                    for (int32_t x = 0; x < width; ++x) {
                        source.plane().row(y)[x] =
                            uniform(random, 0, 2) == 0
                                ? special[uniform(random, 0, static_cast<int32_t>(std::size(special)) - 1)]
                                : static_cast<WorkSample>(uniform(random, -32768, 32767));
                    }
                }
                GuardedPlane<uint16_t> expected(width, height);
                GuardedPlane<uint16_t> actual(width, height);
                exportHighDepthPlane(source.data(), source.pitch, expected.data(), expected.pitch, width,
                                     height, b);
                kernels().exportHighDepthPlane(source.data(), source.pitch, actual.data(), actual.pitch,
                                               width, height, b);
                ASSERT_TRUE(sameSamples(expected.all(), actual.all(), actual.pitch));
                ASSERT_TRUE(actual.guardsIntact());
            }
        }
    }
}

// A source plane with its border (random, not replicated: the kernels must read it as it is).
void fillWithBorder(WorkPlaneBuffer& plane, std::mt19937& random, int32_t lo, int32_t hi, bool extremes) {
    for (int32_t y = -1; y <= plane.height(); ++y) {
        // Both loops run from -1 up to and including the size, which covers the border of one
        // sample on each side and the corners.
        for (int32_t x = -1; x <= plane.width(); ++x) {
            // With extremes set, lo and hi are ignored and each sample is one of the two int16
            // ends.
            plane.at(y, x) = static_cast<WorkSample>(extremes ? (uniform(random, 0, 1) ? 32767 : -32768)
                                                              : uniform(random, lo, hi));
        }
    }
}

// Video: 8-bit levels in working units with noise, and in a few rows a sample at an extreme, so that
// the rows around it spread over more than 32767 and a plane mixes the 16-bit and the 32-bit arithmetic.
enum class SampleKind { Noisy, Full, Extremes, Video };
// Must equal the number of enumerators in SampleKind, since randomCase draws the kind from this
// range.
constexpr int sampleKindCount = 4;

// Describes one diffusion; DiffusionInputs makes the data from it. Two tests initialise it by
// position, so reordering fields of the same type would change those cases without a compile
// error.
struct DiffusionCase {
    int32_t width;
    int32_t height;
    int32_t horizontalShift;
    int32_t verticalShift;
    TableKind edge;
    bool evenFlag;  // only ever set with an even table
    TableKind motion;
    SampleKind samples;
    bool extremeSteps;
    bool extremeRecords;
    bool shortSteps;  // extreme steps only within int16, as the 16-bit arithmetic takes them
};

// One diffusion of a plane with everything it reads, run through a kernel into a guarded destination.
class DiffusionInputs {
public:
    // The two tables are kept by reference and must outlive this object. Samples, records, steps
    // and the plane number are drawn in that order, so moving one of them changes what a seed
    // produces.
    DiffusionInputs(const DiffusionCase& c, std::mt19937& random, const DifferenceTable& edge,
                    const DifferenceTable& motion)
        : c(c),
          current(c.width, c.height),
          guide(c.width, c.height),
          previous(c.width, c.height),
          next(c.width, c.height),
          edge(edge),
          motion(motion) {
        // A block covers 16 luma samples, so 8 in a direction whose shift is 1: width 45 has 2
        // columns without a shift and 5 with one. Planes smaller than a block have none, and both
        // record lists stay empty.
        const int32_t blockColumns = c.width / (16 >> c.horizontalShift);
        const int32_t blockRows = c.height / (16 >> c.verticalShift);
        back.resize(static_cast<std::size_t>(blockColumns * blockRows));
        fore.resize(back.size());
        fillSamples(random);
        for (std::vector<BlockMotion>* records : {&back, &fore}) {
            for (std::size_t i = 0; i < records->size(); ++i) {
                BlockMotion& m = (*records)[i];
                // blockColumns cannot be 0 here, because an empty list never enters this loop.
                const int32_t bx = static_cast<int32_t>(i) % blockColumns;
                const int32_t by = static_cast<int32_t>(i) / blockColumns;
                if (c.extremeRecords && uniform(random, 0, 1) == 0) {
                    m.dx = extremeValue(random);
                    m.dy = extremeValue(random);
                    for (int32_t& offset : m.offset) {
                        offset = extremeValue(random);
                    }
                } else {
                    // Inside the luma search window, as the search gives them.
                    m.dx = uniform(random, -16 * bx, 16 * (blockColumns - 1 - bx)) << c.horizontalShift;
                    m.dy = uniform(random, -16 * by, 16 * (blockRows - 1 - by)) << c.verticalShift;
                    // After the shift a dx is even in a subsampled plane, and the added 0 or 1
                    // brings in odd ones too. Without a horizontal shift the term is 0, though the
                    // number is drawn all the same.
                    m.dx += uniform(random, 0, 1) * c.horizontalShift;
                    m.offset[0] = uniform(random, -300, 300);
                    m.offset[1] = uniform(random, -300, 300);
                    m.offset[2] = uniform(random, -300, 300);
                }
            }
        }
        if (c.extremeSteps && c.shortSteps) {
            // Steps at the ends of int16 and around 0, all of which 16-bit lanes can hold, so
            // extreme steps alone do not force the 32-bit arithmetic.
            static const int32_t shortValues[] = {-32768, -32767, -1, 0, 1, 205, 16384, 32767};
            spatialStep = shortValues[uniform(random, 0, 7)];
            temporalStep = shortValues[uniform(random, 0, 7)];
        } else if (c.extremeSteps) {
            // The whole int32 range, with a third of the picks taken from the extreme values. Most
            // of these steps do not fit 16 bits.
            spatialStep =
                uniform(random, 0, 2) == 0 ? extremeValue(random) : uniform(random, INT32_MIN, INT32_MAX);
            temporalStep =
                uniform(random, 0, 2) == 0 ? extremeValue(random) : uniform(random, INT32_MIN, INT32_MAX);
        } else {
            // 205 is the default step of 0.8 in units of 1/256, rounded; a quarter of the cases
            // use 0 instead.
            spatialStep = uniform(random, 0, 3) == 0 ? 0 : 205;
            temporalStep = uniform(random, 0, 3) == 0 ? 0 : 205;
        }
        plane = uniform(random, 0, 2);
        // Computed after the steps are chosen, once for each setting of compact, and with the same
        // index limits that arguments() passes on for that setting.
        for (bool compact : {false, true}) {
            const int32_t edgeLimit = compact ? tableIndexLimit(edge.zero()) : 32767;
            const int32_t motionLimit = compact ? tableIndexLimit(motion.zero()) : 32767;
            sixteenBit[compact] = tablesFitSixteenBits(edge.zero(), edgeLimit, motion.zero(), motionLimit,
                                                       spatialStep, temporalStep);
        }
    }

    // Whether the tables and steps allow the 16-bit arithmetic, so that a case can be told to reach it.
    bool sixteenBitTables(bool compact) const { return sixteenBit[compact]; }

    // compact: the look-ups clamp to the tables' index limits instead of the whole 16-bit range.
    DiffusionArguments arguments(WorkPlane destination, bool compact = false) {
        // The result points into this object's buffers and into the tables, so it may be used only
        // while they exist.
        DiffusionArguments a;
        a.destination = destination;
        a.current = current.interior();
        a.previous = previous.plane();
        a.next = next.plane();
        a.guide = guide.interior();
        a.edgeTable = edge.zero();
        a.motionTable = motion.zero();
        a.spatialStep = spatialStep;
        a.temporalStep = temporalStep;
        // A plane too small for any block passes a definite null pointer; data() of an empty
        // vector need not be null.
        a.backRecords = back.empty() ? nullptr : back.data();
        a.foreRecords = fore.empty() ? nullptr : fore.data();
        a.horizontalShift = c.horizontalShift;
        a.verticalShift = c.verticalShift;
        a.plane = plane;
        // May be false for a table that is in fact even: the flag is only a hint, and the output
        // has to be the same without it.
        a.edgeTableEven = c.evenFlag;
        // Without compact the argument structure keeps its own default limits.
        if (compact) {
            a.edgeIndexLimit = tableIndexLimit(edge.zero());
            a.motionIndexLimit = tableIndexLimit(motion.zero());
        }
        a.sixteenBitTables = sixteenBit[compact];
        return a;
    }

    // Reference guide of the current plane into the guide plane, border replicated: what the fused
    // kernels must reproduce without a guide plane.
    void smoothGuideOfCurrent(int32_t centerWeight) {
        // Replaces the guide that fillSamples made. The border is replicated only after the
        // interior is complete, since it copies the outermost samples.
        smoothGuide(guide.interior(), current.interior(), centerWeight);
        guide.replicateBorder();
    }

private:
    void fillSamples(std::mt19937& random) {
        switch (c.samples) {
            case SampleKind::Noisy: {
                // An image with small differences: a ramp with noise, its guide, replicated borders.
                const int32_t base = uniform(random, 2000, 30000);
                for (int32_t y = 0; y < c.height; ++y) {
                    for (int32_t x = 0; x < c.width; ++x) {
                        current.at(y, x) =
                            static_cast<WorkSample>(base + 40 * x + 25 * y + uniform(random, -400, 400));
                    }
                }
                current.replicateBorder();
                smoothGuide(guide.interior(), current.interior(), 4);
                guide.replicateBorder();
                for (TightWorkPlane* other : {&previous, &next}) {
                    for (int32_t y = 0; y < c.height; ++y) {
                        for (int32_t x = 0; x < c.width; ++x) {
                            other->at(y, x) =
                                static_cast<WorkSample>(current.at(y, x) + uniform(random, -500, 500));
                        }
                    }
                }
                break;
            }
            case SampleKind::Video: {
                for (int32_t y = -1; y <= c.height; ++y) {
                    for (int32_t x = -1; x <= c.width; ++x) {
                        // Values lie between -64 and 255 * 128 + 64 = 32704, so the cast keeps
                        // them. The loops run over the border too, which therefore holds samples
                        // of its own and not copies.
                        current.at(y, x) =
                            static_cast<WorkSample>(uniform(random, 0, 255) * 128 + uniform(random, -64, 64));
                    }
                    // About one row in six gets a single sample at an int16 end, possibly in the
                    // border. The other rows keep their moderate spread, so both kinds of
                    // arithmetic meet within one plane.
                    if (uniform(random, 0, 5) == 0) {
                        current.at(y, uniform(random, -1, c.width)) = uniform(random, 0, 1) ? 32767 : -32768;
                    }
                }
                smoothGuide(guide.interior(), current.interior(), 4);
                guide.replicateBorder();
                for (TightWorkPlane* other : {&previous, &next}) {
                    other->fillRandom(random, -200, 32767);
                }
                break;
            }
            // All planes are independent noise over the full range, so the guide has no relation
            // to the current plane until smoothGuideOfCurrent replaces it.
            case SampleKind::Full:
                fillWithBorder(current, random, -32768, 32767, false);
                fillWithBorder(guide, random, -32768, 32767, false);
                previous.fillRandom(random, -32768, 32767);
                next.fillRandom(random, -32768, 32767);
                break;
            // Two samples can differ by 65535, twice what int16 holds, so differences have to be
            // clamped before they index a table.
            case SampleKind::Extremes:
                fillWithBorder(current, random, 0, 0, true);
                fillWithBorder(guide, random, 0, 0, true);
                for (TightWorkPlane* other : {&previous, &next}) {
                    for (int32_t y = 0; y < c.height; ++y) {
                        for (int32_t x = 0; x < c.width; ++x) {
                            other->at(y, x) = uniform(random, 0, 1) ? 32767 : -32768;
                        }
                    }
                }
                break;
        }
    }

    DiffusionCase c;
    WorkPlaneBuffer current;
    WorkPlaneBuffer guide;
    TightWorkPlane previous;
    TightWorkPlane next;
    // Not owned: the tables live in the fixture's cache, which lasts for the whole test.
    const DifferenceTable& edge;
    const DifferenceTable& motion;
    std::vector<BlockMotion> back;
    std::vector<BlockMotion> fore;
    int32_t spatialStep = 0;
    int32_t temporalStep = 0;
    int32_t plane = 0;
    // Indexed by the compact flag, false first.
    bool sixteenBit[2] = {false, false};
};

// Small weights, the neighbours 500 and 501, and huge ones. A sample of 32767 weighted by 1 << 20
// already comes to about 3.4e10, beyond 32 bits, so the large weights need wider sums.
int32_t randomCentreWeight(std::mt19937& random) {
    static const int32_t weights[] = {1, 4, 7, 500, 501, 1 << 20, INT32_MAX};
    return weights[uniform(random, 0, static_cast<int32_t>(std::size(weights)) - 1)];
}

// Adds checkFused and a table cache to the per-level fixture. The tests choose sizes and cases and
// leave the comparison to checkFused; GoogleTest builds a new fixture for each test, so no table
// carries over to the next one.
class DiffusionDispatch : public KernelDispatch {
protected:
    // The fused guide and diffusion against the reference guide, its replicated border and the reference
    // diffusion, on the whole plane and on a band that may cross the plane's edges.
    void checkFused(const DiffusionCase& c, int32_t centerWeight, std::mt19937& random) {
        const DifferenceTable& edge = table(c.edge, random);
        const DifferenceTable& motion = table(c.motion, random);
        DiffusionInputs inputs(c, random, edge, motion);
        inputs.smoothGuideOfCurrent(centerWeight);
        // The band may start two rows above the plane, end two rows below it, be empty, or miss
        // the plane altogether. For height 1 it can run from -2 to 3, of which only row 0 exists.
        const int32_t bandBegin = uniform(random, -2, c.height);
        const int32_t bandEnd = uniform(random, bandBegin, c.height + 2);
        for (const auto& [rowBegin, rowEnd] : {std::pair{0, c.height}, std::pair{bandBegin, bandEnd}}) {
            GuardedPlane<WorkSample> expected(c.width, c.height);
            // The expected rows come from the separate guide and the reference diffusion with
            // full-range look-ups. Rows outside the band keep the guard pattern, so a kernel that
            // writes one of them fails the comparison.
            diffuseRows(inputs.arguments(expected.plane()), rowBegin, rowEnd);
            // The failure message gives a position in this list: 0 is the dispatched kernel, 1 the
            // portable fused one, and 2 the AVX2 one where it is added below.
            std::vector<SmoothAndDiffuseRowsFunction> fused{kernels().smoothAndDiffuseRows,
                                                            smoothAndDiffuseRows};
#if defined(QUILLIX_X86_KERNELS)
            // Where gathers are slow the table takes the SSE4.1 diffusion; the AVX2 one is still tested.
            if (GetParam() == CpuLevel::Avx2 &&
                kernels().smoothAndDiffuseRows != X86::smoothAndDiffuseRowsAvx2) {
                fused.push_back(X86::smoothAndDiffuseRowsAvx2);
            }
#endif
            for (std::size_t index = 0; index < fused.size(); ++index) {
                const SmoothAndDiffuseRowsFunction kernel = fused[index];
                // Both index ranges must give the same output as the single expected plane,
                // because the smaller limits still reach every distinct value at the ends of the
                // tables.
                for (bool compact : {false, true}) {
                    GuardedPlane<WorkSample> actual(c.width, c.height);
                    DiffusionArguments a = inputs.arguments(actual.plane(), compact);
                    a.guide = WorkPlane();  // the fused kernels have no guide plane
                    kernel(a, centerWeight, rowBegin, rowEnd);
                    // A fatal assertion leaves only this helper, so the callers have to test
                    // HasFatalFailure() before they go on.
                    ASSERT_TRUE(sameSamples(expected.all(), actual.all(), actual.pitch))
                        << "kernel " << index << " rows " << rowBegin << ".." << rowEnd << " centre weight "
                        << centerWeight << (compact ? " compact indices" : "");
                    ASSERT_TRUE(actual.guardsIntact());
                }
            }
        }
    }

    // Tables are expensive to build; each kind is made once per test.
    const DifferenceTable& table(TableKind kind, std::mt19937& random) {
        // A reference to the slot itself, so the table stored below stays in the cache. Slots are
        // never refilled, which keeps the returned references valid until the test ends.
        std::unique_ptr<DifferenceTable>& slot = tables[static_cast<int>(kind)];
        // The generator is advanced only when a kind is first requested, so the random stream
        // depends on the order in which the cases ask for tables.
        if (!slot) {
            slot = std::make_unique<DifferenceTable>(makeTable(kind, random));
        }
        return *slot;
    }

    std::unique_ptr<DifferenceTable> tables[tableKindCount];
};

// Tables and samples appear as enumerator numbers, counted from 0: edge table 8 is
// BoundedConduction, samples 3 is Video. The centre weight is not part of the case and is added by
// checkFused.
std::string describe(const DiffusionCase& c) {
    return testing::PrintToString(c.width) + "x" + testing::PrintToString(c.height) + " shifts " +
           std::to_string(c.horizontalShift) + "," + std::to_string(c.verticalShift) + " edge table " +
           std::to_string(static_cast<int>(c.edge)) + (c.evenFlag ? " (even)" : "") + " motion table " +
           std::to_string(static_cast<int>(c.motion)) + " samples " +
           std::to_string(static_cast<int>(c.samples)) + (c.extremeSteps ? " extreme steps" : "") +
           (c.shortSteps ? " (int16)" : "") + (c.extremeRecords ? " extreme records" : "");
}

// Holds every TableKind, tableKindCount of them; randomCase indexes it with numbers below that
// count.
const TableKind allTables[] = {TableKind::DefaultEdge,
                               TableKind::DefaultMotion,
                               TableKind::Random,
                               TableKind::Extreme,
                               TableKind::EvenRandom,
                               TableKind::EvenExtreme,
                               TableKind::Plateau,
                               TableKind::EvenPlateau,
                               TableKind::BoundedConduction,
                               TableKind::EvenBoundedConduction,
                               TableKind::BoundedFlux};

// A random case of the given size: any tables, the even flag only with an even table.
DiffusionCase randomCase(std::mt19937& random, int32_t width, int32_t height) {
    DiffusionCase c{};
    c.width = width;
    c.height = height;
    // The three geometries are no shift, both shifts, and a horizontal shift alone; a vertical
    // shift never occurs on its own.
    const int32_t shifts = uniform(random, 0, 2);
    c.horizontalShift = shifts == 0 ? 0 : 1;
    c.verticalShift = shifts == 1 ? 1 : 0;
    c.edge = allTables[uniform(random, 0, tableKindCount - 1)];
    // The flag is left off in a quarter of the even cases, so the path for general tables also
    // runs on even ones.
    c.evenFlag = isEvenKind(c.edge) && uniform(random, 0, 3) != 0;
    c.motion = allTables[uniform(random, 0, tableKindCount - 1)];
    c.samples = static_cast<SampleKind>(uniform(random, 0, sampleKindCount - 1));
    c.extremeSteps = uniform(random, 0, 2) == 0;
    c.extremeRecords = uniform(random, 0, 2) == 0;
    // Free choices seldom give a pair of tables and steps that all fit 16 bits, so half of the
    // cases are steered there. The sizes, samples and records chosen above are kept.
    if (uniform(random, 0, 1) == 0) {
        // Tables and steps that the 16-bit arithmetic takes.
        static const TableKind conductions[] = {TableKind::DefaultEdge, TableKind::BoundedConduction,
                                                TableKind::EvenBoundedConduction};
        c.edge = conductions[uniform(random, 0, 2)];
        c.evenFlag = isEvenKind(c.edge) && uniform(random, 0, 3) != 0;
        c.motion = uniform(random, 0, 1) ? TableKind::DefaultMotion : TableKind::BoundedFlux;
        // Matters only together with extremeSteps, which was drawn above; the ordinary steps 0 and
        // 205 fit 16 bits anyway.
        c.shortSteps = true;
    }
    return c;
}

TEST_P(DiffusionDispatch, EveryWidthAndRowTail) {
    std::mt19937 random = generatorFor("DiffusionWidths");
    for (int32_t width = 1; width <= 72; ++width) {
        // In a plane without a vertical shift, heights 1 and 3 have no block row, 17 has one row
        // and a line left over, and 34 has two rows and two lines.
        for (int32_t height : {1, 3, 17, 34}) {
            for (int trial = 0; trial < 2; ++trial) {
                const DiffusionCase c = randomCase(random, width, height);
                SCOPED_TRACE(describe(c));
                checkFused(c, randomCentreWeight(random), random);
                // Stops at the first bad case; otherwise the loops would repeat much the same
                // failure for hundreds of sizes.
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

TEST_P(DiffusionDispatch, WidePlanesAcrossStrips) {
    std::mt19937 random = generatorFor("DiffusionWide");
    // The widths lie on and beside 128, 512 and 4096, so a kernel that works in column strips has
    // to join them without a seam and finish with very short ones.
    for (int32_t width : {127, 128, 511, 512, 513, 520, 1030, 1100, 4097, 4104}) {
        for (int32_t height : {2, 33}) {
            for (int trial = 0; trial < 3; ++trial) {
                const DiffusionCase c = randomCase(random, width, height);
                SCOPED_TRACE(describe(c));
                checkFused(c, randomCentreWeight(random), random);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

// The denoiser's own situation: a noisy image, its guide, the default tables with and without the flag,
// in every plane geometry.
TEST_P(DiffusionDispatch, DefaultTablesOnNoisyImages) {
    std::mt19937 random = generatorFor("DiffusionDefault");
    for (const auto& [hs, vs] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{1, 0}}) {
        for (bool even : {true, false}) {
            for (const auto& [width, height] : {std::pair{88, 40}, std::pair{45, 29}, std::pair{360, 72}}) {
                // Filled by position: the three false values are extremeSteps, extremeRecords and
                // shortSteps, so the steps are 0 or 205 and the records stay ordinary.
                const DiffusionCase c{width,
                                      height,
                                      hs,
                                      vs,
                                      TableKind::DefaultEdge,
                                      even,
                                      TableKind::DefaultMotion,
                                      SampleKind::Noisy,
                                      false,
                                      false,
                                      false};
                SCOPED_TRACE(describe(c));
                checkFused(c, randomCentreWeight(random), random);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

TEST_P(DiffusionDispatch, FusedGuideOnEveryWidthAndBand) {
    std::mt19937 random = generatorFor("FusedWidths");
    for (int32_t width = 1; width <= 72; ++width) {
        for (int32_t height : {1, 2, 3, 17, 34}) {
            // One case per size is enough here: EveryWidthAndRowTail draws two for most of the
            // same sizes, and this test adds height 2.
            const DiffusionCase c = randomCase(random, width, height);
            const int32_t weight = randomCentreWeight(random);
            SCOPED_TRACE(describe(c));
            checkFused(c, weight, random);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// The guide's arithmetic (float, double, 64-bit sums) at every centre weight, on full-range and extreme
// samples, over widths around the vectors' multiples.
TEST_P(DiffusionDispatch, FusedGuideOnEveryCentreWeight) {
    std::mt19937 random = generatorFor("FusedWeights");
    const int32_t weights[] = {1, 2, 4, 7, 100, 499, 500, 501, 4096, 1 << 20, INT32_MAX - 8, INT32_MAX};
    for (int32_t weight : weights) {
        for (int32_t width : {1, 7, 8, 9, 16, 17, 31, 33, 70}) {
            for (SampleKind samples : {SampleKind::Full, SampleKind::Extremes}) {
                DiffusionCase c = randomCase(random, width, uniform(random, 1, 5));
                // Overrides the drawn sample kind, so the guide sums always meet large values; the
                // tables, steps and records remain random.
                c.samples = samples;
                SCOPED_TRACE(describe(c));
                checkFused(c, weight, random);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

// Across the strips of the portable fused kernel (1024 columns) and of the vector ones (4096).
TEST_P(DiffusionDispatch, FusedGuideOnWidePlanes) {
    std::mt19937 random = generatorFor("FusedWide");
    // 2049 leaves a last strip of one column after two strips of 1024, and 8200 leaves eight
    // columns after two of 4096.
    for (int32_t width : {1023, 1024, 1025, 2049, 4095, 4096, 4097, 4104, 8200}) {
        const DiffusionCase c = randomCase(random, width, 3);
        const int32_t weight = randomCentreWeight(random);
        SCOPED_TRACE(describe(c));
        checkFused(c, weight, random);
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST_P(DiffusionDispatch, FusedGuideWithDefaultTablesOnNoisyImages) {
    std::mt19937 random = generatorFor("FusedDefault");
    for (const auto& [hs, vs] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{1, 0}}) {
        for (const auto& [width, height] : {std::pair{88, 40}, std::pair{45, 29}, std::pair{360, 72}}) {
            const DiffusionCase c{width,
                                  height,
                                  hs,
                                  vs,
                                  TableKind::DefaultEdge,
                                  true,
                                  TableKind::DefaultMotion,
                                  SampleKind::Noisy,
                                  false,
                                  false,
                                  false};
            SCOPED_TRACE(describe(c));
            // 4 is the centre weight the denoiser uses when a script gives none.
            checkFused(c, 4, random);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// CpuLevel::None is left out because it is the reference. Levels the processor lacks are still
// listed, and SetUp reports them as skipped.
INSTANTIATE_TEST_SUITE_P(Levels, KernelDispatch,
                         testing::Values(CpuLevel::Sse41, CpuLevel::Avx2, CpuLevel::Avx512), levelName);
// GoogleTest does not pass parameters on to a derived fixture's tests, so without this line the
// diffusion tests would have no levels to run on.
INSTANTIATE_TEST_SUITE_P(Levels, DiffusionDispatch,
                         testing::Values(CpuLevel::Sse41, CpuLevel::Avx2, CpuLevel::Avx512), levelName);

}  // namespace
}  // namespace Filtering::Quillix::Filters::Spatial
