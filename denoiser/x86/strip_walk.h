#pragma once

// Scalar glue shared by the instruction-set files: where a block's samples read the neighbouring frames,
// the guide rows of a strip, and the cases left to the portable kernels. Everything here has internal
// linkage, so each instruction-set file compiles its own copy with its own flags and no copy can be linked
// into a caller without those instructions. Include it only from denoiser/x86/*_<isa>.cpp.

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "denoiser/diffusion.h"
#include "framework/frame.h"

namespace Filtering::Quillix::Filters::Spatial::X86 {
namespace {

inline int32_t minimum(int32_t a, int32_t b) {
    return a < b ? a : b;
}
inline int32_t maximum(int32_t a, int32_t b) {
    return a > b ? a : b;
}
inline int64_t clamped(int64_t value, int64_t lo, int64_t hi) {
    return value < lo ? lo : (value > hi ? hi : value);
}

template <typename T>
T* rowOf(T* data, int32_t pitch, int32_t y) {
    return data + static_cast<std::ptrdiff_t>(y) * pitch;
}

// Where the samples of one block record read a temporal neighbour in one row.
struct TemporalSource {
    const WorkSample* row = nullptr;  // displaced row, clamped into the plane
    int64_t columnShift = 0;
    int32_t lastColumn = 0;
    int32_t offset = 0;
    int32_t pitch = 0;  // of the other plane, for reaching the rows below
};

inline TemporalSource temporalSource(const WorkPlane& other, const BlockMotion* record,
                                     const DiffusionArguments& a, int32_t y) {
    TemporalSource source;
    int32_t rowShift = 0;
    if (record != nullptr) {
        rowShift = record->dy >> a.verticalShift;
        source.columnShift = record->dx >> a.horizontalShift;
        source.offset = record->offset[a.plane];
    }
    const int64_t row = clamped(static_cast<int64_t>(y) + rowShift, 0, other.height - 1);
    source.row = rowOf(other.data, other.pitch, static_cast<int32_t>(row));
    source.lastColumn = other.width - 1;
    source.pitch = other.pitch;
    return source;
}

// The displaced rows of the other frames are read at block-dependent positions, which the hardware's
// prefetchers follow late; ask for the samples a few chunks ahead (within the row).
constexpr int64_t prefetchDistance = 192;

inline void prefetchAhead(const TemporalSource& source, int32_t x) {
    const int64_t column =
        clamped(static_cast<int64_t>(x) + source.columnShift + prefetchDistance, 0, source.lastColumn);
    _mm_prefetch(reinterpret_cast<const char*>(source.row + column), _MM_HINT_T0);
}

// The rows' geometry of the block grid, and the two sources of the current block.
struct TemporalSources {
    const DiffusionArguments* a = nullptr;
    int32_t blockShift = 0;
    int32_t blockColumns = 0;
    bool grid = false;
    std::ptrdiff_t recordRow = 0;
    int32_t y = 0;
    int32_t blockColumn = -1;
    TemporalSource next;
    TemporalSource previous;

    // The sources of the eight samples from x (a multiple of 8, so they share one block).
    void moveTo(int32_t x) {
        const int32_t column = grid ? minimum(x >> blockShift, blockColumns - 1) : 0;
        if (column != blockColumn) {
            blockColumn = column;
            next = temporalSource(a->next, grid ? a->foreRecords + recordRow + column : nullptr, *a, y);
            previous =
                temporalSource(a->previous, grid ? a->backRecords + recordRow + column : nullptr, *a, y);
        }
    }
};

// A guide row kernel: out[i] = guide of column i of the row between above and below, for count columns.
using GuideSpanFunction = void (*)(WorkSample* out, const WorkSample* above, const WorkSample* centre,
                                   const WorkSample* below, int32_t centerWeight, int32_t count);

// The guide of row y (clamped into the plane, as the replicated border has it) for the strip's columns
// stripBegin - 1 .. stripEnd, into slots (slot s holds column stripBegin - 1 + s).
template <GuideSpanFunction guideSpan>
void smoothStripRow(const DiffusionArguments& a, int32_t centerWeight, int32_t y, int32_t stripBegin,
                    int32_t stripEnd, WorkSample* slots) {
    const int32_t width = a.current.width;
    const int32_t row = static_cast<int32_t>(clamped(y, 0, a.current.height - 1));
    const int32_t computedBegin = maximum(stripBegin - 1, 0);
    const int32_t computedEnd = minimum(stripEnd + 1, width);
    guideSpan(slots + (computedBegin - stripBegin + 1),
              rowOf(a.current.data, a.current.pitch, row - 1) + computedBegin,
              rowOf(a.current.data, a.current.pitch, row) + computedBegin,
              rowOf(a.current.data, a.current.pitch, row + 1) + computedBegin, centerWeight,
              computedEnd - computedBegin);
    if (stripBegin == 0) {
        slots[0] = slots[1];
    }
    if (stripEnd == width) {
        slots[width - stripBegin + 1] = slots[width - stripBegin];
    }
}

// Cuts the rows to the plane; runs the portable kernels and answers true when nothing is left or the
// plane's subsampling is not one the vector walks handle (shifts other than 0 and 1).
inline bool leftToPortableKernels(const DiffusionArguments& a, int32_t centerWeight, int32_t& rowBegin,
                                  int32_t& rowEnd, bool fused) {
    rowBegin = maximum(rowBegin, 0);
    rowEnd = minimum(rowEnd, a.destination.height);
    const bool shiftsSupported =
        (a.horizontalShift == 0 || a.horizontalShift == 1) && (a.verticalShift == 0 || a.verticalShift == 1);
    if (rowBegin < rowEnd && shiftsSupported) {
        return false;
    }
    if (fused) {
        smoothAndDiffuseRows(a, centerWeight, rowBegin, rowEnd);
    } else {
        diffuseRows(a, rowBegin, rowEnd);
    }
    return true;
}

}  // namespace
}  // namespace Filtering::Quillix::Filters::Spatial::X86
