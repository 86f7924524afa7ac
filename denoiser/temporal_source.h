#pragma once

// Where the samples that share one block record read a neighbouring frame. The portable diffusion and
// every instruction-set file use it; it has internal linkage, so the files built with instruction-set
// flags compile their own copies and none of them can be linked into a caller without those instructions.

#include <cstddef>
#include <cstdint>

#include "denoiser/diffusion.h"
#include "framework/frame.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

struct TemporalSource {
    const WorkSample* row = nullptr;  // the displaced row, already clamped into the plane
    int32_t columnShift = 0;
    int32_t lastColumn = 0;
    int32_t offset = 0;  // brightness correction of this plane
    int32_t pitch = 0;   // of the other plane, for reaching the rows below
};

// record == nullptr stands for an empty block grid: no displacement, no offset.
inline TemporalSource temporalSource(const WorkPlane& other, const BlockMotion* record,
                                     const DiffusionArguments& a, int32_t y) {
    TemporalSource source;
    int32_t rowShift = 0;
    if (record != nullptr) {
        rowShift = record->dy >> a.verticalShift;  // arithmetic: -3 becomes -2 in a halved plane
        source.columnShift = record->dx >> a.horizontalShift;
        source.offset = record->offset[a.plane];
    }
    int64_t row = static_cast<int64_t>(y) + rowShift;
    row = row < 0 ? 0 : (row > other.height - 1 ? other.height - 1 : row);
    source.row = other.data + static_cast<std::ptrdiff_t>(row) * other.pitch;
    source.lastColumn = other.width - 1;
    source.pitch = other.pitch;
    return source;
}

}  // namespace
}  // namespace Filtering::Quillix::Filters::Spatial
