#include "analysis/average_settings.h"

#include <algorithm>
#include <cmath>

namespace Filtering::Quillix {

NoiseSettings settingsForNoiseBeforeAverage(const double sigma[3], int planeCount, double lumaDetail) {
    NoiseSettings s;
    const double luma = std::isfinite(sigma[0]) && sigma[0] > 0.0 ? sigma[0] : 0.0;
    // Measured on real footage with added noise of sigma 5 to 13 (bench/quality.sh): camera footage
    // (detail 4 to 5) takes fixed factors. A flat, drawn picture (detail 1.5 and less) takes a longer
    // spatial step, a shorter temporal one, a lower motion threshold (which also tightens the average's
    // matches) and one pass more. Fine detail such as foliage (detail 10 and more) keeps more of its
    // texture with a lower edge threshold and a much lighter guide. In between, the settings are blended.
    // The fine settings come in late, from detail 8.5: noise that varies across the frame raises the
    // detail reading (to about 8 on camera footage), and the fine settings lose there.
    const bool known = std::isfinite(lumaDetail) && lumaDetail >= 0.0;
    const double flatness = known ? std::clamp((4.0 - lumaDetail) / 2.5, 0.0, 1.0) : 0.0;
    const double fineness = known ? std::clamp((lumaDetail - 8.5) / 1.5, 0.0, 1.0) : 0.0;
    s.spatialStep = std::round((0.3 + flatness * 0.42 + fineness * 0.13) * 100.0) / 100.0;
    s.temporalStep = std::round((0.35 - flatness * 0.13 + fineness * 0.1) * 100.0) / 100.0;
    s.iterations = static_cast<int>(std::lround(4.0 + flatness));
    s.center = static_cast<int>(std::lround(3.0 - flatness + fineness * 25.0));
    const double lumaEdge = (0.59 - flatness * 0.02 - fineness * 0.05) * luma;
    const double lumaMotion = (2.5 - flatness * 0.9 + fineness * 0.1) * luma;
    s.edge[0] = roundedThreshold(lumaEdge);
    s.motion[0] = roundedThreshold(lumaMotion);
    for (int plane = 1; plane < 3; ++plane) {
        s.edge[plane] = plane < planeCount ? roundedThreshold(1.6 * lumaEdge) : s.edge[0];
        s.motion[plane] = plane < planeCount ? roundedThreshold(2.5 * lumaMotion) : s.motion[0];
    }
    return s;
}

}  // namespace Filtering::Quillix
