#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/auto_settings.h"
#include "analysis/average_settings.h"
#include "analysis/settings_candidates.h"

namespace Filtering::Quillix {
namespace {

std::vector<SettingsCandidate> everyCandidateTried(const double sigma[3], int planeCount,
                                                   CandidateRule rule) {
    std::vector<SettingsCandidate> all = fullCandidateSet(sigma, planeCount, rule);
    const std::vector<SettingsCandidate> anchors = anchorCandidates(sigma, planeCount, rule);
    for (const SettingsCandidate& a : anchors) {
        for (const SettingsCandidate& c : chromaCandidates(a, planeCount, rule)) {
            all.push_back(c);
        }
    }
    return all;
}

// Whatever the noise, every candidate of both stages keeps its steps within the stable limit, its
// thresholds as roundedThreshold gives them, and the planes a colorspace lacks copy luma.
TEST(SettingsCandidates, EveryCandidateIsStableAndRounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double level : {0.0, 0.7, 2.0, 5.0, 8.5, 13.0, 25.0, 60.0, -3.0, nan}) {
        for (int planeCount : {1, 3}) {
            for (CandidateRule rule : {CandidateRule::Normal, CandidateRule::BeforeAverage}) {
                const double sigma[3] = {level, level, level};
                for (const SettingsCandidate& c : everyCandidateTried(sigma, planeCount, rule)) {
                    SCOPED_TRACE(::testing::Message()
                                 << "sigma " << level << " planes " << planeCount << " " << c.name);
                    const NoiseSettings& s = c.settings;
                    EXPECT_TRUE(withinStableSteps(s.spatialStep, s.temporalStep, s.center, s.iterations));
                    EXPECT_TRUE(
                        stabilityWarning(s.spatialStep, s.temporalStep, s.center, s.iterations).empty());
                    if (s.iterations > 0) {
                        EXPECT_GT(s.spatialStep, 0.0);
                        EXPECT_GT(s.temporalStep, 0.0);
                        EXPECT_GE(s.center, 1);
                    }
                    for (int p = 0; p < 3; ++p) {
                        EXPECT_EQ(roundedThreshold(s.edge[p]), s.edge[p]) << p;
                        EXPECT_EQ(roundedThreshold(s.motion[p]), s.motion[p]) << p;
                        if (p >= planeCount) {
                            EXPECT_EQ(s.edge[p], s.edge[0]);
                            EXPECT_EQ(s.motion[p], s.motion[0]);
                        }
                    }
                    EXPECT_EQ(std::round(s.spatialStep * 100.0) / 100.0, s.spatialStep);
                    EXPECT_EQ(std::round(s.temporalStep * 100.0) / 100.0, s.temporalStep);
                }
            }
        }
    }
}

// The sizes of the stages at a usual noise level: Normal has the identity and four anchors, four
// neighbours each but the flat anchor's longer spatial step, which the stable limit takes back to the
// anchor; BeforeAverage has four anchors with four neighbours each. No set holds a duplicate.
TEST(SettingsCandidates, SetSizes) {
    const double sigma[3] = {8.5, 8.5, 8.5};
    struct Case {
        CandidateRule rule;
        std::size_t anchors;
        std::size_t full;
    };
    for (const Case& k : {Case{CandidateRule::Normal, 5, 20}, Case{CandidateRule::BeforeAverage, 4, 20}}) {
        const std::vector<SettingsCandidate> anchors = anchorCandidates(sigma, 3, k.rule);
        const std::vector<SettingsCandidate> full = fullCandidateSet(sigma, 3, k.rule);
        EXPECT_EQ(anchors.size(), k.anchors);
        EXPECT_EQ(full.size(), k.full);
        for (std::size_t i = 0; i < full.size(); ++i) {
            for (std::size_t j = i + 1; j < full.size(); ++j) {
                EXPECT_FALSE(sameSettings(full[i].settings, full[j].settings))
                    << full[i].name << " and " << full[j].name;
            }
        }
        for (const SettingsCandidate& a : anchors) {
            const std::size_t expected = a.settings.iterations == 0                            ? 0
                                         : a.name == "flat" && k.rule == CandidateRule::Normal ? 3
                                                                                               : 4;
            EXPECT_EQ(neighbourCandidates(a, 3, k.rule).size(), expected) << a.name;
            EXPECT_EQ(chromaCandidates(a, 3, k.rule).size(),
                      a.settings.iterations == 0 ? 0 : 3 + (k.rule == CandidateRule::BeforeAverage))
                << a.name;
            EXPECT_TRUE(chromaCandidates(a, 1, k.rule).empty());
        }
    }
}

// The anchors are the rules' own settings at their flat, camera and fine ends, so the search starts from
// what the rules would choose; only the normal flat end, past the stable limit, is shortened in space.
TEST(SettingsCandidates, AnchorsAreTheRulesEnds) {
    const double sigma[3] = {8.5, 6.0, 6.0};
    struct Case {
        CandidateRule rule;
        const char* name;
        double detail;
    };
    const Case cases[] = {
        {CandidateRule::Normal, "camera", -1.0},      {CandidateRule::Normal, "fine", 10.0},
        {CandidateRule::BeforeAverage, "flat", 0.0},  {CandidateRule::BeforeAverage, "camera", -1.0},
        {CandidateRule::BeforeAverage, "fine", 10.0},
    };
    for (const Case& k : cases) {
        const NoiseSettings expected = k.rule == CandidateRule::Normal
                                           ? settingsForNoise(sigma, 3, k.detail)
                                           : settingsForNoiseBeforeAverage(sigma, 3, k.detail);
        bool found = false;
        for (const SettingsCandidate& c : anchorCandidates(sigma, 3, k.rule)) {
            found = found || (c.name == k.name && sameSettings(c.settings, expected));
        }
        EXPECT_TRUE(found) << k.name;
    }
    NoiseSettings flat = settingsForNoise(sigma, 3, 0.0);
    EXPECT_FALSE(withinStableSteps(flat.spatialStep, flat.temporalStep, flat.center, flat.iterations));
    flat.spatialStep = 0.65;
    const std::vector<SettingsCandidate> normal = anchorCandidates(sigma, 3, CandidateRule::Normal);
    EXPECT_EQ(normal[0].name, "identity");
    EXPECT_EQ(normal[0].settings.iterations, 0);
    EXPECT_EQ(normal[1].name, "flat");
    EXPECT_TRUE(sameSettings(normal[1].settings, flat));
}

// The anchors of fixed multiples, from luma's noise, with chroma at 1.6x and 2.5x luma's: the normal
// fixed rule (edge 0.587 s, motion 2.5 s, sstep 0.3, tstep 0.35, 4 passes, center 3) and the spatial
// anchor before the average (edge 0.8 s, motion 1.3 s, sstep 0.85, tstep 0.1, 6 passes, center 1).
TEST(SettingsCandidates, FixedMultipleAnchors) {
    struct Case {
        CandidateRule rule;
        double sigma;
        int planeCount;
        double edge[3];
        double motion[3];
    };
    const Case cases[] = {
        {CandidateRule::Normal, 10.0, 3, {5.87, 9.39, 9.39}, {25.0, 62.5, 62.5}},
        {CandidateRule::Normal, 8.5, 3, {4.99, 7.98, 7.98}, {21.25, 53.13, 53.13}},
        {CandidateRule::Normal, 4.0, 1, {2.35, 2.35, 2.35}, {10.0, 10.0, 10.0}},
        {CandidateRule::Normal, 0.0, 3, {0.05, 0.05, 0.05}, {0.05, 0.05, 0.05}},
        {CandidateRule::BeforeAverage, 8.5, 3, {6.8, 10.88, 10.88}, {11.05, 27.63, 27.63}},
        {CandidateRule::BeforeAverage, 5.0, 3, {4.0, 6.4, 6.4}, {6.5, 16.25, 16.25}},
        {CandidateRule::BeforeAverage, 13.0, 1, {10.4, 10.4, 10.4}, {16.9, 16.9, 16.9}},
        {CandidateRule::BeforeAverage, 0.0, 3, {0.05, 0.05, 0.05}, {0.05, 0.05, 0.05}},
    };
    struct Shared {
        const char* name;
        double spatialStep, temporalStep;
        int32_t iterations, center;
    };
    const Shared fixed{"fixed", 0.3, 0.35, 4, 3};
    const Shared spatial{"spatial", 0.85, 0.1, 6, 1};
    for (const Case& k : cases) {
        const Shared& expected = k.rule == CandidateRule::Normal ? fixed : spatial;
        SCOPED_TRACE(::testing::Message() << expected.name << " at sigma " << k.sigma);
        const double sigma[3] = {k.sigma, 2.0, 2.0};
        const std::vector<SettingsCandidate> anchors = anchorCandidates(sigma, k.planeCount, k.rule);
        ASSERT_EQ(anchors.back().name, expected.name);
        const NoiseSettings& s = anchors.back().settings;
        for (int p = 0; p < 3; ++p) {
            EXPECT_DOUBLE_EQ(s.edge[p], k.edge[p]) << "plane " << p;
            EXPECT_DOUBLE_EQ(s.motion[p], k.motion[p]) << "plane " << p;
        }
        EXPECT_EQ(s.spatialStep, expected.spatialStep);
        EXPECT_EQ(s.temporalStep, expected.temporalStep);
        EXPECT_EQ(s.iterations, expected.iterations);
        EXPECT_EQ(s.center, expected.center);
    }
}

// Before the average the set reaches past the rule's own range, where footage whose motion the
// temporal term follows badly is best served: a longer spatial step, a shorter temporal one, more passes
// and a heavier guide than any of the rule's anchors, and still within the stable steps.
TEST(SettingsCandidates, BeforeAverageSpansPastTheRule) {
    for (double level : {2.0, 5.0, 8.5, 13.0, 25.0}) {
        SCOPED_TRACE(::testing::Message() << "sigma " << level);
        const double sigma[3] = {level, level, level};
        const std::vector<SettingsCandidate> anchors =
            anchorCandidates(sigma, 3, CandidateRule::BeforeAverage);
        const NoiseSettings spatial = anchors.back().settings;
        for (double detail : {0.0, 1.5, 3.0, 4.5, 7.0, 9.0, 10.0, -1.0}) {
            const NoiseSettings rule = settingsForNoiseBeforeAverage(sigma, 3, detail);
            EXPECT_GT(spatial.spatialStep, rule.spatialStep) << detail;
            EXPECT_LT(spatial.temporalStep, rule.temporalStep) << detail;
            EXPECT_GT(spatial.iterations, rule.iterations) << detail;
            EXPECT_LT(spatial.center, rule.center) << detail;
        }
        EXPECT_TRUE(
            withinStableSteps(spatial.spatialStep, spatial.temporalStep, spatial.center, spatial.iterations));
    }
}

// Each neighbour changes one thing by its factor, rounded; chroma variants leave luma's thresholds and
// the shared steps alone.
TEST(SettingsCandidates, NeighboursChangeOneThing) {
    const double sigma[3] = {7.3, 7.3, 7.3};
    const SettingsCandidate fixed = anchorCandidates(sigma, 3, CandidateRule::Normal).back();
    const std::vector<SettingsCandidate> around = neighbourCandidates(fixed, 3, CandidateRule::Normal);
    ASSERT_EQ(around.size(), 4u);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(around[0].settings.edge[p], roundedThreshold(fixed.settings.edge[p] * 0.7));
        EXPECT_EQ(around[1].settings.edge[p], roundedThreshold(fixed.settings.edge[p] * 1.4));
        EXPECT_EQ(around[2].settings.motion[p], roundedThreshold(fixed.settings.motion[p] * 0.5));
        EXPECT_EQ(around[0].settings.motion[p], fixed.settings.motion[p]);
        EXPECT_EQ(around[2].settings.edge[p], fixed.settings.edge[p]);
    }
    EXPECT_EQ(around[3].settings.spatialStep, 0.45);
    EXPECT_EQ(around[3].name, "fixed sstep x1.5");
    EXPECT_TRUE(neighbourCandidates(identityCandidate(), 3, CandidateRule::Normal).empty());

    const SettingsCandidate camera = anchorCandidates(sigma, 3, CandidateRule::BeforeAverage)[1];
    const std::vector<SettingsCandidate> chroma = chromaCandidates(camera, 3, CandidateRule::BeforeAverage);
    ASSERT_EQ(chroma.size(), 4u);
    for (const SettingsCandidate& c : chroma) {
        EXPECT_EQ(c.settings.edge[0], camera.settings.edge[0]) << c.name;
        EXPECT_EQ(c.settings.motion[0], camera.settings.motion[0]) << c.name;
        EXPECT_EQ(c.settings.spatialStep, camera.settings.spatialStep) << c.name;
        EXPECT_EQ(c.settings.temporalStep, camera.settings.temporalStep) << c.name;
    }
    EXPECT_EQ(chroma[3].settings.motion[1], roundedThreshold(camera.settings.motion[1] * 1.6));
    EXPECT_EQ(chroma[3].name, "camera chroma motion x1.6");
}

// The limit and the warning for settings given by hand: one line naming the steps and the limit, only
// past it; a heavier guide or no passes never warn. Shortening the spatial step brings settings within.
TEST(SettingsCandidates, StabilityGuard) {
    struct Case {
        double spatialStep, temporalStep;
        int32_t center, iterations;
        bool warns;
        double stableSpatial, stableTemporal;
    };
    const Case cases[] = {
        {0.7, 0.35, 1, 5, false, 0.7, 0.35},
        {0.7, 0.5, 1, 5, true, 0.65, 0.5},
        {0.65, 0.5, 1, 5, false, 0.65, 0.5},
        {1.0, 0.6, 3, 4, true, 0.6, 0.6},
        {1.0, 0.6, 4, 4, false, 1.0, 0.6},
        {0.9, 0.5, 1, 0, false, 0.9, 0.5},
        {0.8, 0.8, 1, 5, true, 0.5, 0.8},
        {1.0, 2.0, 1, 5, true, 0.01, 1.78},
        // At the limit as the command line reads the steps, in single precision.
        {static_cast<double>(0.85f), static_cast<double>(0.1f), 1, 6, false, static_cast<double>(0.85f),
         static_cast<double>(0.1f)},
        {static_cast<double>(0.86f), static_cast<double>(0.1f), 1, 6, true, 0.85, static_cast<double>(0.1f)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << k.spatialStep << " " << k.temporalStep << " center " << k.center);
        const std::string warning = stabilityWarning(k.spatialStep, k.temporalStep, k.center, k.iterations);
        EXPECT_EQ(!warning.empty(), k.warns);
        EXPECT_EQ(warning.find('\n'), std::string::npos);
        if (k.warns) {
            for (const char* part : {"--sstep ", "--tstep ", "--center ", "1.8"}) {
                EXPECT_NE(warning.find(part), std::string::npos) << warning;
            }
        }
        NoiseSettings s;
        s.spatialStep = k.spatialStep;
        s.temporalStep = k.temporalStep;
        s.center = k.center;
        s.iterations = k.iterations;
        const NoiseSettings stable = stabilised(s);
        EXPECT_DOUBLE_EQ(stable.spatialStep, k.stableSpatial);
        EXPECT_DOUBLE_EQ(stable.temporalStep, k.stableTemporal);
        EXPECT_TRUE(
            withinStableSteps(stable.spatialStep, stable.temporalStep, stable.center, stable.iterations));
    }
}

}  // namespace
}  // namespace Filtering::Quillix
