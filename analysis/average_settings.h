#pragma once

#include "analysis/auto_settings.h"

namespace Filtering::Quillix {

// The rule for the diffusion when a motion-compensated temporal average follows it (the tool's
// --quality high): every denoiser argument from the noise of each plane, as settingsForNoise chooses
// them for the diffusion alone. The average removes most of the noise the diffusion leaves, so the
// diffusion smooths less than it would alone: lower thresholds, shorter steps and a lighter guide.
// lumaDetail as for settingsForNoise: flat, drawn pictures take more spatial smoothing; negative means
// unknown and chooses as for camera footage.
NoiseSettings settingsForNoiseBeforeAverage(const double sigma[3], int planeCount, double lumaDetail = -1.0);

}  // namespace Filtering::Quillix
