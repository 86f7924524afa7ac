#pragma once

// The average's inner loops for x86 instruction sets, each in its own file built with its flags.

#include <cstdint>

#include "average/temporal_average.h"

namespace Filtering::Quillix::Filters::Spatial {

#if defined(QUILLIX_X86_KERNELS)
namespace X86 {
void blendSegmentSse41(uint8_t* out, const AverageBlockTerms* terms, int32_t xBegin, int32_t xEnd,
                       int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                       int32_t shift);
void blendSegmentAvx2(uint8_t* out, const AverageBlockTerms* terms, int32_t xBegin, int32_t xEnd,
                      int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                      int32_t shift);
void blendSegment16Avx2(uint16_t* out, const AverageBlockTerms16* terms, int32_t xBegin, int32_t xEnd,
                        int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                        int32_t shift, int32_t maximum);
}  // namespace X86
#endif

}  // namespace Filtering::Quillix::Filters::Spatial
