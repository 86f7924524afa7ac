#pragma once

#include <string>
#include <vector>

#include "analysis/auto_settings.h"

namespace Filtering::Quillix {

// The settings a search tries on the probe frames and scores by the risk estimate (risk_estimate.h).
// No single rule serves all footage, so the candidates span both ends of both rules: the anchors first,
// then the neighbours of the best of them. Thresholds come rounded to 0.01 as roundedThreshold gives
// them, so that the printed command line reproduces the run exactly.

// Which diffusion the settings are for: alone (--quality normal), or before the temporal average
// (--quality high), each with its own rule and anchors.
enum class CandidateRule { Normal, BeforeAverage };

struct SettingsCandidate {
    NoiseSettings settings;
    // How the candidate was made ("camera", "flat edge x0.7", ...), for progress lines and the bench.
    std::string name;
};

// The explicit diffusion grows a checkerboard frame after frame when its steps are long and the guide
// light: no candidate has 2 sstep + tstep above stableStepLimit with center at most lightGuideCenter.
inline constexpr double stableStepLimit = 1.8;
inline constexpr int32_t lightGuideCenter = 3;

// True when the steps stay within the limit (always with a heavier guide, or without passes).
bool withinStableSteps(double spatialStep, double temporalStep, int32_t center, int32_t iterations = 1);
// The settings brought within the limit by shortening the spatial step (rounded down to 0.01), the
// temporal step kept; the temporal step too only when it alone is past it. Unchanged when within.
NoiseSettings stabilised(const NoiseSettings& settings);
// One line of warning for steps given by hand past the limit, without a program name; empty when they
// are within it.
std::string stabilityWarning(double spatialStep, double temporalStep, int32_t center, int32_t iterations);

// No smoothing at all (no passes): the reference a clean clip should choose.
SettingsCandidate identityCandidate();

// The first stage, from the noise of each plane (8-bit levels; planes past planeCount copy luma):
// Normal: identity; the normal rule's flat, camera and fine anchors; and a fixed rule (edge 0.587 s,
// motion 2.5 s, chroma 1.6x and 2.5x, sstep 0.3, tstep 0.35, 4 passes, center 3). BeforeAverage: the rule
// before the average at its flat, camera and fine ends, and a spatial rule for footage whose motion the
// temporal term follows badly (edge 0.8 s, motion 1.3 s, chroma 1.6x and 2.5x, sstep 0.85, tstep 0.1,
// 6 passes, center 1: at the stable limit). All within the stable steps (stabilised).
std::vector<SettingsCandidate> anchorCandidates(const double sigma[3], int planeCount, CandidateRule rule);

// The second stage, around a chosen candidate (not the identity, which has none): every plane's edge
// threshold x0.7 and x1.4, and Normal: motion x0.5 and sstep x1.5; BeforeAverage: motion x0.6 and x1.6.
// Stabilised; a neighbour equal to the chosen candidate (a step already at the limit) is left out.
std::vector<SettingsCandidate> neighbourCandidates(const SettingsCandidate& chosen, int planeCount,
                                                   CandidateRule rule);

// Chroma scored on its own planes: variants of the chosen settings that change only the chroma
// thresholds (edge x0.7 and x1.4, motion as for neighbourCandidates), so the luma output, which does
// not read them, stays that of the chosen candidate. Empty for one plane or for the identity.
std::vector<SettingsCandidate> chromaCandidates(const SettingsCandidate& chosen, int planeCount,
                                                CandidateRule rule);

// Every anchor and every anchor's neighbours, duplicates left out: the set that both stages choose
// from, for measuring how close the two stages come to its best.
std::vector<SettingsCandidate> fullCandidateSet(const double sigma[3], int planeCount, CandidateRule rule);

// The same settings (thresholds, steps, passes and guide all equal).
bool sameSettings(const NoiseSettings& a, const NoiseSettings& b);

}  // namespace Filtering::Quillix
