#include "denoiser/average_settings.h"

#include <algorithm>
#include <cmath>

namespace Filtering::Quillix {
namespace {

// The same bounds and rounding as the rule for the diffusion alone.
double threshold(double value) {
    const double finite = std::isfinite(value) ? value : 0.0;
    return std::round(std::clamp(finite, 0.05, 1000.0) * 100.0) / 100.0;
}

}  // namespace

NoiseSettings settingsForNoiseBeforeAverage(const double sigma[3], int planeCount) {
    NoiseSettings s;
    const double luma = std::isfinite(sigma[0]) && sigma[0] > 0.0 ? sigma[0] : 0.0;
    // Measured on real footage with added noise of sigma 5 to 13 (bench/quality.sh): fixed factors did
    // as well as the noise-dependent ones of the diffusion alone, within 0.3 dB either way per clip.
    s.spatialStep = 0.3;
    s.temporalStep = 0.35;
    s.iterations = 4;
    s.center = 3;
    const double lumaEdge = 0.59 * luma;
    const double lumaMotion = 2.5 * luma;
    s.edge[0] = threshold(lumaEdge);
    s.motion[0] = threshold(lumaMotion);
    for (int plane = 1; plane < 3; ++plane) {
        s.edge[plane] = plane < planeCount ? threshold(1.6 * lumaEdge) : s.edge[0];
        s.motion[plane] = plane < planeCount ? threshold(2.5 * lumaMotion) : s.motion[0];
    }
    return s;
}

}  // namespace Filtering::Quillix
