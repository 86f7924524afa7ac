#include "denoiser/auto_settings.h"

#include <algorithm>
#include <cmath>

namespace Filtering::Quillix {
namespace {

// Thresholds below this smooth nothing measurable; it keeps the tables finite on clean input.
constexpr double smallestThreshold = 0.05;
// Beyond this a threshold treats every difference as noise; estimates never get near it.
constexpr double largestThreshold = 1000.0;

double threshold(double value) {
    const double finite = std::isfinite(value) ? value : 0.0;
    const double clamped = std::clamp(finite, smallestThreshold, largestThreshold);
    return std::round(clamped * 100.0) / 100.0;
}

double usableSigma(double sigma) {
    return std::isfinite(sigma) && sigma > 0.0 ? sigma : 0.0;
}

}  // namespace

NoiseSettings settingsForNoise(const double sigma[3], int planeCount) {
    NoiseSettings s;
    s.spatialStep = 0.3;
    s.temporalStep = 0.35;
    s.iterations = 4;
    s.center = 3;
    const double luma = usableSigma(sigma[0]);
    const double lumaEdge = 0.59 * luma;
    const double lumaMotion = 2.5 * luma;
    s.edge[0] = threshold(lumaEdge);
    s.motion[0] = threshold(lumaMotion);
    for (int plane = 1; plane < 3; ++plane) {
        if (plane < planeCount) {
            s.edge[plane] = threshold(1.6 * lumaEdge);
            s.motion[plane] = threshold(2.5 * lumaMotion);
        } else {
            s.edge[plane] = s.edge[0];
            s.motion[plane] = s.motion[0];
        }
    }
    return s;
}

}  // namespace Filtering::Quillix
