#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "denoiser/temporal_average.h"
#include "framework/frame.h"
#include "framework/parameters.h"

namespace Quillix::Cli {

// Frames averaged on either side of each denoised frame at --quality high.
inline constexpr int32_t qualityAverageRadius = 3;
// The match cost (per 16x16 block of denoised luma) at which a neighbour stops counting, per level of the
// luma motion threshold: a block whose samples differ by more than about 0.28 x motion on average is
// taken for other content.
inline constexpr double qualityThresholdPerMotionLevel = 72.0;

// The averager of --quality high for frames of this colorspace, size and depth (8, or 9 to 16), its
// threshold from the luma motion threshold of the denoiser arguments (values follow the signature, as
// Options::denoiserValues do). The threshold is in 8-bit levels at every depth, as the motion threshold is.
std::unique_ptr<Filtering::Quillix::Filters::Spatial::TemporalAverager> makeQualityAverager(
    Filtering::Colorspace colorspace, int32_t width, int32_t height, int32_t bitDepth,
    const Filtering::Signature& signature, const std::vector<Filtering::Value>& values);

}  // namespace Quillix::Cli
