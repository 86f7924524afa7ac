#pragma once

// The fixed-point formats the denoiser computes in, named once for the portable and the vector code.

#include <cstdint>

namespace Filtering::Quillix::Filters::Spatial {

// Working samples are 8-bit levels times 2^workingShift: 7 fractional bits in an int16.
inline constexpr int32_t workingShift = 7;
inline constexpr int32_t workingOne = 1 << workingShift;

// Spatial conductions are Q15: 1 << conductionShift conducts fully. A neighbour's flow is
// (difference x conduction + conductionRounding) >> conductionShift.
inline constexpr int32_t conductionShift = 15;
inline constexpr int32_t conductionOne = 1 << conductionShift;
inline constexpr int32_t conductionRounding = 1 << (conductionShift - 1);

// The steps are the user's sstep and tstep times 256. The spatial term is
// (stencil x step + spatialRounding) >> spatialStepShift, the temporal one
// ((flux next + flux previous) x step + temporalRounding) >> temporalStepShift.
inline constexpr int32_t stepScale = 256;
inline constexpr int32_t spatialStepShift = 10;
inline constexpr int32_t spatialRounding = 1 << (spatialStepShift - 1);
inline constexpr int32_t temporalStepShift = 9;
inline constexpr int32_t temporalRounding = 1 << (temporalStepShift - 1);

// Motion is searched and recorded per blockSize x blockSize luma block.
inline constexpr int32_t blockSizeShift = 4;
inline constexpr int32_t blockSize = 1 << blockSizeShift;

// Conduction and flux tables hold one entry per int16 difference, -32768..32767.
inline constexpr int32_t tableIndexMin = -32768;
inline constexpr int32_t tableIndexMax = 32767;

}  // namespace Filtering::Quillix::Filters::Spatial
