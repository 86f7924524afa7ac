#pragma once

#include <cstdint>

#include "denoiser/motion.h"
#include "framework/frame.h"

namespace Filtering::Quillix::Filters::Spatial {

// Everything one diffusion iteration of one plane reads and writes. All planes are interior views of
// working planes; current and guide need filled borders.
struct DiffusionArguments {
    WorkPlane destination;
    WorkPlane current;
    WorkPlane previous;
    WorkPlane next;
    WorkPlane guide;
    const int32_t* edgeTable = nullptr;    // entry 0 of 65536 Q15 conductions, indexed -32768..32767
    const int32_t* motionTable = nullptr;  // entry 0 of 65536 fluxes, indexed the same way
    int32_t spatialStep = 0;               // sstep x 256
    int32_t temporalStep = 0;              // tstep x 256
    const BlockMotion* backRecords = nullptr;  // towards the previous frame
    const BlockMotion* foreRecords = nullptr;  // towards the next frame
    int32_t horizontalShift = 0;               // log2 of the plane's width divisor
    int32_t verticalShift = 0;                 // log2 of the plane's height divisor
    int32_t plane = 0;
};

// guide(y, x) = (S + (a + 8) / 2) / (a + 8), S the 3x3 sum with the centre counted a times.
void smoothGuide(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight);
// The same for destination rows [rowBegin, rowEnd) only, so that bands can run in parallel.
void smoothGuideRows(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight,
                     int32_t rowBegin, int32_t rowEnd);

// One explicit diffusion step of a plane into a separate destination.
void diffusePlane(const WorkPlane& destination, const WorkPlane& current, const WorkPlane& previous,
                  const WorkPlane& next, const WorkPlane& guide, const int32_t* edgeTable,
                  const int32_t* motionTable, int32_t spatialStep, int32_t temporalStep,
                  const BlockMotion* backRecords, const BlockMotion* foreRecords, int32_t horizontalShift,
                  int32_t verticalShift, int32_t plane);
// The same for destination rows [rowBegin, rowEnd) only.
void diffuseRows(const DiffusionArguments& arguments, int32_t rowBegin, int32_t rowEnd);

}  // namespace Filtering::Quillix::Filters::Spatial
