#include "analysis/settings_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace Filtering::Quillix {
namespace {

double lumaRisk(const PlaneRisks& r) {
    return r.plane[0];
}

double chromaRisk(const PlaneRisks& r) {
    return r.plane[1] + r.plane[2];
}

constexpr std::size_t none = static_cast<std::size_t>(-1);

// The settings every plane shares. Runs that agree on them give each chroma plane the output its own
// thresholds make, whatever luma's are: exactly for the diffusion alone, nearly before the temporal
// average (whose motion search reads the denoised luma).
bool sameStepsAs(const NoiseSettings& a, const NoiseSettings& b) {
    return a.spatialStep == b.spatialStep && a.temporalStep == b.temporalStep &&
           a.iterations == b.iterations && a.center == b.center;
}

// The index of the lowest finite risk among the candidates tried[indexOf(0)] to tried[indexOf(count - 1)]
// (the first of equal ones), or none.
template <typename IndexOf, typename Risk>
std::size_t lowestOf(const std::vector<ScoredCandidate>& tried, std::size_t count, IndexOf indexOf,
                     Risk risk) {
    std::size_t best = none;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = indexOf(k);
        const double r = risk(tried[i].risks);
        if (std::isfinite(r) && (best == none || r < risk(tried[best].risks))) {
            best = i;
        }
    }
    return best;
}

// The same among tried[first] to tried[last - 1].
template <typename Risk>
std::size_t lowest(const std::vector<ScoredCandidate>& tried, std::size_t first, std::size_t last,
                   Risk risk) {
    return lowestOf(
        tried, last - first, [first](std::size_t k) { return first + k; }, risk);
}

// The same among the candidates at these indices of tried.
template <typename Risk>
std::size_t lowestAmong(const std::vector<ScoredCandidate>& tried, const std::vector<std::size_t>& indices,
                        Risk risk) {
    return lowestOf(
        tried, indices.size(), [&indices](std::size_t k) { return indices[k]; }, risk);
}

class Search {
public:
    Search(const double sigma[3], int planeCount, CandidateRule rule, const BatchScorer& score,
           const SearchProgress& progress)
        : planes(planeCount),
          rule(rule),
          score(score),
          progress(progress),
          most(mostCandidatesScored(rule, planeCount)) {
        for (int p = 0; p < 3; ++p) {
            variance[p] = std::isfinite(sigma[p]) && sigma[p] > 0.0 ? sigma[p] * sigma[p] : 0.0;
        }
    }

    // Scores one stage's candidates in one batch and adds them in their order.
    void add(const std::vector<SettingsCandidate>& stage) {
        std::vector<NoiseSettings> scored;
        for (const SettingsCandidate& c : stage) {
            if (c.settings.iterations > 0) {
                scored.push_back(c.settings);
            }
        }
        std::vector<PlaneRisks> risks;
        if (!scored.empty()) {
            int done = result.scored;
            const std::function<void()> oneScored = [&] {
                ++done;
                if (progress) {
                    progress(std::min(done, most), most);
                }
            };
            risks = score(scored, oneScored);
            if (risks.size() != scored.size()) {
                throw std::logic_error(
                    "searchSettings: the scorer gave a risk per candidate it was not given");
            }
            result.scored += static_cast<int>(scored.size());
        }
        std::size_t next = 0;
        for (const SettingsCandidate& c : stage) {
            PlaneRisks r{};
            if (c.settings.iterations <= 0) {
                // The identity's divergence is exactly 1: its risk is sigma^2.
                for (int p = 0; p < 3; ++p) {
                    r.plane[p] = p < planes ? variance[p] : std::numeric_limits<double>::quiet_NaN();
                }
            } else {
                r = risks[next++];
            }
            result.tried.push_back({c, r});
        }
    }

    SearchResult run(const double sigma[3]) {
        const std::vector<SettingsCandidate> anchors = anchorCandidates(sigma, planes, rule);
        add(anchors);
        std::size_t chosen = lowest(result.tried, 0, result.tried.size(), lumaRisk);
        if (chosen == none) {
            result.chosen = cameraAnchor(anchors);
            return std::move(result);
        }
        const std::size_t anchor = chosen;
        const std::size_t neighboursFrom = result.tried.size();
        add(neighbourCandidates(result.tried[chosen].candidate, planes, rule));
        const std::size_t bestNeighbour = lowest(result.tried, neighboursFrom, result.tried.size(), lumaRisk);
        if (bestNeighbour != none &&
            lumaRisk(result.tried[bestNeighbour].risks) < lumaRisk(result.tried[chosen].risks)) {
            chosen = bestNeighbour;
        }
        result.chosen = result.tried[chosen].candidate;
        if (planes >= 3 && result.chosen.settings.iterations > 0) {
            takeChromaThresholds(anchor, chosen, neighboursFrom);
        }
        return std::move(result);
    }

private:
    // The chroma thresholds of the result: those of lowest chroma risk among the runs at the anchor's steps
    // (the anchor and its threshold neighbours), the luma choice first so that a tie keeps its own. When a
    // step neighbour won, they are the chroma thresholds that did best at the anchor's steps: the
    // thresholds of every neighbour are the anchor's or the same multiples of them.
    void takeChromaThresholds(std::size_t anchor, std::size_t chosen, std::size_t neighboursFrom) {
        std::vector<std::size_t> sameSteps{chosen};
        for (std::size_t i = 0; i < result.tried.size(); ++i) {
            if (i != chosen && (i == anchor || i >= neighboursFrom) &&
                sameStepsAs(result.tried[i].candidate.settings, result.tried[anchor].candidate.settings)) {
                sameSteps.push_back(i);
            }
        }
        const std::size_t bestChroma = lowestAmong(result.tried, sameSteps, chromaRisk);
        if (bestChroma == none || bestChroma == chosen) {
            return;
        }
        const SettingsCandidate& chroma = result.tried[bestChroma].candidate;
        for (int p = 1; p < 3; ++p) {
            result.chosen.settings.edge[p] = chroma.settings.edge[p];
            result.chosen.settings.motion[p] = chroma.settings.motion[p];
        }
        result.chosen.name = result.tried[chosen].candidate.name + " chroma as " + chroma.name;
    }

    static SettingsCandidate cameraAnchor(const std::vector<SettingsCandidate>& anchors) {
        for (const SettingsCandidate& a : anchors) {
            if (a.name == "camera") {
                return a;
            }
        }
        return anchors.front();
    }

    int planes;
    CandidateRule rule;
    const BatchScorer& score;
    const SearchProgress& progress;
    int most;
    double variance[3];
    SearchResult result;
};

}  // namespace

int mostCandidatesScored(CandidateRule /*rule*/, int /*planeCount*/) {
    const int anchors = 4;  // for both rules (the normal rule's identity is not scored)
    const int neighbours = 4;
    return anchors + neighbours;
}

SearchResult searchSettings(const double sigma[3], int planeCount, CandidateRule rule,
                            const BatchScorer& score, const SearchProgress& progress) {
    return Search(sigma, planeCount, rule, score, progress).run(sigma);
}

SearchResult searchSettings(const double sigma[3], int planeCount, CandidateRule rule,
                            const CandidateScorer& score, const SearchProgress& progress) {
    const BatchScorer batch = [&](const std::vector<NoiseSettings>& candidates,
                                  const std::function<void()>& oneScored) {
        std::vector<PlaneRisks> risks;
        for (const NoiseSettings& c : candidates) {
            risks.push_back(score(c));
            oneScored();
        }
        return risks;
    };
    return searchSettings(sigma, planeCount, rule, batch, progress);
}

}  // namespace Filtering::Quillix
