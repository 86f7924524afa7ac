#pragma once

// Kernels of the x86 instruction-set files. Each has the signature and the exact results of its portable
// reference. Only declarations here: the files built with instruction-set flags must not emit any inline
// function that a caller without those instructions could be linked to.

#include <cstdint>

#include "denoiser/diffusion.h"
#include "framework/frame.h"

namespace Filtering::Quillix::Filters::Spatial::X86 {

int32_t blockSadSse41(const uint8_t* first, int32_t firstPitch, const uint8_t* second, int32_t secondPitch);
int32_t blockDifferenceSse41(const uint8_t* first, int32_t firstPitch, const uint8_t* second,
                             int32_t secondPitch);
void importPlaneSse41(const uint8_t* source, int32_t sourcePitch, WorkSample* destination,
                      int32_t destinationPitch, int32_t width, int32_t height);
void exportPlaneSse41(const WorkSample* source, int32_t sourcePitch, uint8_t* destination,
                      int32_t destinationPitch, int32_t width, int32_t height);
void smoothAndDiffuseRowsSse41(const DiffusionArguments& arguments, int32_t centerWeight, int32_t rowBegin,
                               int32_t rowEnd);
void importHighDepthPlaneSse41(const uint16_t* source, int32_t sourcePitch, WorkSample* destination,
                               int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth);
void exportHighDepthPlaneSse41(const WorkSample* source, int32_t sourcePitch, uint16_t* destination,
                               int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth);
void narrowHighDepthPlaneSse41(const uint16_t* source, int32_t sourcePitch, uint8_t* destination,
                               int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth);

int32_t blockSadAvx2(const uint8_t* first, int32_t firstPitch, const uint8_t* second, int32_t secondPitch);
int32_t blockDifferenceAvx2(const uint8_t* first, int32_t firstPitch, const uint8_t* second,
                            int32_t secondPitch);
void importPlaneAvx2(const uint8_t* source, int32_t sourcePitch, WorkSample* destination,
                     int32_t destinationPitch, int32_t width, int32_t height);
void exportPlaneAvx2(const WorkSample* source, int32_t sourcePitch, uint8_t* destination,
                     int32_t destinationPitch, int32_t width, int32_t height);
void smoothAndDiffuseRowsAvx2(const DiffusionArguments& arguments, int32_t centerWeight, int32_t rowBegin,
                              int32_t rowEnd);
void importHighDepthPlaneAvx2(const uint16_t* source, int32_t sourcePitch, WorkSample* destination,
                              int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth);
void exportHighDepthPlaneAvx2(const WorkSample* source, int32_t sourcePitch, uint16_t* destination,
                              int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth);
void narrowHighDepthPlaneAvx2(const uint16_t* source, int32_t sourcePitch, uint8_t* destination,
                              int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth);

// The other kernels of the AVX-512 rung are the AVX2 ones (the sample conversions are bound by memory).
void smoothAndDiffuseRowsAvx512(const DiffusionArguments& arguments, int32_t centerWeight, int32_t rowBegin,
                                int32_t rowEnd);

}  // namespace Filtering::Quillix::Filters::Spatial::X86
