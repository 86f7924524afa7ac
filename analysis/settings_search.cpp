#include "analysis/settings_search.h"

#include <cmath>
#include <cstddef>
#include <limits>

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
    Search(const double sigma[3], int planeCount, CandidateRule rule, const CandidateScorer& score,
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

    void add(const SettingsCandidate& candidate) {
        PlaneRisks risks{};
        if (candidate.settings.iterations <= 0) {
            // The identity's divergence is exactly 1: its risk is sigma^2.
            for (int p = 0; p < 3; ++p) {
                risks.plane[p] = p < planes ? variance[p] : std::numeric_limits<double>::quiet_NaN();
            }
        } else {
            risks = score(candidate.settings);
            ++result.scored;
            if (progress) {
                progress(result.scored, most);
            }
        }
        result.tried.push_back({candidate, risks});
    }

    SearchResult run(const double sigma[3]) {
        const std::vector<SettingsCandidate> anchors = anchorCandidates(sigma, planes, rule);
        for (const SettingsCandidate& a : anchors) {
            add(a);
        }
        std::size_t chosen = lowest(result.tried, 0, result.tried.size(), lumaRisk);
        if (chosen == none) {
            result.chosen = cameraAnchor(anchors);
            return std::move(result);
        }
        const std::size_t neighboursFrom = result.tried.size();
        for (const SettingsCandidate& n : neighbourCandidates(result.tried[chosen].candidate, planes, rule)) {
            add(n);
        }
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
        for (const SettingsCandidate& c : chroma) {
            add(c);
        }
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
    const CandidateScorer& score;
    const SearchProgress& progress;
    int most;
    double variance[3];
    SearchResult result;
};

}  // namespace

int mostCandidatesScored(CandidateRule rule, int planeCount) {
    const int anchors = 4;  // for both rules (the normal rule's identity is not scored)
    const int neighbours = 4;
    const int chroma = planeCount >= 3 ? (rule == CandidateRule::Normal ? 3 : 4) : 0;
    return anchors + neighbours + chroma;
}

SearchResult searchSettings(const double sigma[3], int planeCount, CandidateRule rule,
                            const CandidateScorer& score, const SearchProgress& progress) {
    return Search(sigma, planeCount, rule, score, progress).run(sigma);
}

}  // namespace Filtering::Quillix
