#include "analysis/settings_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis/average_settings.h"

namespace Filtering::Quillix {
namespace {

// The detail readings that put each rule fully at its flat or fine end; unknown detail is camera footage.
constexpr double flatDetail = 0.0;
constexpr double fineDetail = 10.0;
constexpr double cameraDetail = -1.0;

// Far below a step's 0.01 grid, yet above the error of steps given on the command line, which arrive
// in single precision (0.85 reads 0.8500000238): a sum at the limit compares as it reads.
constexpr double stepTolerance = 1e-6;
constexpr double smallestStep = 0.01;

double roundedStep(double value) {
    return std::round(value * 100.0) / 100.0;
}

double usableSigma(double sigma) {
    return std::isfinite(sigma) && sigma > 0.0 ? sigma : 0.0;
}

// A rule of fixed multiples of the luma sigma (the chroma planes take 1.6 times the luma edge and 2.5
// times the luma motion, as the fitted rules give them) and fixed steps, passes and guide.
struct FixedMultiples {
    double edge;
    double motion;
    double spatialStep;
    double temporalStep;
    int32_t iterations;
    int32_t center;
};

NoiseSettings settingsOf(const FixedMultiples& rule, const double sigma[3], int planeCount) {
    NoiseSettings s;
    const double luma = usableSigma(sigma[0]);
    s.edge[0] = roundedThreshold(rule.edge * luma);
    s.motion[0] = roundedThreshold(rule.motion * luma);
    for (int plane = 1; plane < 3; ++plane) {
        s.edge[plane] = plane < planeCount ? roundedThreshold(1.6 * rule.edge * luma) : s.edge[0];
        s.motion[plane] = plane < planeCount ? roundedThreshold(2.5 * rule.motion * luma) : s.motion[0];
    }
    s.spatialStep = rule.spatialStep;
    s.temporalStep = rule.temporalStep;
    s.iterations = rule.iterations;
    s.center = rule.center;
    return s;
}

// The fixed rule of camera footage that the search starts from beside the fitted anchors: it does
// well wherever the fitted rule's detail reading misleads it.
constexpr FixedMultiples fixedRule{0.587, 2.5, 0.3, 0.35, 4, 3};

// Before the average, footage whose motion the temporal term follows badly (close-ups that move in
// depth, such as feathers, or a ball thrown in a room) is served by smoothing mostly within each
// frame: a long spatial step with the heaviest guide (at the stable limit), a short temporal one, a
// pass more than the flat anchor's, and strict matches for the average (a low motion threshold), which
// then does most of the temporal work.
constexpr FixedMultiples spatialRule{0.8, 1.3, 0.85, 0.1, 6, 1};

std::string factorText(double factor) {
    char text[16];
    std::snprintf(text, sizeof text, "x%g", factor);
    return text;
}

// Which planes a variant scales: all of them, or the chroma only.
enum class Planes { All, Chroma };

void scaleThresholds(double (&thresholds)[3], double factor, int planeCount, Planes planes) {
    const int first = planes == Planes::All ? 0 : 1;
    for (int plane = first; plane < std::max(planeCount, 1) && plane < 3; ++plane) {
        thresholds[plane] = roundedThreshold(thresholds[plane] * factor);
    }
    // Planes the colorspace lacks copy luma, as the rules give them.
    for (int plane = std::max(planeCount, 1); plane < 3; ++plane) {
        thresholds[plane] = thresholds[0];
    }
}

struct Variant {
    enum class What { Edge, Motion, SpatialStep } what;
    double factor;
};

std::vector<Variant> variantsOf(CandidateRule rule) {
    if (rule == CandidateRule::Normal) {
        return {{Variant::What::Edge, 0.7},
                {Variant::What::Edge, 1.4},
                {Variant::What::Motion, 0.5},
                {Variant::What::SpatialStep, 1.5}};
    }
    return {{Variant::What::Edge, 0.7},
            {Variant::What::Edge, 1.4},
            {Variant::What::Motion, 0.6},
            {Variant::What::Motion, 1.6}};
}

SettingsCandidate variantOf(const SettingsCandidate& chosen, const Variant& v, int planeCount,
                            Planes planes) {
    SettingsCandidate c = chosen;
    const std::string prefix = planes == Planes::All ? " " : " chroma ";
    switch (v.what) {
        case Variant::What::Edge:
            scaleThresholds(c.settings.edge, v.factor, planeCount, planes);
            c.name += prefix + "edge " + factorText(v.factor);
            break;
        case Variant::What::Motion:
            scaleThresholds(c.settings.motion, v.factor, planeCount, planes);
            c.name += prefix + "motion " + factorText(v.factor);
            break;
        case Variant::What::SpatialStep:
            c.settings.spatialStep = roundedStep(c.settings.spatialStep * v.factor);
            c.name += " sstep " + factorText(v.factor);
            break;
    }
    c.settings = stabilised(c.settings);
    return c;
}

void addUnlessPresent(std::vector<SettingsCandidate>& set, SettingsCandidate candidate) {
    const bool present = std::any_of(set.begin(), set.end(), [&](const SettingsCandidate& c) {
        return sameSettings(c.settings, candidate.settings);
    });
    if (!present) {
        set.push_back(std::move(candidate));
    }
}

std::vector<SettingsCandidate> variantsAround(const SettingsCandidate& chosen, int planeCount,
                                              CandidateRule rule, Planes planes) {
    std::vector<SettingsCandidate> set;
    if (chosen.settings.iterations <= 0) {
        return set;
    }
    for (const Variant& v : variantsOf(rule)) {
        if (planes == Planes::Chroma && v.what == Variant::What::SpatialStep) {
            continue;  // the steps are shared by every plane
        }
        SettingsCandidate c = variantOf(chosen, v, planeCount, planes);
        if (!sameSettings(c.settings, chosen.settings)) {
            addUnlessPresent(set, std::move(c));
        }
    }
    return set;
}

}  // namespace

bool withinStableSteps(double spatialStep, double temporalStep, int32_t center, int32_t iterations) {
    return iterations <= 0 || center > lightGuideCenter ||
           2.0 * spatialStep + temporalStep <= stableStepLimit + stepTolerance;
}

NoiseSettings stabilised(const NoiseSettings& settings) {
    NoiseSettings s = settings;
    if (withinStableSteps(s.spatialStep, s.temporalStep, s.center, s.iterations)) {
        return s;
    }
    s.temporalStep = std::min(s.temporalStep, stableStepLimit - 2.0 * smallestStep);
    const double room = (stableStepLimit - s.temporalStep) / 2.0;
    s.spatialStep = std::max(std::floor(room * 100.0 + 1e-6) / 100.0, smallestStep);
    return s;
}

std::string stabilityWarning(double spatialStep, double temporalStep, int32_t center, int32_t iterations) {
    if (withinStableSteps(spatialStep, temporalStep, center, iterations)) {
        return {};
    }
    char text[320];
    std::snprintf(
        text, sizeof text,
        "--sstep %g and --tstep %g with --center %d are past the stable limit (2 x sstep + tstep = "
        "%g, above %g with center %d or less): the diffusion can grow a checkerboard, frame after frame",
        spatialStep, temporalStep, static_cast<int>(center), 2.0 * spatialStep + temporalStep,
        stableStepLimit, static_cast<int>(lightGuideCenter));
    return text;
}

bool sameSettings(const NoiseSettings& a, const NoiseSettings& b) {
    if (a.iterations <= 0 || b.iterations <= 0) {
        return a.iterations <= 0 && b.iterations <= 0;
    }
    for (int plane = 0; plane < 3; ++plane) {
        if (a.edge[plane] != b.edge[plane] || a.motion[plane] != b.motion[plane]) {
            return false;
        }
    }
    return a.spatialStep == b.spatialStep && a.temporalStep == b.temporalStep &&
           a.iterations == b.iterations && a.center == b.center;
}

SettingsCandidate identityCandidate() {
    SettingsCandidate c;
    c.settings.iterations = 0;
    c.name = "identity";
    return c;
}

std::vector<SettingsCandidate> anchorCandidates(const double sigma[3], int planeCount, CandidateRule rule) {
    std::vector<SettingsCandidate> set;
    const auto anchor = [&](double detail) {
        return rule == CandidateRule::Normal ? settingsForNoise(sigma, planeCount, detail)
                                             : settingsForNoiseBeforeAverage(sigma, planeCount, detail);
    };
    if (rule == CandidateRule::Normal) {
        set.push_back(identityCandidate());
    }
    addUnlessPresent(set, {stabilised(anchor(flatDetail)), "flat"});
    addUnlessPresent(set, {stabilised(anchor(cameraDetail)), "camera"});
    addUnlessPresent(set, {stabilised(anchor(fineDetail)), "fine"});
    if (rule == CandidateRule::Normal) {
        addUnlessPresent(set, {stabilised(settingsOf(fixedRule, sigma, planeCount)), "fixed"});
    } else {
        addUnlessPresent(set, {stabilised(settingsOf(spatialRule, sigma, planeCount)), "spatial"});
    }
    return set;
}

std::vector<SettingsCandidate> neighbourCandidates(const SettingsCandidate& chosen, int planeCount,
                                                   CandidateRule rule) {
    return variantsAround(chosen, planeCount, rule, Planes::All);
}

std::vector<SettingsCandidate> chromaCandidates(const SettingsCandidate& chosen, int planeCount,
                                                CandidateRule rule) {
    if (planeCount < 3) {
        return {};
    }
    return variantsAround(chosen, planeCount, rule, Planes::Chroma);
}

std::vector<SettingsCandidate> fullCandidateSet(const double sigma[3], int planeCount, CandidateRule rule) {
    std::vector<SettingsCandidate> set;
    const std::vector<SettingsCandidate> anchors = anchorCandidates(sigma, planeCount, rule);
    for (const SettingsCandidate& a : anchors) {
        addUnlessPresent(set, a);
    }
    for (const SettingsCandidate& a : anchors) {
        for (SettingsCandidate& n : neighbourCandidates(a, planeCount, rule)) {
            addUnlessPresent(set, std::move(n));
        }
    }
    return set;
}

}  // namespace Filtering::Quillix
