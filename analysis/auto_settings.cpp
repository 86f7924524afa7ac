#include "analysis/auto_settings.h"

#include <algorithm>
#include <cmath>

namespace Filtering::Quillix {
namespace {

// Thresholds below this smooth nothing measurable; it keeps the tables finite on clean input.
constexpr double smallestThreshold = 0.05;
// Beyond this a threshold treats every difference as noise; estimates never get near it.
constexpr double largestThreshold = 1000.0;

double usableSigma(double sigma) {
    return std::isfinite(sigma) && sigma > 0.0 ? sigma : 0.0;
}

}  // namespace

double roundedThreshold(double value) {
    const double finite = std::isfinite(value) ? value : 0.0;
    const double clamped = std::clamp(finite, smallestThreshold, largestThreshold);
    return std::round(clamped * 100.0) / 100.0;
}

NoiseSettings settingsForNoise(const double sigma[3], int planeCount, double lumaDetail) {
    NoiseSettings s;
    const double luma = usableSigma(sigma[0]);
    // Camera footage of moderate detail: stronger noise wants a relatively higher spatial threshold and
    // more spatial, less temporal weight per pass. The motion threshold stays well above the spatial
    // one: the motion-compensated neighbours carry the same picture, so their differences are mostly
    // noise.
    const double cameraEdge = std::clamp(0.62 + 0.02 * luma, 0.62, 1.0);
    const double cameraMotion = 3.0;
    const double cameraSpatial = std::clamp(0.1 + 0.03 * luma, 0.2, 0.6);
    const double cameraTemporal = std::clamp(0.85 - cameraSpatial, 0.25, 0.6);
    const double cameraCenter = 6.0;
    // Flat, drawn pictures: smooth much harder in space, with a lighter guide.
    const double flatEdge = 0.8;
    const double flatMotion = 0.75;
    const double flatSpatial = 0.7;
    const double flatTemporal = 0.5;
    const double flatCenter = 1.0;
    // Fine detail everywhere: keep it with a low spatial threshold and a heavy guide, and lean on the
    // temporal neighbours, more so as the noise grows.
    const double fineEdge = 0.45;
    const double fineMotion = std::clamp(1.3 + 0.25 * luma, 2.5, 4.5);
    const double fineSpatial = std::clamp(cameraSpatial - 0.08, 0.2, 0.6);
    const double fineTemporal = 0.6;
    const double fineCenter = 16.0;
    // How far the picture is from moderate detail (about 5 levels, or unknown) towards flat (1.5 and
    // less) or fine (10 and more).
    const bool known = std::isfinite(lumaDetail) && lumaDetail >= 0.0;
    const double flatness = known ? std::clamp((4.0 - lumaDetail) / 2.5, 0.0, 1.0) : 0.0;
    const double fineness = known ? std::clamp((lumaDetail - 5.0) / 5.0, 0.0, 1.0) : 0.0;
    const auto blend = [&](double camera, double flat, double fine) {
        return camera + flatness * (flat - camera) + fineness * (fine - camera);
    };
    s.spatialStep = std::round(blend(cameraSpatial, flatSpatial, fineSpatial) * 100.0) / 100.0;
    s.temporalStep = std::round(blend(cameraTemporal, flatTemporal, fineTemporal) * 100.0) / 100.0;
    // Either end takes one pass more.
    s.iterations = std::max(flatness, fineness) >= 0.5 ? 5 : 4;
    s.center = static_cast<int32_t>(std::lround(blend(cameraCenter, flatCenter, fineCenter)));
    const double lumaEdge = blend(cameraEdge, flatEdge, fineEdge) * luma;
    const double lumaMotion = blend(cameraMotion, flatMotion, fineMotion) * luma;
    s.edge[0] = roundedThreshold(lumaEdge);
    s.motion[0] = roundedThreshold(lumaMotion);
    for (int plane = 1; plane < 3; ++plane) {
        if (plane < planeCount) {
            s.edge[plane] = roundedThreshold(1.6 * lumaEdge);
            s.motion[plane] = roundedThreshold(2.5 * lumaMotion);
        } else {
            s.edge[plane] = s.edge[0];
            s.motion[plane] = s.motion[0];
        }
    }
    return s;
}

}  // namespace Filtering::Quillix
