#include "denoiser/diffusion.h"

#include <algorithm>
#include <cstddef>

namespace Filtering::Quillix::Filters::Spatial {
namespace {

constexpr int32_t indexMin = -32768;
constexpr int32_t indexMax = 32767;

// 32-bit two's complement arithmetic that wraps as the hardware's does, free of signed overflow.
int32_t wrappingAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrappingSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t wrappingMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Both tables hold entries -32768..32767 around the pointer.
int32_t tableIndex(int32_t difference) {
    return std::clamp(difference, indexMin, indexMax);
}

WorkSample saturated(int32_t value) {
    return static_cast<WorkSample>(std::clamp(value, indexMin, indexMax));
}

// The rounded Q15 flow from one spatial neighbour, each neighbour rounded on its own.
int32_t neighbourFlow(int32_t neighbour, int32_t centre, int32_t neighbourGuide, int32_t centreGuide,
                      const int32_t* edgeTable) {
    const int32_t conduction = edgeTable[tableIndex(neighbourGuide - centreGuide)];
    return wrappingAdd(wrappingMul(neighbour - centre, conduction), 1 << 14) >> 15;
}

// Where a run of samples sharing one block record reads a temporal neighbour.
struct TemporalSource {
    const WorkSample* row = nullptr;  // the displaced row, already clamped into the plane
    int32_t columnShift = 0;
    int32_t lastColumn = 0;
    int32_t offset = 0;  // brightness correction of this plane
};

// record == nullptr stands for an empty block grid: no displacement, no offset.
TemporalSource temporalSource(const WorkPlane& other, const BlockMotion* record, const DiffusionArguments& a,
                              int32_t y) {
    TemporalSource source;
    int32_t rowShift = 0;
    if (record != nullptr) {
        rowShift = record->dy >> a.verticalShift;  // arithmetic: -3 becomes -2 in a halved plane
        source.columnShift = record->dx >> a.horizontalShift;
        source.offset = record->offset[a.plane];
    }
    const int64_t row = std::clamp<int64_t>(static_cast<int64_t>(y) + rowShift, 0, other.height - 1);
    source.row = other.row(static_cast<int32_t>(row));
    source.lastColumn = other.width - 1;
    return source;
}

// The flux towards a temporal neighbour: motionTable[other + offset - c].
int32_t temporalFlux(const TemporalSource& source, int32_t x, int32_t centre, const int32_t* motionTable) {
    const int64_t column =
        std::clamp<int64_t>(static_cast<int64_t>(x) + source.columnShift, 0, source.lastColumn);
    const int32_t matched = wrappingAdd(source.row[column], source.offset);
    return motionTable[tableIndex(wrappingSub(matched, centre))];
}

// Columns [columnBegin, columnEnd) of row y whose temporal neighbours come from the same records.
void diffuseRun(const DiffusionArguments& a, int32_t y, const TemporalSource& next,
                const TemporalSource& previous, int32_t columnBegin, int32_t columnEnd) {
    WorkSample* destination = a.destination.row(y);
    const WorkSample* above = a.current.row(y - 1);
    const WorkSample* current = a.current.row(y);
    const WorkSample* below = a.current.row(y + 1);
    const WorkSample* guideAbove = a.guide.row(y - 1);
    const WorkSample* guide = a.guide.row(y);
    const WorkSample* guideBelow = a.guide.row(y + 1);
    const int32_t* edge = a.edgeTable;
    for (int32_t x = columnBegin; x < columnEnd; ++x) {
        const int32_t c = current[x];
        const int32_t g = guide[x];
        // Below, above, left, right; each term is within +-2^16, so the sum cannot overflow.
        const int32_t stencil = neighbourFlow(below[x], c, guideBelow[x], g, edge) +
                                neighbourFlow(above[x], c, guideAbove[x], g, edge) +
                                neighbourFlow(current[x - 1], c, guide[x - 1], g, edge) +
                                neighbourFlow(current[x + 1], c, guide[x + 1], g, edge);
        const int32_t spatial = wrappingAdd(wrappingMul(stencil, a.spatialStep), 512) >> 10;

        const int32_t fluxNext = temporalFlux(next, x, c, a.motionTable);
        const int32_t fluxPrevious = temporalFlux(previous, x, c, a.motionTable);
        const int32_t temporal =
            wrappingAdd(wrappingMul(wrappingAdd(fluxNext, fluxPrevious), a.temporalStep), 256) >> 9;

        destination[x] = saturated(wrappingAdd(wrappingAdd(c, spatial), temporal));
    }
}

}  // namespace

bool tableIsEven(const int32_t* entryZero) {
    for (int32_t d = 1; d <= indexMax; ++d) {
        if (entryZero[d] != entryZero[-d]) {
            return false;
        }
    }
    return entryZero[indexMin] == entryZero[indexMax];
}

bool tableIsOdd(const int32_t* entryZero) {
    if (entryZero[0] != 0) {
        return false;
    }
    for (int32_t d = 1; d <= indexMax; ++d) {
        // Compared as unsigned: -INT32_MIN is not an int32.
        if (static_cast<uint32_t>(entryZero[-d]) != 0u - static_cast<uint32_t>(entryZero[d])) {
            return false;
        }
    }
    return true;
}

void smoothGuideRow(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight, int32_t y,
                    int32_t columnBegin, int32_t columnEnd) {
    WorkSample* out = destination.row(y);
    const WorkSample* above = source.row(y - 1);
    const WorkSample* centre = source.row(y);
    const WorkSample* below = source.row(y + 1);
    // 64 bits: a large centre weight overflows the 32-bit sum; where it does not, the results agree.
    const int64_t weight = centerWeight;
    const int64_t divisor = weight + 8;
    const int64_t rounding = divisor / 2;
    for (int32_t x = columnBegin; x < columnEnd; ++x) {
        const int32_t ring = above[x - 1] + above[x] + above[x + 1] + centre[x - 1] + centre[x + 1] +
                             below[x - 1] + below[x] + below[x + 1];
        const int64_t sum = ring + weight * centre[x];
        // A weighted mean of 16-bit samples (truncated towards zero), so it fits a sample.
        out[x] = static_cast<WorkSample>((sum + rounding) / divisor);
    }
}

void smoothGuideRows(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight,
                     int32_t rowBegin, int32_t rowEnd) {
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, destination.height);
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        smoothGuideRow(destination, source, centerWeight, y, 0, destination.width);
    }
}

void smoothGuide(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight) {
    smoothGuideRows(destination, source, centerWeight, 0, destination.height);
}

void diffuseRow(const DiffusionArguments& a, int32_t y, int32_t columnBegin, int32_t columnEnd) {
    // The records cover the whole 16x16 luma blocks; samples right of or below them use the nearest one.
    const int32_t blockWidth = blockSize >> a.horizontalShift;
    const int32_t blockHeight = blockSize >> a.verticalShift;
    const int32_t blockColumns = a.current.width / blockWidth;
    const int32_t blockRows = a.current.height / blockHeight;
    if (blockColumns == 0 || blockRows == 0) {
        diffuseRun(a, y, temporalSource(a.next, nullptr, a, y), temporalSource(a.previous, nullptr, a, y),
                   columnBegin, columnEnd);
        return;
    }
    const std::ptrdiff_t rowStart =
        static_cast<std::ptrdiff_t>(std::min(y / blockHeight, blockRows - 1)) * blockColumns;
    for (int32_t x = columnBegin; x < columnEnd;) {
        const int32_t blockColumn = std::min(x / blockWidth, blockColumns - 1);
        const int32_t runEnd =
            blockColumn == blockColumns - 1 ? columnEnd : std::min(columnEnd, (blockColumn + 1) * blockWidth);
        const std::ptrdiff_t record = rowStart + blockColumn;
        diffuseRun(a, y, temporalSource(a.next, a.foreRecords + record, a, y),
                   temporalSource(a.previous, a.backRecords + record, a, y), x, runEnd);
        x = runEnd;
    }
}

void diffuseRows(const DiffusionArguments& arguments, int32_t rowBegin, int32_t rowEnd) {
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, arguments.destination.height);
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        diffuseRow(arguments, y, 0, arguments.destination.width);
    }
}

void diffusePlane(const WorkPlane& destination, const WorkPlane& current, const WorkPlane& previous,
                  const WorkPlane& next, const WorkPlane& guide, const int32_t* edgeTable,
                  const int32_t* motionTable, int32_t spatialStep, int32_t temporalStep,
                  const BlockMotion* backRecords, const BlockMotion* foreRecords, int32_t horizontalShift,
                  int32_t verticalShift, int32_t plane) {
    DiffusionArguments arguments;
    arguments.destination = destination;
    arguments.current = current;
    arguments.previous = previous;
    arguments.next = next;
    arguments.guide = guide;
    arguments.edgeTable = edgeTable;
    arguments.motionTable = motionTable;
    arguments.spatialStep = spatialStep;
    arguments.temporalStep = temporalStep;
    arguments.backRecords = backRecords;
    arguments.foreRecords = foreRecords;
    arguments.horizontalShift = horizontalShift;
    arguments.verticalShift = verticalShift;
    arguments.plane = plane;
    diffuseRows(arguments, 0, destination.height);
}

}  // namespace Filtering::Quillix::Filters::Spatial
