#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analysis/settings_search.h"

namespace Filtering::Quillix {
namespace {

const double noise[3] = {8.5, 8.5, 8.5};

SettingsCandidate named(const std::vector<SettingsCandidate>& set, const std::string& name) {
    for (const SettingsCandidate& c : set) {
        if (c.name == name) {
            return c;
        }
    }
    ADD_FAILURE() << "no candidate " << name;
    return {};
}

// A scorer whose risks are distances to target settings: luma risk from luma's thresholds and the shared
// settings, chroma risk from the chroma thresholds. It records what it was asked to score.
struct DistanceScorer {
    NoiseSettings luma;
    NoiseSettings chroma;
    double offset = 10.0;
    std::vector<NoiseSettings> asked;

    static double distance(double a, double b) { return std::abs(std::log(a / b)); }
    PlaneRisks operator()(const NoiseSettings& s) {
        asked.push_back(s);
        const double shared = distance(s.spatialStep, luma.spatialStep) +
                              distance(s.temporalStep, luma.temporalStep) +
                              std::abs(s.iterations - luma.iterations) + std::abs(s.center - luma.center);
        PlaneRisks r{};
        r.plane[0] =
            offset + distance(s.edge[0], luma.edge[0]) + distance(s.motion[0], luma.motion[0]) + shared;
        for (int p = 1; p < 3; ++p) {
            r.plane[p] =
                offset + distance(s.edge[p], chroma.edge[p]) + distance(s.motion[p], chroma.motion[p]);
        }
        return r;
    }
};

// The two stages find a neighbour of the best anchor; the chroma thresholds come from the run of lowest
// chroma risk at the anchor's steps, also when a step neighbour wins on luma. The identity is never run,
// and the scorer runs at most mostCandidatesScored times.
TEST(SettingsSearch, FindsTheBestNeighbourAndChromaOnTheirOwnPlanes) {
    struct Case {
        CandidateRule rule;
        const char* lumaChoice;
        const char* chromaFrom;  // the candidate whose chroma thresholds win
        const char* chosenName;
        int scored;
    };
    const Case cases[] = {
        {CandidateRule::Normal, "fixed edge x1.4", "fixed edge x0.7",
         "fixed edge x1.4 chroma as fixed edge x0.7", 8},
        {CandidateRule::Normal, "fixed motion x0.5", "fixed motion x0.5", "fixed motion x0.5", 8},
        {CandidateRule::Normal, "camera", "camera motion x0.5", "camera chroma as camera motion x0.5", 8},
        {CandidateRule::Normal, "camera sstep x1.5", "camera edge x0.7",
         "camera sstep x1.5 chroma as camera edge x0.7", 8},
        {CandidateRule::Normal, "camera sstep x1.5", "camera", "camera sstep x1.5", 8},
        {CandidateRule::BeforeAverage, "fine motion x1.6", "fine edge x1.4",
         "fine motion x1.6 chroma as fine edge x1.4", 8},
        {CandidateRule::BeforeAverage, "flat", "flat motion x1.6", "flat chroma as flat motion x1.6", 8},
        {CandidateRule::BeforeAverage, "spatial edge x1.4", "spatial motion x0.6",
         "spatial edge x1.4 chroma as spatial motion x0.6", 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.chosenName);
        const std::vector<SettingsCandidate> full = fullCandidateSet(noise, 3, k.rule);
        const SettingsCandidate luma = named(full, k.lumaChoice);
        const SettingsCandidate chroma = named(full, k.chromaFrom);
        DistanceScorer scorer{luma.settings, chroma.settings, 10.0, {}};
        std::vector<int> reported;
        const SearchResult result = searchSettings(
            noise, 3, k.rule, [&](const NoiseSettings& s) { return scorer(s); },
            [&](int scored, int most) {
                reported.push_back(scored);
                EXPECT_EQ(most, mostCandidatesScored(k.rule, 3));
            });
        EXPECT_EQ(result.chosen.name, k.chosenName);
        EXPECT_EQ(result.chosen.settings.edge[0], luma.settings.edge[0]);
        EXPECT_EQ(result.chosen.settings.motion[0], luma.settings.motion[0]);
        EXPECT_EQ(result.chosen.settings.spatialStep, luma.settings.spatialStep);
        EXPECT_EQ(result.chosen.settings.temporalStep, luma.settings.temporalStep);
        EXPECT_EQ(result.chosen.settings.iterations, luma.settings.iterations);
        EXPECT_EQ(result.chosen.settings.center, luma.settings.center);
        for (int p = 1; p < 3; ++p) {
            EXPECT_EQ(result.chosen.settings.edge[p], chroma.settings.edge[p]);
            EXPECT_EQ(result.chosen.settings.motion[p], chroma.settings.motion[p]);
        }
        EXPECT_EQ(result.scored, k.scored);
        EXPECT_EQ(result.scored, static_cast<int>(scorer.asked.size()));
        EXPECT_LE(result.scored, mostCandidatesScored(k.rule, 3));
        ASSERT_EQ(reported.size(), scorer.asked.size());
        for (std::size_t i = 0; i < reported.size(); ++i) {
            EXPECT_EQ(reported[i], static_cast<int>(i) + 1);
        }
        for (const NoiseSettings& s : scorer.asked) {
            EXPECT_GT(s.iterations, 0);
        }
        const bool identityTried =
            !result.tried.empty() && result.tried.front().candidate.settings.iterations == 0;
        EXPECT_EQ(identityTried, k.rule == CandidateRule::Normal);
        EXPECT_EQ(result.tried.size(), scorer.asked.size() + (identityTried ? 1 : 0));
    }
}

// Chroma thresholds are never taken from a run at other steps than the luma choice's: another anchor
// scoring best on chroma does not lend them.
TEST(SettingsSearch, ChromaComesOnlyFromRunsAtTheChosenSteps) {
    const std::vector<SettingsCandidate> anchors = anchorCandidates(noise, 3, CandidateRule::Normal);
    const SettingsCandidate fixed = named(anchors, "fixed");
    const SettingsCandidate flat = named(anchors, "flat");
    ASSERT_NE(fixed.settings.spatialStep, flat.settings.spatialStep);
    DistanceScorer scorer{fixed.settings, flat.settings, 10.0, {}};
    const SearchResult result =
        searchSettings(noise, 3, CandidateRule::Normal, [&](const NoiseSettings& s) { return scorer(s); });
    EXPECT_EQ(result.chosen.settings.spatialStep, fixed.settings.spatialStep);
    for (int p = 1; p < 3; ++p) {
        EXPECT_NE(result.chosen.settings.edge[p], flat.settings.edge[p]);
    }
}

// When every candidate scores above the identity's sigma^2 (clean footage, or noise the denoiser cannot
// help), the identity wins and nothing more is run; on a gray clip there is no chroma stage.
TEST(SettingsSearch, IdentityAndGray) {
    struct Case {
        int planeCount;
        double offset;
        bool identity;
        int scored;
    };
    const Case cases[] = {
        {3, 100.0, true, 4},
        {1, 100.0, true, 4},
        {1, 10.0, false, 8},
        {3, 10.0, false, 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.planeCount << " planes, offset " << k.offset);
        const SettingsCandidate fixed =
            named(anchorCandidates(noise, k.planeCount, CandidateRule::Normal), "fixed");
        DistanceScorer scorer{fixed.settings, fixed.settings, k.offset, {}};
        const SearchResult result = searchSettings(noise, k.planeCount, CandidateRule::Normal,
                                                   [&](const NoiseSettings& s) { return scorer(s); });
        EXPECT_EQ(result.chosen.settings.iterations == 0, k.identity);
        EXPECT_EQ(result.scored, k.scored);
        if (!k.identity) {
            EXPECT_EQ(result.chosen.name, "fixed");
        }
    }
}

// Risks that are not finite never win; with none finite the rule's camera anchor is chosen.
TEST(SettingsSearch, RisksThatAreNotFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SearchResult none =
        searchSettings(noise, 3, CandidateRule::BeforeAverage, [&](const NoiseSettings&) {
            return PlaneRisks{{nan, nan, nan}};
        });
    EXPECT_EQ(none.chosen.name, "camera");
    EXPECT_EQ(none.scored, 4);

    // Only the fine anchor scores on luma, and chroma nowhere: fine is kept with its own chroma.
    const SettingsCandidate fine = named(anchorCandidates(noise, 3, CandidateRule::BeforeAverage), "fine");
    const SearchResult one =
        searchSettings(noise, 3, CandidateRule::BeforeAverage, [&](const NoiseSettings& s) {
            const bool isFine = sameSettings(s, fine.settings);
            return PlaneRisks{{isFine ? 1.0 : nan, nan, nan}};
        });
    EXPECT_EQ(one.chosen.name, "fine");
}

}  // namespace
}  // namespace Filtering::Quillix
