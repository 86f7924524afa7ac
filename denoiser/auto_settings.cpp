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
    const double luma = usableSigma(sigma[0]);
    // Stronger noise wants a relatively higher spatial threshold and more spatial, less temporal weight
    // per pass; the motion threshold stays well above the spatial one (motion-compensated neighbours
    // carry the same picture, so their differences are mostly noise).
    const double edgeFactor = std::clamp(0.62 + 0.02 * luma, 0.62, 1.0);
    s.spatialStep = std::round(std::clamp(0.1 + 0.03 * luma, 0.2, 0.6) * 100.0) / 100.0;
    s.temporalStep = std::round(std::clamp(0.85 - s.spatialStep, 0.25, 0.6) * 100.0) / 100.0;
    s.iterations = 4;
    s.center = 6;
    const double lumaEdge = edgeFactor * luma;
    const double lumaMotion = 3.0 * luma;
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
