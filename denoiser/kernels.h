#pragma once

#include <cstdint>

#include "denoiser/cpu.h"
#include "denoiser/diffusion.h"
#include "denoiser/motion.h"
#include "framework/frame.h"

namespace Filtering::Quillix::Filters::Spatial {

using EstimateMotionFunction = void (*)(BlockMotion* field, int32_t blockColumns, int32_t blockRows,
                                        const uint8_t* current, int32_t currentPitch,
                                        const uint8_t* reference, int32_t referencePitch);
using ImportPlaneFunction = void (*)(const uint8_t* source, int32_t sourcePitch, WorkSample* destination,
                                     int32_t destinationPitch, int32_t width, int32_t height);
using ExportPlaneFunction = void (*)(const WorkSample* source, int32_t sourcePitch, uint8_t* destination,
                                     int32_t destinationPitch, int32_t width, int32_t height);
using ImportHighDepthPlaneFunction = void (*)(const uint16_t* source, int32_t sourcePitch,
                                              WorkSample* destination, int32_t destinationPitch,
                                              int32_t width, int32_t height, int32_t bitDepth);
using ExportHighDepthPlaneFunction = void (*)(const WorkSample* source, int32_t sourcePitch,
                                              uint16_t* destination, int32_t destinationPitch, int32_t width,
                                              int32_t height, int32_t bitDepth);
using NarrowHighDepthPlaneFunction = void (*)(const uint16_t* source, int32_t sourcePitch,
                                              uint8_t* destination, int32_t destinationPitch, int32_t width,
                                              int32_t height, int32_t bitDepth);
using SmoothAndDiffuseRowsFunction = void (*)(const DiffusionArguments& arguments, int32_t centerWeight,
                                              int32_t rowBegin, int32_t rowEnd);

// The hot kernels, each with the signature and the exact results of its portable reference function
// (blockSad, blockDifference, estimateMotion, importPlane, exportPlane, smoothAndDiffuseRows, and for 9- to
// 16-bit video importHighDepthPlane, exportHighDepthPlane and narrowHighDepthPlane): the ones the pipeline
// calls.
struct KernelTable {
    CpuLevel level = CpuLevel::None;  // the highest rung whose kernels the table holds
    BlockCompareFunction blockSad = nullptr;
    BlockCompareFunction blockDifference = nullptr;
    EstimateMotionFunction estimateMotion = nullptr;
    ImportPlaneFunction importPlane = nullptr;
    ExportPlaneFunction exportPlane = nullptr;
    SmoothAndDiffuseRowsFunction smoothAndDiffuseRows = nullptr;
    ImportHighDepthPlaneFunction importHighDepthPlane = nullptr;
    ExportHighDepthPlaneFunction exportHighDepthPlane = nullptr;
    NarrowHighDepthPlaneFunction narrowHighDepthPlane = nullptr;
};

// The kernels of the rungs from the reference up to min(cap, detectedCpuLevel()), each kernel taken from
// the highest of them that has it. Filled once per cap; safe to call from any thread.
const KernelTable& kernelTable(CpuLevel cap = highestCpuLevel);

}  // namespace Filtering::Quillix::Filters::Spatial
