/*
 * Checks that a denoising filter built with a shared ConductionTableCache ends up with the same
 * lookup tables, arithmetic choice and output as one built without it. The comparison tests build
 * a filter with no cache, then one that fills the cache, then one that reads it, and compare their
 * tables through inspect. The remaining tests call keep and find directly or plant hand-made
 * tables, so that matching, eviction and ownership show up in recognisable values. Table pointers
 * from inspect point at the middle entry, so negative indexes are valid and the start lies
 * tableMiddle entries earlier.
 */
#include "denoiser/conduction_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "denoiser/diffusion.h"
#include "denoiser/spatial_filter.h"
#include "framework/frame_buffer.h"
#include "support/clip_fixtures.h"
#include "support/filter_inspector.h"
#include "support/run.h"

namespace {

using Filtering::Colorspace;
using Filtering::Value;
using Filtering::Quillix::Filters::Spatial::ConductionTable;
using Filtering::Quillix::Filters::Spatial::ConductionTableCache;
using Filtering::Quillix::Filters::Spatial::Filter;
using Settings = std::initializer_list<std::pair<std::string, Value>>;

constexpr int32_t tableSize = Filter::tableSize;

// Fills a whole table with one number, so that a lookup at any index tells which table answered.
// Each call allocates a new array, so tables from two calls differ by pointer even when their
// values agree.
ConductionTable constantTable(int32_t value) {
    const std::shared_ptr<int32_t[]> entries(new int32_t[tableSize]);
    for (int32_t i = 0; i < tableSize; ++i) {
        entries[i] = value;
    }
    ConductionTable table;
    // The table shares ownership of the array, which therefore outlives this function's own
    // pointer.
    table.entries = entries;
    table.indexLimit = 0;
    table.even = true;
    return table;
}

// Parameters are built from the raw clip pointer, so the tests that run frames hold the returned
// Ref in a variable for as long as their filters work.
Filtering::Ref<Filtering::MemoryClip> smallClip() {
    return QuillixTest::makeClip(QuillixTest::movingFrames(Colorspace::YV12, 48, 32, 4, 1, 1, 6.0));
}

// Every entry of every plane's two tables agree.
void expectSameTables(const Filter& a, const Filter& b) {
    // Subtracting tableMiddle turns each middle pointer into the start of its array, and tableSize
    // entries from there cover the whole table. A failed ASSERT here leaves only this helper; the
    // calling test carries on.
    for (int plane = 0; plane < 3; ++plane) {
        const int32_t* edgeA = inspect(a).edgeTableOf(plane) - Filter::tableMiddle;
        const int32_t* edgeB = inspect(b).edgeTableOf(plane) - Filter::tableMiddle;
        const int32_t* motionA = inspect(a).motionTableOf(plane) - Filter::tableMiddle;
        const int32_t* motionB = inspect(b).motionTableOf(plane) - Filter::tableMiddle;
        ASSERT_EQ(std::vector<int32_t>(edgeA, edgeA + tableSize),
                  std::vector<int32_t>(edgeB, edgeB + tableSize))
            << "edge table of plane " << plane;
        ASSERT_EQ(std::vector<int32_t>(motionA, motionA + tableSize),
                  std::vector<int32_t>(motionB, motionB + tableSize))
            << "motion table of plane " << plane;
    }
}

TEST(ConductionTableCache, FiltersGiveTheSameTablesAndOutputWithOrWithoutIt) {
    // NaN is unequal even to itself. A cache that compared thresholds with == would miss this key
    // each time, and the table count would grow with the second filter.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The counts follow from which planes differ. With edgeu and motionv set, U needs its own edge
    // table and V its own motion table, so 2 + 2 = 4. With signed zeros, 1 / 0.0 is not below 0
    // but 1 / -0.0 is, so U's edge table really differs: two edge tables plus one motion table
    // make 3.
    const struct {
        const char* what;
        Settings settings;
        std::size_t tablesKept;  // distinct (kind, formula, threshold) among the six tables
    } cases[] = {
        {"defaults", {}, 2},
        {"per-plane thresholds", {{"edgeu", Value(2.5f)}, {"motionv", Value(0.25f)}}, 4},
        {"per-plane formulas",
         {{"fedgev", Value("1 x edge / abs -")}, {"fmotiony", Value("x motion <")}, {"iterations", Value(2)}},
         4},
        {"signed zero thresholds",
         {{"fedge", Value("1 edge / 0 <")}, {"edge", Value(0.0f)}, {"edgeu", Value(-0.0f)}},
         3},
        {"not-a-number threshold", {{"motion", Value(nan)}, {"fmotion", Value("x motion +")}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto clip = smallClip();
        // A new cache for each case keeps earlier tables out of the count. Its capacity of 16
        // exceeds the six tables a filter can need, so nothing is dropped.
        ConductionTableCache cache(16);
        Filter alone(QuillixTest::denoiserParameters(clip.get(), c.settings));
        Filter first(QuillixTest::denoiserParameters(clip.get(), c.settings), &cache);
        ASSERT_EQ(alone.error, "");
        ASSERT_EQ(first.error, "");
        EXPECT_EQ(cache.size(), c.tablesKept);
        // The second filter takes every table from the cache and adds none.
        Filter second(QuillixTest::denoiserParameters(clip.get(), c.settings), &cache);
        ASSERT_EQ(second.error, "");
        EXPECT_EQ(cache.size(), c.tablesKept);
        expectSameTables(alone, first);
        expectSameTables(alone, second);

        const std::vector<Filtering::FrameBuffer> expected = Filtering::Quillix::Filters::runInOrder(alone);
        // The second filter is the one run, because its tables come from the cache instead of
        // being built for it.
        const std::vector<Filtering::FrameBuffer> cached = Filtering::Quillix::Filters::runInOrder(second);
        // The loop indexes both vectors with the same n, so their lengths must agree first.
        ASSERT_EQ(cached.size(), expected.size());
        for (std::size_t n = 0; n < expected.size(); ++n) {
            EXPECT_TRUE(samplesEqual(cached[n], expected[n])) << "frame " << n;
        }
    }
}

// The 16-bit arithmetic is chosen from what each table keeps: as tablesFitSixteenBits decides it for the
// plane's tables and steps, whether the tables were built, copied, shared or taken from the cache.
TEST(ConductionTableCache, SixteenBitArithmeticFollowsTheTablesAndSteps) {
    // The formulas are in postfix order. "0 x -" gives -x, but only on V, so plane 0 still fits.
    // "0 0 /" is NaN at each index, while "x 0 /" is NaN only at x = 0 and infinite elsewhere.
    const struct {
        const char* what;
        Settings settings;
        bool fits;  // on plane 0
    } cases[] = {
        {"defaults", {}, true},
        {"a negative conduction on one plane", {{"fedgev", Value("0 x -")}}, true},
        {"conductions above 1", {{"fedge", Value("2")}}, false},
        {"fluxes beyond 16 bits", {{"fmotion", Value("x 1000 *")}}, false},
        {"a step beyond 16 bits", {{"sstep", Value(200.0f)}}, false},
        {"not-a-number entries", {{"fedge", Value("0 0 /")}, {"fmotion", Value("x 0 /")}}, true},
    };
    // One cache serves all the cases, so later filters mix tables kept by earlier cases with new
    // ones. The cases need seven distinct keys in total, which stays below 16.
    ConductionTableCache cache(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto clip = smallClip();
        Filter alone(QuillixTest::denoiserParameters(clip.get(), c.settings));
        Filter first(QuillixTest::denoiserParameters(clip.get(), c.settings), &cache);
        Filter second(QuillixTest::denoiserParameters(clip.get(), c.settings), &cache);
        for (const Filter* filter : {&alone, &first, &second}) {
            ASSERT_EQ(filter->error, "");
            const auto view = inspect(*filter);
            // This literal fixes the answer for plane 0. The loop below recomputes it for each
            // plane from the tables, limits and steps the filter holds, which catches a flag that
            // does not belong to a table taken from elsewhere.
            EXPECT_EQ(view.sixteenBitTablesOf(0), c.fits);
            for (int plane = 0; plane < 3; ++plane) {
                EXPECT_EQ(view.sixteenBitTablesOf(plane),
                          Filtering::Quillix::Filters::Spatial::tablesFitSixteenBits(
                              view.edgeTableOf(plane), view.edgeIndexLimitOf(plane),
                              view.motionTableOf(plane), view.motionIndexLimitOf(plane),
                              view.spatialStepOf(plane), view.temporalStepOf(plane)))
                    << "plane " << plane;
            }
        }
    }
}

TEST(ConductionTableCache, MatchesKindFormulaAndThresholdExactly) {
    ConductionTableCache cache(8);
    cache.keep(false, "0 x edge / abs - exp", 128.0, constantTable(7));
    // Each miss differs from the kept key in one part: the kind, a trailing space, the next double
    // above 128, or the sign. The trailing space shows that formulas are matched as text, not by
    // meaning.
    const struct {
        bool temporal;
        const char* formula;
        double threshold;
        bool found;
    } cases[] = {
        {false, "0 x edge / abs - exp", 128.0, true},
        {true, "0 x edge / abs - exp", 128.0, false},
        {false, "0 x edge / abs - exp ", 128.0, false},
        {false, "0 x edge / abs - exp", 128.00000000000003, false},
        {false, "0 x edge / abs - exp", -128.0, false},
    };
    for (const auto& c : cases) {
        // A miss is reported as a table whose entries pointer is null.
        const ConductionTable table = cache.find(c.temporal, c.formula, c.threshold);
        EXPECT_EQ(table.entries != nullptr, c.found)
            << c.temporal << " '" << c.formula << "' " << c.threshold;
    }
    // 0.0 == -0.0 holds in C++, so the lookup must tell the signs apart by other means. The last
    // check proves the entry was present when -0.0 missed.
    cache.keep(false, "1", 0.0, constantTable(1));
    EXPECT_EQ(cache.find(false, "1", -0.0).entries, nullptr);
    ASSERT_NE(cache.find(false, "1", 0.0).entries, nullptr);
}

TEST(ConductionTableCache, AFilterTakesWhatTheCacheHolds) {
    // A cache entry under the default settings' key stands for the built table, limits included.
    ConductionTableCache cache(4);
    // This formula is an exponential and cannot give a negative value, so reading -5 proves that
    // the filter took the planted table instead of building one.
    cache.keep(false, "0 x edge / abs - exp", 128.0, constantTable(-5));
    Filter filter(QuillixTest::denoiserParameters(smallClip().get()), &cache);
    ASSERT_EQ(filter.error, "");
    for (int plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(inspect(filter).edgeTableOf(plane)[-32768], -5);
        EXPECT_EQ(inspect(filter).edgeTableOf(plane)[1000], -5);
        // No motion table was planted, so this one is built normally; a value other than -5 shows
        // that the two kinds are not mixed up.
        EXPECT_EQ(inspect(filter).motionTableOf(plane)[128], 47);
    }
    // The filter keeps the table when the cache drops it.
    for (int k = 0; k < 4; ++k) {
        // Four new keys fill the capacity of 4 and push the planted table out.
        cache.keep(false, std::to_string(k), 1.0, constantTable(0));
    }
    EXPECT_EQ(cache.find(false, "0 x edge / abs - exp", 128.0).entries, nullptr);
    EXPECT_EQ(inspect(filter).edgeTableOf(2)[3], -5);
}

TEST(ConductionTableCache, PlanesOfTheSameSettingsShareOneTable) {
    // U takes Y's tables; V has a threshold and a formula of its own.
    const Settings settings = {{"edgev", Value(2.0f)}, {"fmotionv", Value("x motion <")}};
    const auto clip = smallClip();
    ConductionTableCache cache(8);
    Filter shared(QuillixTest::denoiserParameters(clip.get(), settings), &cache);
    Filter alone(QuillixTest::denoiserParameters(clip.get(), settings));
    ASSERT_EQ(shared.error, "");
    ASSERT_EQ(alone.error, "");
    // These checks compare addresses, not contents: equal pointers mean one shared array.
    EXPECT_EQ(inspect(shared).edgeTableOf(1), inspect(shared).edgeTableOf(0));
    EXPECT_EQ(inspect(shared).motionTableOf(1), inspect(shared).motionTableOf(0));
    EXPECT_NE(inspect(shared).edgeTableOf(2), inspect(shared).edgeTableOf(0));
    EXPECT_NE(inspect(shared).motionTableOf(2), inspect(shared).motionTableOf(0));
    // Without a cache every plane owns its tables, as the memory estimate counts them.
    EXPECT_NE(inspect(alone).edgeTableOf(1), inspect(alone).edgeTableOf(0));
    EXPECT_NE(inspect(alone).motionTableOf(1), inspect(alone).motionTableOf(0));
    // Sharing changes only who owns the arrays, so the contents must still agree.
    expectSameTables(alone, shared);
}

TEST(ConductionTableCache, DropsTheTableUsedLongestAgoBeyondItsCapacity) {
    ConductionTableCache cache(2);
    cache.keep(false, "1", 128.0, constantTable(1));
    cache.keep(false, "2", 128.0, constantTable(2));
    // A successful find counts as a use, which leaves "2" as the entry unused for longest.
    // Dropping by insertion order would remove "1" instead.
    ASSERT_NE(cache.find(false, "1", 128.0).entries, nullptr);
    cache.keep(true, "3", 128.0, constantTable(3));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find(false, "2", 128.0).entries, nullptr);
    EXPECT_EQ(cache.find(false, "1", 128.0).entries[0], 1);
    EXPECT_EQ(cache.find(true, "3", 128.0).entries[0], 3);

    // With capacity 0, keep is still allowed but retains nothing.
    ConductionTableCache none(0);
    none.keep(false, "1", 128.0, constantTable(1));
    EXPECT_EQ(none.size(), 0u);
}

TEST(ConductionTableCache, AnInvalidFormulaIsRefusedAndNotKept) {
    ConductionTableCache cache(8);
    // The second attempt meets a cache that already holds the valid tables, and it must be refused
    // with the same message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Filter filter(QuillixTest::denoiserParameters(smallClip().get(), {{"fedgeu", Value("x +")}}), &cache);
        EXPECT_EQ(filter.error, "invalid formula for fedgeu");
    }
    // The temporal tables of all planes and the spatial one of plane 0 came before the refusal.
    EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
