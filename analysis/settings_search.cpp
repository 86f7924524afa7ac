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

// The index of the lowest finite risk among tried[first] to tried[last - 1], or none.
template <typename Risk>
std::size_t lowest(const std::vector<ScoredCandidate>& tried, std::size_t first, std::size_t last,
                   Risk risk) {
    std::size_t best = none;
    for (std::size_t i = first; i < last; ++i) {
        const double r = risk(tried[i].risks);
        if (std::isfinite(r) && (best == none || r < risk(tried[best].risks))) {
            best = i;
        }
    }
    return best;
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
        const std::size_t neighboursFrom = result.tried.size();
        add(neighbourCandidates(result.tried[chosen].candidate, planes, rule));
        const std::size_t bestNeighbour = lowest(result.tried, neighboursFrom, result.tried.size(), lumaRisk);
        if (bestNeighbour != none &&
            lumaRisk(result.tried[bestNeighbour].risks) < lumaRisk(result.tried[chosen].risks)) {
            chosen = bestNeighbour;
        }
        const SettingsCandidate luma = result.tried[chosen].candidate;
        result.chosen = luma;
        const std::vector<SettingsCandidate> chroma = chromaCandidates(luma, planes, rule);
        if (chroma.empty()) {
            return std::move(result);
        }
        const std::size_t chromaFrom = result.tried.size();
        add(chroma);
        const std::size_t bestChroma = lowest(result.tried, chromaFrom, result.tried.size(), chromaRisk);
        const double ownChroma = chromaRisk(result.tried[chosen].risks);
        if (bestChroma != none &&
            (!std::isfinite(ownChroma) || chromaRisk(result.tried[bestChroma].risks) < ownChroma)) {
            result.chosen = result.tried[bestChroma].candidate;
        }
        return std::move(result);
    }

private:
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

int mostCandidatesScored(CandidateRule rule, int planeCount) {
    const int anchors = rule == CandidateRule::Normal ? 4 : 3;  // the identity is not scored
    const int neighbours = 4;
    const int chroma = planeCount >= 3 ? (rule == CandidateRule::Normal ? 3 : 4) : 0;
    return anchors + neighbours + chroma;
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
