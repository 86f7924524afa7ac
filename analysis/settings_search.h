#pragma once

#include <functional>
#include <vector>

#include "analysis/settings_candidates.h"

namespace Filtering::Quillix {

// The risk estimate of each plane (risk_estimate.h) for one candidate; NaN for a plane not scored.
struct PlaneRisks {
    double plane[3];
};

// Runs one candidate on the probe frames and on the perturbed probe, through the same frames and stages
// as the real run, and returns the risk of each plane (a RiskAccumulator fed frame by frame). The search
// never calls it for the identity, whose risk is sigma^2 on every plane by construction.
using CandidateScorer = std::function<PlaneRisks(const NoiseSettings&)>;
// The same for several candidates at once, which a scorer may run side by side: the risks in the order
// of the candidates. It calls oneScored as each candidate's score is done, from any thread but never
// from two at once.
using BatchScorer = std::function<std::vector<PlaneRisks>(const std::vector<NoiseSettings>& candidates,
                                                          const std::function<void()>& oneScored)>;
// Told after each candidate scored: how many so far and the most the search will score.
using SearchProgress = std::function<void(int scored, int most)>;

struct ScoredCandidate {
    SettingsCandidate candidate;
    PlaneRisks risks;
};

struct SearchResult {
    // Luma's settings (thresholds, steps, passes, guide) chosen on luma, the chroma thresholds on chroma.
    SettingsCandidate chosen;
    // Every candidate in the order scored (the identity included), for reports and the bench.
    std::vector<ScoredCandidate> tried;
    // Runs of the scorer (the identity costs none).
    int scored = 0;
};

// The most candidates searchSettings scores for a rule (the identity not counted): the anchors and the
// neighbours of one.
int mostCandidatesScored(CandidateRule rule, int planeCount);

// The two-stage search. First the anchors; then the neighbours of the anchor of lowest luma risk, and
// the lowest of those. The chroma thresholds are then those of lowest chroma risk (U plus V) among the
// runs at the anchor's steps (the anchor and its threshold neighbours, whose thresholds are the anchor's
// or multiples of them): the chroma planes are scored on their own, and luma does not read their
// thresholds, so the result's luma output stays the one chosen. Ties keep the earlier candidate (the
// luma choice's own chroma first); a risk that is not finite never wins, and when no candidate has a
// finite one the rule's camera anchor is chosen. The same scores give the same choice, so the choice
// does not depend on threads or instruction sets as long as the scorer's output does not.
SearchResult searchSettings(const double sigma[3], int planeCount, CandidateRule rule,
                            const CandidateScorer& score, const SearchProgress& progress = {});
// The same search with the candidates of each stage (anchors, neighbours, chroma variants) given to the
// scorer together. The choice equals the one-by-one search's.
SearchResult searchSettings(const double sigma[3], int planeCount, CandidateRule rule,
                            const BatchScorer& score, const SearchProgress& progress = {});

}  // namespace Filtering::Quillix
