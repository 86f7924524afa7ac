/*
 * Checks what a denoising filter declares as its script parameters and what its constructor builds
 * from them, with hardly any frame processing. The tests make a parameter list, usually from a
 * clip that holds no frames, construct a Filter and look first at its error string. They then read
 * its private state through inspect(): conduction and flux tables, steps, working frames and
 * motion fields. The refusal tests also pin the order of construction, because what exists after a
 * failure shows how far the constructor got: iterations, center, colorspace, working store and
 * fields, temporal tables, spatial tables, then steps.
 */
#include "denoiser/spatial_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "framework/memory_clip.h"
#include "support/clip_fixtures.h"
#include "support/filter_inspector.h"

namespace {

using Filtering::Colorspace;
using Filtering::MemoryClip;
using Filtering::Parameters;
using Filtering::Ref;
using Filtering::Value;
using Filtering::ValueType;
using Filtering::WorkFrame;
using Filtering::WorkPlane;
using Filtering::WorkSample;
using Filtering::Quillix::Filters::Spatial::Filter;
using QuillixTest::denoiserParameters;

// These are the two values to which rounded table entries and steps saturate, so they serve below
// both as inputs at the edge of the range and as expected results.
constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();

// A clip that declares a format and holds no frames: enough for construction, which reads no frame.
Ref<Filtering::Clip> declaredClip(Colorspace c, int32_t width, int32_t height) {
    return Ref<Filtering::Clip>(new MemoryClip(c, width, height));
}

// The size matters to the tests that use it only in being at least 16 in both directions and small
// enough to allocate repeatedly. With the default formulas the tables do not depend on it.
Ref<Filtering::Clip> standardClip() {
    return declaredClip(Colorspace::YV12, 64, 48);
}

// Scripts may pass arguments by position, so the order of the entries is checked as strictly as
// their names and types. Each row also fixes the fields its type does not use: an Int entry must
// hold 0.0 as its float and an empty string, and a Float entry must hold 0 as its integer.
TEST(DenoiserSignature, DeclaresTheTwentyOneEntriesInOrder) {
    struct Entry {
        const char* name;
        ValueType type;
        double number;
        int32_t integer;
        const char* text;
    };
    // The default step is a single-precision 0.8 widened to double, which is 0.800000011920929 and
    // not the double 0.8. The comparison is exact, so writing plain 0.8 here would fail.
    const double step = static_cast<double>(0.8f);
    const char* edge = "0 x edge / abs - exp";
    const char* motion = "0 x motion / abs - exp";
    const Entry expected[] = {
        {"", ValueType::Clip, 0.0, 0, ""},
        {"tstep", ValueType::Float, step, 0, ""},
        {"sstep", ValueType::Float, step, 0, ""},
        {"edge", ValueType::Float, 1.0, 0, ""},
        {"edgey", ValueType::Float, 1.0, 0, ""},
        {"edgeu", ValueType::Float, 1.0, 0, ""},
        {"edgev", ValueType::Float, 1.0, 0, ""},
        {"motion", ValueType::Float, 1.0, 0, ""},
        {"motiony", ValueType::Float, 1.0, 0, ""},
        {"motionu", ValueType::Float, 1.0, 0, ""},
        {"motionv", ValueType::Float, 1.0, 0, ""},
        {"iterations", ValueType::Int, 0.0, 5, ""},
        {"center", ValueType::Int, 0.0, 4, ""},
        {"fedge", ValueType::String, 0.0, 0, edge},
        {"fedgey", ValueType::String, 0.0, 0, edge},
        {"fedgeu", ValueType::String, 0.0, 0, edge},
        {"fedgev", ValueType::String, 0.0, 0, edge},
        {"fmotion", ValueType::String, 0.0, 0, motion},
        {"fmotiony", ValueType::String, 0.0, 0, motion},
        {"fmotionu", ValueType::String, 0.0, 0, motion},
        {"fmotionv", ValueType::String, 0.0, 0, motion},
    };
    const Filtering::Signature signature = Filter::signature();
    EXPECT_EQ(signature.name, "qx_denoise");
    // The count is an ASSERT because the loop below indexes both the signature and the expected
    // rows up to 21; going on with a shorter list would read past its end.
    ASSERT_EQ(signature.parameters.count(), 21);
    for (int32_t i = 0; i < 21; ++i) {
        SCOPED_TRACE(i);
        const Filtering::Parameter p = signature.parameters.at(i);
        EXPECT_EQ(p.name, expected[i].name);
        EXPECT_EQ(p.value.type, expected[i].type);
        // Only the clip has no default.
        EXPECT_EQ(p.value.defined, i != 0);
        EXPECT_FALSE(p.value.clipValue);
        EXPECT_EQ(p.value.floatValue, expected[i].number);
        EXPECT_EQ(p.value.intValue, expected[i].integer);
        EXPECT_EQ(p.value.stringValue, expected[i].text);
    }
    EXPECT_EQ(signature.parameters.at(1).value.floatValue, 0.800000011920929);
}

// The rounding feeds both tables and steps, so its edges are pinned here. 2147483646.5 rounds away
// from zero to 2147483647, which is just the largest value, and anything above stays there. On the
// other side -2147483648.4 rounds to the smallest value without needing the clamp, while -1e300
// does need it. NaN gives 0, since it has no nearest integer. 204.8000030517578 is the default
// step times 256.
TEST(DenoiserHelpers, RoundsHalvesAwayFromZeroAndSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        int32_t rounded;
    } cases[] = {
        {0.0, 0},
        {0.4999, 0},
        {0.5, 1},
        {-0.5, -1},
        {1.5, 2},
        {-1.5, -2},
        {2.5, 3},
        {-2.4999, -2},
        {204.8000030517578, 205},
        {-204.8000030517578, -205},
        {2147483646.4, 2147483646},
        {2147483646.5, int32Max},
        {2147483647.0, int32Max},
        {1e300, int32Max},
        {inf, int32Max},
        {-2147483647.5, int32Min},
        {-2147483648.4, int32Min},
        {-1e300, int32Min},
        {-inf, int32Min},
        {nan, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::roundToInt32(c.value), c.rounded) << c.value;
    }
}

TEST(DenoiserHelpers, FiniteOrZeroKeepsOnlyFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    // The smallest denormal must come back unchanged: only infinities and NaN are replaced, and
    // tiny finite values are not flushed to zero.
    EXPECT_EQ(Filter::finiteOrZero(-3.25), -3.25);
    EXPECT_EQ(Filter::finiteOrZero(std::numeric_limits<double>::denorm_min()),
              std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(Filter::finiteOrZero(inf), 0.0);
    EXPECT_EQ(Filter::finiteOrZero(-inf), 0.0);
    EXPECT_EQ(Filter::finiteOrZero(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

// Each working plane is its picture plane plus a border of one sample on all sides, with the pitch
// equal to the width. Subsampled chroma is halved rounding down before the border is added: a 5x3
// YV12 clip has 2x1 chroma, hence 4x3 working planes. YUY2 halves the width alone, so 6x3 gives
// 5x5 chroma. The largest case, YV24 at 4x4, takes 3 * 36 = 108 samples and fits the store of 200.
TEST(DenoiserHelpers, CarvesPlanesOneAfterAnotherWithBorders) {
    const struct {
        Colorspace colorspace;
        int32_t width, height;
        int planes;
        int32_t sizes[3][2];  // width, height of each working plane
    } cases[] = {
        {Colorspace::Gray, 5, 3, 1, {{7, 5}, {0, 0}, {0, 0}}},
        {Colorspace::YV12, 5, 3, 3, {{7, 5}, {4, 3}, {4, 3}}},
        {Colorspace::YUY2, 6, 3, 3, {{8, 5}, {5, 5}, {5, 5}}},
        {Colorspace::YV24, 4, 4, 3, {{6, 6}, {6, 6}, {6, 6}}},
        {Colorspace::None, 4, 4, 0, {{0, 0}, {0, 0}, {0, 0}}},
    };
    std::vector<WorkSample> store(200);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.colorspace));
        // The cursor is both input and output: carving moves it past the last plane so that the
        // next frame can start there. For a colorspace without planes it must stay where it was,
        // which the final comparison also covers.
        WorkSample* cursor = store.data();
        const WorkFrame frame = Filter::carveWorkingFrame(c.colorspace, cursor, c.width, c.height);
        EXPECT_EQ(frame.colorspace, c.colorspace);
        const WorkSample* expectedStart = store.data();
        for (int i = 0; i < 3; ++i) {
            const WorkPlane& plane = frame.planes[i];
            if (i >= c.planes) {
                EXPECT_EQ(plane.data, nullptr);
                EXPECT_EQ(plane.width, 0);
                continue;
            }
            EXPECT_EQ(plane.data, expectedStart);
            EXPECT_EQ(plane.width, c.sizes[i][0]);
            EXPECT_EQ(plane.pitch, c.sizes[i][0]);
            EXPECT_EQ(plane.height, c.sizes[i][1]);
            expectedStart += c.sizes[i][0] * c.sizes[i][1];
        }
        EXPECT_EQ(cursor, expectedStart);
    }
}

// The table pointers refer to the entry for difference 0, so negative indices down to -32768 are
// valid. A difference d enters the formula as x = d / 128. For d = 64 the spatial entry is 32768 *
// exp(-0.5) = 19874.8, rounded to 19875. The temporal table holds the flux, the difference already
// multiplied by its conduction: 64 * exp(-0.5) = 38.8, rounded to 39. The flux therefore rises to
// 47 at 128 and falls again to 35 at 256.
TEST(DenoiserConstruction, DefaultTablesHoldTheTabulatedConductions) {
    Filter filter(denoiserParameters(standardClip()));
    ASSERT_EQ(filter.error, "");
    const struct {
        int32_t difference;
        int32_t conduction;
    } spatial[] = {{0, 32768}, {1, 32513}, {64, 19875}, {128, 12055}, {256, 4435}, {1000, 13}, {4096, 0}};
    const struct {
        int32_t difference;
        int32_t flux;
    } temporal[] = {{0, 0}, {1, 1}, {64, 39}, {128, 47}, {256, 35}, {1000, 0}, {-128, -47}};
    for (int plane = 0; plane < 3; ++plane) {
        SCOPED_TRACE(plane);
        const int32_t* edge = inspect(filter).edgeTableOf(plane);
        const int32_t* motion = inspect(filter).motionTableOf(plane);
        ASSERT_NE(edge, nullptr);
        ASSERT_NE(motion, nullptr);
        for (const auto& e : spatial) {
            EXPECT_EQ(edge[e.difference], e.conduction) << e.difference;
            EXPECT_EQ(edge[-e.difference], e.conduction) << -e.difference;
        }
        for (const auto& e : temporal) {
            EXPECT_EQ(motion[e.difference], e.flux) << e.difference;
        }
        // Spatial even, temporal odd, over the whole range; -32768 has no mirror.
        for (int32_t d = 1; d < 32768; ++d) {
            ASSERT_EQ(edge[d], edge[-d]) << d;
            ASSERT_EQ(motion[d], -motion[-d]) << d;
        }
        // At this end the default formulas give exp(-256), far below half a unit even after
        // multiplying by 32768, so both entries round to 0.
        EXPECT_EQ(edge[-32768], 0);
        EXPECT_EQ(motion[-32768], 0);
    }
}

// A step is multiplied by 256 and rounded half away from zero, so 1.5 / 256 becomes 2 and its
// negative becomes -2. Neither sign nor size is refused: negative steps pass through, NaN turns
// into 0, and 1e12 or an infinity ends at the limit of int32_t instead of overflowing.
TEST(DenoiserConstruction, StepsAreRoundedFromTimes256) {
    const struct {
        Value sstep;
        Value tstep;
        int32_t spatial;
        int32_t temporal;
    } cases[] = {
        {Value(0.8f), Value(0.8f), 205, 205},
        {Value(-0.8f), Value(-0.8f), -205, -205},
        {Value(0.0f), Value(1.0f), 0, 256},
        {Value(1.5 / 256.0), Value(-1.5 / 256.0), 2, -2},
        {Value(std::numeric_limits<double>::quiet_NaN()), Value(1e12), 0, int32Max},
        {Value(-std::numeric_limits<double>::infinity()), Value(-1e12), int32Min, int32Min},
    };
    for (const auto& c : cases) {
        Filter filter(denoiserParameters(standardClip(), {{"sstep", c.sstep}, {"tstep", c.tstep}}));
        ASSERT_EQ(filter.error, "");
        // There is one parameter for each kind of step but a stored value per plane, so the loop
        // checks that the general value reaches all three.
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_EQ(inspect(filter).spatialStepOf(plane), c.spatial) << c.sstep.floatValue;
            EXPECT_EQ(inspect(filter).temporalStepOf(plane), c.temporal) << c.tstep.floatValue;
        }
    }
    // Left out, both steps take the default.
    Filter defaults(denoiserParameters(standardClip()));
    EXPECT_EQ(inspect(defaults).spatialStepOf(0), 205);
    EXPECT_EQ(inspect(defaults).temporalStepOf(2), 205);
}

TEST(DenoiserConstruction, PerPlaneSettingsCountOnlyWhenGiven) {
    // With threshold t levels the default formulas give exp(-1) at d = 128 t: 12055 in Q15, and the
    // flux round(128 t / e).
    auto conductionAt = [](const Filter& f, int plane, int32_t d) {
        return inspect(f).edgeTableOf(plane)[d];
    };
    auto fluxAt = [](const Filter& f, int plane, int32_t d) { return inspect(f).motionTableOf(plane)[d]; };
    {
        Filter f(denoiserParameters(standardClip(), {{"edge", Value(2.0f)}}));
        ASSERT_EQ(f.error, "");
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_EQ(conductionAt(f, plane, 256), 12055) << plane;
            EXPECT_EQ(fluxAt(f, plane, 128), 47) << plane;  // motion keeps its default
        }
    }
    {
        // The difference at which the conduction falls to exp(-1) reveals which threshold a
        // plane's table was built with: 128 * 3 = 384 for plane 1, which has its own, and 128 * 2
        // = 256 for the other two, which take the general one.
        Filter f(denoiserParameters(standardClip(), {{"edge", Value(2.0f)}, {"edgeu", Value(3.0f)}}));
        ASSERT_EQ(f.error, "");
        EXPECT_EQ(conductionAt(f, 0, 256), 12055);
        EXPECT_EQ(conductionAt(f, 1, 384), 12055);
        EXPECT_NE(conductionAt(f, 1, 256), 12055);
        EXPECT_EQ(conductionAt(f, 2, 256), 12055);
    }
    {
        Filter f(denoiserParameters(standardClip(), {{"motionv", Value(2.0f)}, {"motion", Value(4.0f)}}));
        ASSERT_EQ(f.error, "");
        EXPECT_EQ(fluxAt(f, 0, 512), 188);  // 512 / e
        EXPECT_EQ(fluxAt(f, 1, 512), 188);
        EXPECT_EQ(fluxAt(f, 2, 256), 94);  // 256 / e
    }
    {
        // The flux of the constant formula 1 is the difference itself.
        Filter f(denoiserParameters(standardClip(), {{"fmotionv", Value("1")}}));
        // The flux is d times the formula's result, so a constant 1 leaves 64 as 64, where the
        // default formula damps it to 39. Planes 0 and 1 keep that default, and the spatial table
        // of plane 2 is unaffected by its temporal formula.
        ASSERT_EQ(f.error, "");
        EXPECT_EQ(fluxAt(f, 0, 64), 39);
        EXPECT_EQ(fluxAt(f, 1, 64), 39);
        EXPECT_EQ(fluxAt(f, 2, 64), 64);
        EXPECT_EQ(fluxAt(f, 2, -1000), -1000);
        EXPECT_EQ(conductionAt(f, 2, 128), 12055);
    }
    {
        // A per-plane entry that the caller did not give yields, whatever it holds.
        Parameters p = denoiserParameters(standardClip(), {{"edge", Value(2.0f)}});
        Parameters q;
        for (int32_t i = 0; i < p.count(); ++i) {
            Filtering::Parameter entry = p.at(i);
            if (entry.name == "edgeu") {
                // The flag has to be cleared after the value is assigned, because the assignment
                // replaces the whole Value, flag included.
                entry.value = Value(3.0f);
                entry.value.defined = false;
            }
            // A bare + is an invalid formula, so an empty error string proves that it was never
            // compiled. The edgeu entry above is judged by its table instead: had 3.0 counted,
            // plane 1 would reach 12055 at 384 and not at 256.
            if (entry.name == "fedgev") {
                entry.value = Value("+");
                entry.value.defined = false;
            }
            q.add(entry);
        }
        Filter f(q);
        ASSERT_EQ(f.error, "");
        EXPECT_EQ(conductionAt(f, 1, 256), 12055);
        EXPECT_EQ(conductionAt(f, 2, 256), 12055);
    }
    {
        // General settings are read by value alone, given or not.
        Parameters p = denoiserParameters(standardClip(), {});
        Parameters q;
        for (int32_t i = 0; i < p.count(); ++i) {
            Filtering::Parameter entry = p.at(i);
            if (entry.name == "edge") {
                entry.value = Value(2.0f);
                // This is the contrast to the per-plane case: the same cleared flag on a general
                // entry changes nothing, and the threshold 2 still takes effect. A caller that
                // wants the default must therefore leave the default value in the entry.
                entry.value.defined = false;
            }
            q.add(entry);
        }
        Filter f(q);
        EXPECT_EQ(conductionAt(f, 0, 256), 12055);
    }
}

// Planes may share one table only if the formula and the threshold are the same, and the threshold
// has to be compared by its sign as well as with ==. Comparing with == alone would hand plane 0's
// table to the plane given -0 here, and its entries would be -32768 instead of 32768.
TEST(DenoiserConstruction, PlanesShareATableOnlyWhenItsFormulaSeesTheSameThreshold) {
    // 1 / 0 is +inf and 1 / -0 is -inf, so this formula tells the two zero thresholds apart, although they
    // compare equal: -1 everywhere for +0, 1 for -0.
    const struct {
        const char* name;
        float value;
        int32_t conduction;
    } cases[] = {{"edgeu", 0.0f, -32768}, {"edgeu", -0.0f, 32768}, {"edgev", -0.0f, 32768}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (std::signbit(c.value) ? " -0" : " +0"));
        Filter f(denoiserParameters(
            standardClip(),
            {{"fedge", Value("1 edge / 0 <")}, {"edge", Value(0.0f)}, {c.name, Value(c.value)}}));
        ASSERT_EQ(f.error, "");
        // The fifth character of the name tells the plane, u for 1 and v for 2.
        const int plane = c.name[4] == 'u' ? 1 : 2;
        // The formula does not use x, so its result is the same at every difference and index 5
        // stands for the whole table. A true comparison yields 1 and a false one -1, which scaled
        // by 32768 gives the two values expected here.
        EXPECT_EQ(inspect(f).edgeTableOf(0)[5], -32768);
        EXPECT_EQ(inspect(f).edgeTableOf(plane)[5], c.conduction);
        EXPECT_EQ(inspect(f).edgeTableOf(plane)[-5], c.conduction);
    }
}

// The entries other than the clip, the iterations and the U edge are marked as not given, yet
// construction succeeds because general settings are read by value and still hold their defaults.
// The two renamed entries carry values unlike the defaults, 2 passes and a threshold of 3, so a
// name that failed to match would show in the count or at index 384 = 3 * 128.
TEST(DenoiserConstruction, NamesMatchIgnoringCase) {
    Parameters p;
    const Filtering::Signature s = Filter::signature();
    for (int32_t i = 0; i < s.parameters.count(); ++i) {
        Filtering::Parameter entry = s.parameters.at(i);
        entry.value.defined = false;
        if (entry.name.empty()) {
            entry.value = Value(standardClip());
        }
        if (entry.name == "iterations") {
            entry.name = "ITERATIONS";
            entry.value = Value(int32_t{2});
        }
        if (entry.name == "edgeu") {
            entry.name = "EdgeU";
            entry.value = Value(3.0f);
        }
        p.add(entry);
    }
    Filter f(p);
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(inspect(f).iterationCount(), 2);
    EXPECT_EQ(inspect(f).edgeTableOf(1)[384], 12055);
}

// An empty error means that the settings are accepted. The label becomes the suffix of the test's
// name, so GoogleTest needs it to be unique and made of letters, digits or underscores.
struct ValidationCase {
    const char* label;
    std::vector<std::pair<std::string, Value>> given;
    const char* error;
};

class DenoiserValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(DenoiserValidation, ReportsTheFirstFailureOnly) {
    const ValidationCase& c = GetParam();
    Parameters base = denoiserParameters(standardClip());
    Parameters p;
    for (int32_t i = 0; i < base.count(); ++i) {
        Filtering::Parameter entry = base.at(i);
        // The overrides are written into the complete default list, which keeps the signature's
        // order whatever order a case gives them in. A misspelt name matches no entry and is
        // dropped silently, leaving the case to run with defaults.
        for (const auto& [name, value] : c.given) {
            if (name == entry.name) {
                entry.value = value;
            }
        }
        p.add(entry);
    }
    Filter f(p);
    EXPECT_EQ(f.error, c.error);
}

// The cases with two faults fix the order of the checks: iterations before center, center before
// formulas, temporal formulas before spatial ones. The messages differ in detail too. A bad
// temporal formula is reported as fmotion whichever plane it belongs to, while a bad spatial one
// is reported under the entry it came from, such as fedgeu. Scripts may see these texts, so
// changing one changes visible behaviour.
INSTANTIATE_TEST_SUITE_P(
    Messages, DenoiserValidation,
    ::testing::Values(
        ValidationCase{"defaults", {}, ""},
        ValidationCase{"iterations0", {{"iterations", Value(int32_t{0})}}, ""},
        ValidationCase{"iterationsNegative",
                       {{"iterations", Value(int32_t{-1})}},
                       "iteration must be superior or equal to 0"},
        ValidationCase{
            "iterationsMin", {{"iterations", Value(int32Min)}}, "iteration must be superior or equal to 0"},
        ValidationCase{"center1", {{"center", Value(int32_t{1})}}, ""},
        ValidationCase{"center0", {{"center", Value(int32_t{0})}}, "center must be superior or equal to 1"},
        ValidationCase{"bothOutOfRange",
                       {{"iterations", Value(int32_t{-1})}, {"center", Value(int32_t{0})}},
                       "iteration must be superior or equal to 0"},
        ValidationCase{"centerBeforeFormulas",
                       {{"center", Value(int32_t{-3})}, {"fmotion", Value("+")}},
                       "center must be superior or equal to 1"},
        ValidationCase{"fmotion", {{"fmotion", Value("+")}}, "invalid formula for fmotion"},
        ValidationCase{"fmotionu", {{"fmotionu", Value("1 +")}}, "invalid formula for fmotion"},
        ValidationCase{"fmotionvEmpty", {{"fmotionv", Value("")}}, "invalid formula for fmotion"},
        ValidationCase{"fedge", {{"fedge", Value("x edge")}}, ""},  // valid: the last token is the result
        ValidationCase{"fedgeInvalid", {{"fedge", Value("x +")}}, "invalid formula for fedge"},
        ValidationCase{"fedgey", {{"fedgey", Value("   ")}}, "invalid formula for fedgey"},
        ValidationCase{"fedgeu", {{"fedgeu", Value("/")}}, "invalid formula for fedgeu"},
        ValidationCase{"fedgev", {{"fedgev", Value("1 2 ?")}}, "invalid formula for fedgev"},
        ValidationCase{"temporalBeforeSpatial",
                       {{"fedgey", Value("+")}, {"fmotionv", Value("+")}},
                       "invalid formula for fmotion"},
        ValidationCase{"thresholdsUnchecked",
                       {{"edge", Value(-5.0f)}, {"motion", Value(0.0f)}, {"sstep", Value(-100.0f)}},
                       ""}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.label); });

// The colorspace is examined after center and before anything is allocated: with center 0 the
// center message wins, and with valid settings the refusal leaves no store, frames, fields or
// tables behind.
TEST(DenoiserConstruction, RefusesSourcesWithoutPlanesAfterCenter) {
    {
        Filter f(denoiserParameters(declaredClip(Colorspace::None, 64, 48)));
        EXPECT_EQ(f.error, "unsupported colorspace");
        EXPECT_EQ(inspect(f).workStoreSamples(), 0u);
        EXPECT_EQ(inspect(f).ringFrameCount(), 0);
        EXPECT_EQ(inspect(f).motionFieldCount(), 0);
        EXPECT_EQ(inspect(f).motionTableOf(0), nullptr);
        EXPECT_EQ(inspect(f).edgeTableOf(0), nullptr);
    }
    {
        Filter f(denoiserParameters(declaredClip(Colorspace::None, 64, 48), {{"center", Value(int32_t{0})}}));
        EXPECT_EQ(f.error, "center must be superior or equal to 1");
    }
    {
        // A corrupt colorspace value has no planes either.
        Filter f(denoiserParameters(declaredClip(static_cast<Colorspace>(42), 64, 48)));
        EXPECT_EQ(f.error, "unsupported colorspace");
    }
}

// Without a clip the base class sets the error first, and the constructor must neither replace it
// nor read on. The iterations of -1 would show either mistake: as a different message, or as a
// count of -1 instead of 0.
TEST(DenoiserConstruction, ABaseErrorStopsReading) {
    Parameters p = denoiserParameters(nullptr, {{"iterations", Value(int32_t{-1})}});
    Filter f(p);
    EXPECT_EQ(f.error, "a source clip is required");
    EXPECT_EQ(inspect(f).iterationCount(), 0);
    EXPECT_EQ(inspect(f).workStoreSamples(), 0u);
    EXPECT_EQ(inspect(f).edgeTableOf(0), nullptr);
    // Such a filter writes nothing when asked for a frame anyway.
    Filtering::FrameBuffer out = QuillixTest::constantFrame(Colorspace::YV12, 4, 4, 7);
    f.process(0, out.frame());
    EXPECT_EQ(out.at(0, 0, 0), 7);
}

// Each list holds a single setting, which is why only given[0] is applied. The frame number of -2
// is the one that a successfully built filter also holds before its first frame.
TEST(DenoiserConstruction, EarlyRefusalsAllocateNothing) {
    for (const auto& given : {std::vector<std::pair<std::string, Value>>{{"iterations", Value(int32_t{-1})}},
                              std::vector<std::pair<std::string, Value>>{{"center", Value(int32_t{0})}}}) {
        Parameters base = denoiserParameters(standardClip());
        Parameters p;
        for (int32_t i = 0; i < base.count(); ++i) {
            Filtering::Parameter entry = base.at(i);
            if (entry.name == given[0].first) {
                entry.value = given[0].second;
            }
            p.add(entry);
        }
        Filter f(p);
        EXPECT_NE(f.error, "");
        EXPECT_EQ(inspect(f).workStoreSamples(), 0u);
        EXPECT_EQ(inspect(f).ringFrameCount(), 0);
        EXPECT_EQ(inspect(f).spareFrame(), nullptr);
        EXPECT_EQ(inspect(f).motionFieldCount(), 0);
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_EQ(inspect(f).edgeTableOf(plane), nullptr);
            EXPECT_EQ(inspect(f).motionTableOf(plane), nullptr);
        }
        EXPECT_EQ(inspect(f).lastFrameNumber(), -2);
    }
}

// With a zero threshold the default formula is finite except at d = 0: elsewhere |x| / 0 is
// infinite and exp of minus infinity is 0, but 0 / 0 is NaN and must be turned into 0 before it is
// stored. The formula "0 0 /" is NaN at every difference. The middle case leaves motion at its
// default, showing that one kind of table does not affect the other.
TEST(DenoiserConstruction, NonFiniteFormulaValuesGiveZeroEntries) {
    const struct {
        const char* label;
        std::vector<std::pair<std::string, Value>> given;
        bool spatialZero;
        bool temporalZero;
    } cases[] = {
        {"zero thresholds", {{"edge", Value(0.0f)}, {"motion", Value(0.0f)}}, true, true},
        {"zero edge only", {{"edge", Value(0.0f)}}, true, false},
        {"0 0 / formulas", {{"fedge", Value("0 0 /")}, {"fmotion", Value("0 0 /")}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Parameters base = denoiserParameters(standardClip());
        Parameters p;
        for (int32_t i = 0; i < base.count(); ++i) {
            Filtering::Parameter entry = base.at(i);
            for (const auto& [name, value] : c.given) {
                if (name == entry.name) {
                    entry.value = value;
                }
            }
            p.add(entry);
        }
        Filter f(p);
        ASSERT_EQ(f.error, "");
        for (int plane = 0; plane < 3; ++plane) {
            int32_t nonZeroSpatial = 0;
            int32_t nonZeroTemporal = 0;
            for (int32_t d = -32768; d < 32768; ++d) {
                nonZeroSpatial += inspect(f).edgeTableOf(plane)[d] != 0;
                nonZeroTemporal += inspect(f).motionTableOf(plane)[d] != 0;
            }
            EXPECT_EQ(nonZeroSpatial == 0, c.spatialZero) << plane;
            EXPECT_EQ(nonZeroTemporal == 0, c.temporalZero) << plane;
        }
    }
}

// The spatial table is even, so both signs saturate at the same end. The flux multiplies by the
// difference, so -1e300 gives the smallest value at 5 and the largest at -5. Those two are not
// exact negatives of each other, because int32_t has no counterpart for its smallest value. At
// difference 0 the product is 0 however large the formula's result.
TEST(DenoiserConstruction, HugeFormulaValuesSaturate) {
    Filter f(denoiserParameters(standardClip(), {{"fedge", Value("1e300")}, {"fmotion", Value("-1e300")}}));
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(inspect(f).edgeTableOf(0)[5], int32Max);
    EXPECT_EQ(inspect(f).edgeTableOf(0)[-5], int32Max);
    EXPECT_EQ(inspect(f).motionTableOf(0)[5], int32Min);
    EXPECT_EQ(inspect(f).motionTableOf(0)[-5], int32Max);
    EXPECT_EQ(inspect(f).motionTableOf(0)[0], 0);
}

// The window has R + 2 positions, from -1 to R, and the guide and the spare bring the working
// frames to R + 4. The store counts three planes of luma size for each, whatever the colorspace:
// with R = 5 that is 3 * 66 * 50 * 9 = 89100 samples. A 64x48 picture has 4 * 3 = 12 whole blocks
// of 16x16, hence 12 records in each field.
TEST(DenoiserConstruction, AllocatesTheWindowForTheIterations) {
    const int32_t width = 64;
    const int32_t height = 48;
    for (int32_t r : {0, 1, 5}) {
        SCOPED_TRACE(r);
        Filter f(
            denoiserParameters(declaredClip(Colorspace::YV12, width, height), {{"iterations", Value(r)}}));
        ASSERT_EQ(f.error, "");
        EXPECT_EQ(inspect(f).iterationCount(), r);
        EXPECT_EQ(inspect(f).lastFrameNumber(), -2);
        EXPECT_EQ(inspect(f).ringFrameCount(), r + 2);
        EXPECT_EQ(inspect(f).motionFieldCount(), r + 2);
        EXPECT_EQ(inspect(f).workStoreSamples(),
                  static_cast<std::size_t>(3 * (width + 2) * (height + 2) * (r + 4)));
        EXPECT_EQ(inspect(f).motionFieldRecords(), static_cast<std::size_t>((width / 16) * (height / 16)));
        // The fields of both directions and all positions are distinct and do not overlap.
        std::vector<const Filtering::Quillix::Filters::Spatial::BlockMotion*> fields;
        for (int i = 0; i < r + 2; ++i) {
            fields.push_back(inspect(f).backMotionField(i));
            fields.push_back(inspect(f).foreMotionField(i));
        }
        // Once the starts are sorted, comparing each with the one before it is enough to rule out
        // overlap between any two fields.
        std::sort(fields.begin(), fields.end());
        for (std::size_t i = 1; i < fields.size(); ++i) {
            EXPECT_GE(fields[i] - fields[i - 1],
                      static_cast<std::ptrdiff_t>(inspect(f).motionFieldRecords()));
        }
    }
}

// Only whole 16x16 blocks get a record, so 33x47 has 2 * 2 = 4 and a picture narrower or lower
// than 16 has none. The fields themselves still exist, 5 default iterations + 2 = 7 positions, so
// code that walks the window needs no special case for small pictures.
TEST(DenoiserConstruction, MotionFieldsAreEmptyBelowSixteenSamples) {
    const struct {
        int32_t width, height;
        std::size_t records;
    } cases[] = {{15, 15, 0}, {15, 64, 0}, {64, 15, 0},     {1, 1, 0},
                 {16, 16, 1}, {33, 47, 4}, {720, 576, 1620}};
    for (const auto& c : cases) {
        Filter f(denoiserParameters(declaredClip(Colorspace::YV12, c.width, c.height)));
        ASSERT_EQ(f.error, "");
        EXPECT_EQ(inspect(f).motionFieldRecords(), c.records) << c.width << "x" << c.height;
        EXPECT_EQ(inspect(f).motionFieldCount(), 7);
    }
}

TEST(DenoiserConstruction, WorkingFramesAreCarvedFromTheStoreInOrder) {
    const struct {
        Colorspace colorspace;
        int32_t width, height;
        int planes;
        int32_t sizes[3][2];
    } cases[] = {
        {Colorspace::YV12, 720, 576, 3, {{722, 578}, {362, 290}, {362, 290}}},
        {Colorspace::I420, 721, 577, 3, {{723, 579}, {362, 290}, {362, 290}}},
        {Colorspace::YUY2, 720, 576, 3, {{722, 578}, {362, 578}, {362, 578}}},
        {Colorspace::YV24, 30, 20, 3, {{32, 22}, {32, 22}, {32, 22}}},
        {Colorspace::Gray, 30, 20, 1, {{32, 22}, {0, 0}, {0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.colorspace));
        Filter f(
            denoiserParameters(declaredClip(c.colorspace, c.width, c.height), {{"iterations", Value(2)}}));
        ASSERT_EQ(f.error, "");
        // Carving order: guide, window positions -1 up to R, spare.
        std::vector<const WorkFrame*> frames = {&inspect(f).guideFrame()};
        for (int p = -1; p <= 2; ++p) {
            frames.push_back(&inspect(f).ringFrame(p));
        }
        frames.push_back(inspect(f).spareFrame());
        // This pointer walks the store as the constructor should have carved it, and each plane
        // must begin exactly where the one before it ended, across frames as well as within one.
        const WorkSample* expected = inspect(f).workStoreData();
        for (const WorkFrame* frame : frames) {
            EXPECT_EQ(frame->colorspace, c.colorspace);
            for (int i = 0; i < 3; ++i) {
                const WorkPlane& plane = frame->planes[i];
                if (i >= c.planes) {
                    EXPECT_EQ(plane.data, nullptr);
                    EXPECT_EQ(plane.height, 0);
                    continue;
                }
                EXPECT_EQ(plane.data, expected);
                EXPECT_EQ(plane.width, c.sizes[i][0]);
                EXPECT_EQ(plane.pitch, c.sizes[i][0]);
                EXPECT_EQ(plane.height, c.sizes[i][1]);
                expected += static_cast<std::ptrdiff_t>(plane.width) * plane.height;
            }
        }
        // The planes may end before the store does, since its size allows three luma-sized planes
        // per frame while subsampled or gray clips need less. YV24 fills it exactly.
        EXPECT_LE(expected, inspect(f).workStoreData() + inspect(f).workStoreSamples());
    }
}

// The failure comes after allocation, so the filter is left partly built: plane 0 has its temporal
// table, planes 1 and 2 have none, and no spatial table or step has been set. The destructor has
// to cope with such null tables.
TEST(DenoiserConstruction, StopsAtAnInvalidTemporalFormulaForPlaneOne) {
    Filter f(denoiserParameters(standardClip(), {{"fmotionu", Value("1 +")}}));
    EXPECT_EQ(f.error, "invalid formula for fmotion");
    // The store, frames and fields exist; of the tables only that of plane 0.
    EXPECT_GT(inspect(f).workStoreSamples(), 0u);
    EXPECT_EQ(inspect(f).ringFrameCount(), 7);
    EXPECT_NE(inspect(f).spareFrame(), nullptr);
    EXPECT_EQ(inspect(f).motionFieldCount(), 7);
    ASSERT_NE(inspect(f).motionTableOf(0), nullptr);
    EXPECT_EQ(inspect(f).motionTableOf(0)[128], 47);
    EXPECT_EQ(inspect(f).motionTableOf(1), nullptr);
    EXPECT_EQ(inspect(f).motionTableOf(2), nullptr);
    for (int plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(inspect(f).edgeTableOf(plane), nullptr);
        EXPECT_EQ(inspect(f).spatialStepOf(plane), 0);
    }
    // Destruction releases exactly this (checked by the sanitizer build).
}

TEST(DenoiserConstruction, StopsAtAnInvalidSpatialFormulaForPlaneOne) {
    // Here the first formula to fail is the general one, used by plane 0. The formula of plane 1
    // is valid, as its last value is the result, so the message names fedge.
    Filter f(denoiserParameters(standardClip(), {{"fedgeu", Value("x x")}, {"fedge", Value("abs")}}));
    EXPECT_EQ(f.error, "invalid formula for fedge");
    Filter g(denoiserParameters(standardClip(), {{"fedgeu", Value("1 +")}}));
    EXPECT_EQ(g.error, "invalid formula for fedgeu");
    for (int plane = 0; plane < 3; ++plane) {
        EXPECT_NE(inspect(g).motionTableOf(plane), nullptr);
    }
    EXPECT_NE(inspect(g).edgeTableOf(0), nullptr);
    EXPECT_EQ(inspect(g).edgeTableOf(1), nullptr);
    EXPECT_EQ(inspect(g).edgeTableOf(2), nullptr);
    // The step is still 0 although plane 0 already has its spatial table, so steps are stored only
    // after the spatial formulas of all planes have compiled.
    EXPECT_EQ(inspect(g).spatialStepOf(0), 0);
}

// Impossible sizes leave the constructor as an exception and not through the error string, so
// callers must be ready for both. The cases fail in different ways: 2147483646 + 2 for the borders
// no longer fits int32_t, 100000x100000 has sides that fit but more than 10^10 samples in a plane,
// and -5 is negative even with its border.
TEST(DenoiserConstruction, SizesThatDoNotFitThrowBadAlloc) {
    const struct {
        int32_t width, height;
    } cases[] = {{int32Max, int32Max}, {int32Max - 1, 1}, {100000, 100000}, {-5, 10}};
    for (const auto& c : cases) {
        EXPECT_THROW(Filter(denoiserParameters(declaredClip(Colorspace::YV12, c.width, c.height))),
                     std::bad_alloc)
            << c.width << "x" << c.height;
    }
}

}  // namespace
