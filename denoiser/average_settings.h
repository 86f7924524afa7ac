#pragma once

#include "denoiser/auto_settings.h"

namespace Filtering::Quillix {

// The rule for the diffusion when a motion-compensated temporal average follows it (the tool's
// --quality high): every denoiser argument from the noise of each plane, as settingsForNoise chooses
// them for the diffusion alone. The average removes most of the noise the diffusion leaves, so the
// diffusion smooths less than it would alone: lower thresholds, shorter steps and a lighter guide.
NoiseSettings settingsForNoiseBeforeAverage(const double sigma[3], int planeCount);

}  // namespace Filtering::Quillix
