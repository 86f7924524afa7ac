#pragma once

#include <cstdint>

namespace Filtering::Quillix {

// The denoiser arguments chosen for a noise level: the thresholds of each plane (Y, U, V) in 8-bit
// levels and the shared steps, passes and guide weight. The conduction formulas stay the default ones.
struct NoiseSettings {
    double edge[3] = {1.0, 1.0, 1.0};
    double motion[3] = {1.0, 1.0, 1.0};
    double spatialStep = 0.8;
    double temporalStep = 0.8;
    int32_t iterations = 5;
    int32_t center = 4;
};

// The rule behind the tool's --auto and --noise: every denoiser argument from the standard deviation of
// the noise of each plane (8-bit levels; planes past planeCount are ignored and copy luma's choice).
// Thresholds are rounded to 0.01 so that the printed command line reproduces the run exactly.
// lumaDetail is the luma's NoiseEstimator::detail(): flat, drawn pictures (little detail) take much
// stronger spatial smoothing than camera footage at the same noise; a negative value means unknown and
// chooses as for camera footage. Measured on real footage with added Gaussian noise (see
// bench/tune_auto.py and the README).
NoiseSettings settingsForNoise(const double sigma[3], int planeCount, double lumaDetail = -1.0);

// A threshold as the rules give it: a non-finite value read as 0, held within 0.05 to 1000 (below,
// nothing measurable is smoothed and the tables stay finite on clean input) and rounded to 0.01.
double roundedThreshold(double value);

}  // namespace Filtering::Quillix
