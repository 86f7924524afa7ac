/*
 * The scalar reference of one diffusion step, in integer arithmetic. Each sample gains a spatial
 * term from its four neighbours, weighted by differences of the smoothed guide, and a temporal
 * term from the matched samples of the next and previous frames. diffuseRows reads a guide plane
 * that must already be smoothed and have its border filled, while smoothAndDiffuseRows smooths the
 * guide as it goes. Both end in diffuseRowWithGuide, which cuts a row into runs that share one
 * pair of motion records. The table checks tell faster kernels which shortcuts keep the result.
 */
#include "denoiser/diffusion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "denoiser/fixed_point.h"
#include "denoiser/temporal_source.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

constexpr int32_t indexMin = tableIndexMin;
constexpr int32_t indexMax = tableIndexMax;

// 32-bit two's complement arithmetic that wraps as the hardware's does, free of signed overflow.
int32_t wrappingAdd(int32_t a, int32_t b) {
    // Unsigned sums wrap, and so does the conversion back: 2147483647 + 1 gives -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrappingSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t wrappingMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Both tables hold entries -32768..32767 around the pointer; a limit of L clamps to [-L - 1, L].
int32_t indexLimit(int32_t limit) {
    // Keeps -limit - 1 at or above -32768, the first entry, whatever limit the caller set.
    return std::clamp(limit, 0, indexMax);
}

int32_t tableIndex(int32_t difference, int32_t limit) {
    // With a limit of 100, differences of -500 and 500 look up entries -101 and 100.
    return std::clamp(difference, -limit - 1, limit);
}

WorkSample saturated(int32_t value) {
    // A 16-bit sample has the same range as a table index, so the same two bounds serve both.
    return static_cast<WorkSample>(std::clamp(value, indexMin, indexMax));
}

// The rounded Q15 flow from one spatial neighbour, each neighbour rounded on its own. This and
// temporalFlux are inlined into the sample loop even where the compiler would not (sanitizer builds),
// where a call per neighbour took much of the reference kernel's time.
[[gnu::always_inline]] inline int32_t neighbourFlow(int32_t neighbour, int32_t centre, int32_t neighbourGuide,
                                                    int32_t centreGuide, const int32_t* edgeTable,
                                                    int32_t limit) {
    const int32_t conduction = edgeTable[tableIndex(neighbourGuide - centreGuide, limit)];
    // At a conduction of 16384, one half in Q15, a difference of 5 flows as 3 and one of -5 as -2:
    // halves round upwards, so the two signs are not mirror images.
    return wrappingAdd(wrappingMul(neighbour - centre, conduction), conductionRounding) >> conductionShift;
}

// The flux towards a temporal neighbour: motionTable[other + offset - c].
[[gnu::always_inline]] inline int32_t temporalFlux(const TemporalSource& source, int32_t x, int32_t centre,
                                                   const int32_t* motionTable, int32_t limit) {
    // Added in 64 bits so that a large shift cannot wrap before the clamp; a match beyond either
    // end of the row reads the sample at that end.
    const int64_t column =
        std::clamp<int64_t>(static_cast<int64_t>(x) + source.columnShift, 0, source.lastColumn);
    const int32_t matched = wrappingAdd(source.row[column], source.offset);
    return motionTable[tableIndex(wrappingSub(matched, centre), limit)];
}

// Columns [columnBegin, columnEnd) of row y whose temporal neighbours come from the same records; the
// guide of column x is guideAbove[x - guideOrigin] and so on.
void diffuseRun(const DiffusionArguments& a, int32_t y, const WorkSample* guideAbove, const WorkSample* guide,
                const WorkSample* guideBelow, int32_t guideOrigin, const TemporalSource& next,
                const TemporalSource& previous, int32_t columnBegin, int32_t columnEnd) {
    // Must be apart from current: the row above and the left neighbour are read as they were
    // before this step.
    WorkSample* destination = a.destination.row(y);
    const WorkSample* above = a.current.row(y - 1);
    const WorkSample* current = a.current.row(y);
    const WorkSample* below = a.current.row(y + 1);
    const int32_t* edge = a.edgeTable;
    const int32_t edgeLimit = indexLimit(a.edgeIndexLimit);
    const int32_t motionLimit = indexLimit(a.motionIndexLimit);
    for (int32_t x = columnBegin; x < columnEnd; ++x) {
        const int32_t c = current[x];
        // For a strip with origin 1023, column 1024 reads slot 1 and its left neighbour slot 0.
        // With a whole guide plane the origin is 0, and column 0 reaches index -1, in the border.
        const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(x) - guideOrigin;
        const int32_t g = guide[k];
        // Below, above, left, right; each term is within +-2^16, so the sum cannot overflow.
        const int32_t stencil = neighbourFlow(below[x], c, guideBelow[k], g, edge, edgeLimit) +
                                neighbourFlow(above[x], c, guideAbove[k], g, edge, edgeLimit) +
                                neighbourFlow(current[x - 1], c, guide[k - 1], g, edge, edgeLimit) +
                                neighbourFlow(current[x + 1], c, guide[k + 1], g, edge, edgeLimit);
        // The step multiplies the sum of the flows, so this rounding happens once per sample and
        // not once per neighbour.
        const int32_t spatial =
            wrappingAdd(wrappingMul(stencil, a.spatialStep), spatialRounding) >> spatialStepShift;

        const int32_t fluxNext = temporalFlux(next, x, c, a.motionTable, motionLimit);
        const int32_t fluxPrevious = temporalFlux(previous, x, c, a.motionTable, motionLimit);
        const int32_t temporal =
            wrappingAdd(wrappingMul(wrappingAdd(fluxNext, fluxPrevious), a.temporalStep), temporalRounding) >>
            temporalStepShift;

        // The sums before this point wrap; only the stored sample saturates.
        destination[x] = saturated(wrappingAdd(wrappingAdd(c, spatial), temporal));
    }
}

// The fused kernel works in strips of this many columns, with three guide rows of the strip (and one
// column either side) on the stack.
constexpr int32_t fusedStripWidth = 1024;

}  // namespace

bool tableIsEven(const int32_t* entryZero) {
    for (int32_t d = 1; d <= indexMax; ++d) {
        if (entryZero[d] != entryZero[-d]) {
            return false;
        }
    }
    // Entry -32768 has no positive twin. A difference of 32768 clamps to 32767, so that is the
    // entry it has to equal.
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

bool tablesFitSixteenBits(const int32_t* edgeTable, int32_t edgeLimit, const int32_t* motionTable,
                          int32_t motionLimit, int32_t spatialStep, int32_t temporalStep) {
    // The steps come first: two comparisons each, against scans of up to 65536 entries per table.
    return stepsFitSixteenBits(spatialStep, temporalStep) &&
           conductionsFitSixteenBits(edgeTable, edgeLimit) && fluxesFitSixteenBits(motionTable, motionLimit);
}

bool conductionsFitSixteenBits(const int32_t* edgeTable, int32_t edgeLimit) {
    const int32_t edge = indexLimit(edgeLimit);
    // Entries past the limit are not checked, as no clamped look-up reaches them. The answer
    // therefore holds for this limit and smaller ones, not for a larger one.
    for (int32_t d = -edge - 1; d <= edge; ++d) {
        if (edgeTable[d] < 0 || edgeTable[d] > conductionOne) {
            return false;
        }
    }
    return true;
}

// The bounds are -16384 and 16383, so the sum of two fluxes lies between -32768 and 32766.
bool fluxesFitSixteenBits(const int32_t* motionTable, int32_t motionLimit) {
    const int32_t motion = indexLimit(motionLimit);
    for (int32_t d = -motion - 1; d <= motion; ++d) {
        // Two fluxes and their sum fit an int16.
        if (motionTable[d] < INT16_MIN / 2 || motionTable[d] > INT16_MAX / 2) {
            return false;
        }
    }
    return true;
}

bool stepsFitSixteenBits(int32_t spatialStep, int32_t temporalStep) {
    const auto fitsInt16 = [](int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; };
    return fitsInt16(spatialStep) && fitsInt16(temporalStep);
}

// Walks inwards from each end while the entries equal the outermost one. For a table constant from
// 200 upwards and from -301 downwards, upper stops at 200 and lower at 300. One limit serves both
// sides, so the larger, 300, is returned; a constant table gives 0.
int32_t tableIndexLimit(const int32_t* entryZero) {
    int32_t upper = indexMax;  // entries upper..32767 are equal
    while (upper > 0 && entryZero[upper - 1] == entryZero[indexMax]) {
        --upper;
    }
    int32_t lower = indexMax;  // entries -32768..-lower - 1 are equal
    while (lower > 0 && entryZero[-lower] == entryZero[indexMin]) {
        --lower;
    }
    return std::max(upper, lower);
}

// With a weight of 8, a centre of 116 among eight neighbours of 100 gives (800 + 928 + 8) / 16 =
// 108. The output must not overlap the source rows, since later samples still read the earlier
// ones unsmoothed.
void smoothGuideSamples(WorkSample* out, const WorkSample* above, const WorkSample* centre,
                        const WorkSample* below, int32_t centerWeight, int32_t count) {
    // 64 bits: a large centre weight overflows the 32-bit sum; where it does not, the results agree.
    const int64_t weight = centerWeight;
    const int64_t divisor = weight + 8;
    // The half is added for negative sums too. With a divisor of 16, a sum of -20 gives -12 / 16 =
    // 0, where an arithmetic shift by 4 would give -1, so a shift cannot replace the division.
    const int64_t rounding = divisor / 2;
    for (int32_t x = 0; x < count; ++x) {
        // Eight 16-bit samples reach at most 262144 in magnitude, so this part fits 32 bits.
        const int32_t ring = above[x - 1] + above[x] + above[x + 1] + centre[x - 1] + centre[x + 1] +
                             below[x - 1] + below[x] + below[x + 1];
        const int64_t sum = ring + weight * centre[x];
        // A weighted mean of 16-bit samples (truncated towards zero), so it fits a sample.
        out[x] = static_cast<WorkSample>((sum + rounding) / divisor);
    }
}

void smoothGuideRow(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight, int32_t y,
                    int32_t columnBegin, int32_t columnEnd) {
    if (columnBegin >= columnEnd) {
        return;
    }
    smoothGuideSamples(destination.row(y) + columnBegin, source.row(y - 1) + columnBegin,
                       source.row(y) + columnBegin, source.row(y + 1) + columnBegin, centerWeight,
                       columnEnd - columnBegin);
}

void smoothGuideRows(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight,
                     int32_t rowBegin, int32_t rowEnd) {
    // A band that reaches past the plane is trimmed; one wholly outside leaves the loop empty.
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, destination.height);
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        smoothGuideRow(destination, source, centerWeight, y, 0, destination.width);
    }
}

void smoothGuide(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight) {
    smoothGuideRows(destination, source, centerWeight, 0, destination.height);
}

void diffuseRowWithGuide(const DiffusionArguments& a, int32_t y, const WorkSample* guideAbove,
                         const WorkSample* guide, const WorkSample* guideBelow, int32_t guideOrigin,
                         int32_t columnBegin, int32_t columnEnd) {
    // The records cover the whole 16x16 luma blocks; samples right of or below them use the nearest one.
    const int32_t blockWidth = blockSize >> a.horizontalShift;
    // A block of 16 luma samples spans 8 in a plane of half the size, so one record grid serves
    // every plane.
    const int32_t blockHeight = blockSize >> a.verticalShift;
    const int32_t blockColumns = a.current.width / blockWidth;
    const int32_t blockRows = a.current.height / blockHeight;
    // A plane smaller than one block has no records: the row is a single run with null in place of
    // a record, and the divisions into blocks below, which would clamp to column -1, are not
    // reached.
    if (blockColumns == 0 || blockRows == 0) {
        diffuseRun(a, y, guideAbove, guide, guideBelow, guideOrigin, temporalSource(a.next, nullptr, a, y),
                   temporalSource(a.previous, nullptr, a, y), columnBegin, columnEnd);
        return;
    }
    const std::ptrdiff_t rowStart =
        static_cast<std::ptrdiff_t>(std::min(y / blockHeight, blockRows - 1)) * blockColumns;
    // Each run resolves its two temporal sources once for all its samples. runEnd is always
    // greater than x, so the loop advances.
    for (int32_t x = columnBegin; x < columnEnd;) {
        // A luma row 100 wide has 6 block columns. Columns 96 to 99 would fall into a seventh, so
        // they use record 5, and the last run goes on to columnEnd instead of stopping at 96.
        const int32_t blockColumn = std::min(x / blockWidth, blockColumns - 1);
        const int32_t runEnd =
            blockColumn == blockColumns - 1 ? columnEnd : std::min(columnEnd, (blockColumn + 1) * blockWidth);
        const std::ptrdiff_t record = rowStart + blockColumn;
        diffuseRun(a, y, guideAbove, guide, guideBelow, guideOrigin,
                   temporalSource(a.next, a.foreRecords + record, a, y),
                   temporalSource(a.previous, a.backRecords + record, a, y), x, runEnd);
        x = runEnd;
    }
}

void diffuseRow(const DiffusionArguments& a, int32_t y, int32_t columnBegin, int32_t columnEnd) {
    // In the first and last rows the guide above or below comes from the border, so the guide must
    // have it filled before this call.
    diffuseRowWithGuide(a, y, a.guide.row(y - 1), a.guide.row(y), a.guide.row(y + 1), 0, columnBegin,
                        columnEnd);
}

void diffuseRows(const DiffusionArguments& arguments, int32_t rowBegin, int32_t rowEnd) {
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, arguments.destination.height);
    // A row writes only its own part of the destination and reads nothing that another row writes,
    // so bands can run in any order.
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        diffuseRow(arguments, y, 0, arguments.destination.width);
    }
}

// Three guide rows roll down the band in each strip, so a step to the next row smooths just one
// new guide row. Each band smooths the guide rows above and below it for itself; bands share only
// their inputs and need no order among them.
void smoothAndDiffuseRows(const DiffusionArguments& a, int32_t centerWeight, int32_t rowBegin,
                          int32_t rowEnd) {
    const int32_t width = a.destination.width;
    const int32_t height = a.destination.height;
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, height);
    if (rowBegin >= rowEnd || width <= 0) {
        return;
    }
    // Slot s of a guide row holds column stripBegin - 1 + s.
    WorkSample rows[3][fusedStripWidth + 2];
    for (int32_t stripBegin = 0; stripBegin < width; stripBegin += fusedStripWidth) {
        const int32_t stripEnd = std::min(width, stripBegin + fusedStripWidth);
        // The guide columns the strip reads that lie inside the plane; the border ones replicate.
        const int32_t computedBegin = std::max(stripBegin - 1, 0);
        // For a width of 2000, the second strip covers columns 1024 to 1999. It smooths columns
        // 1023 to 1999 into slots 0 to 976, and slot 977 receives a copy of slot 976.
        const int32_t computedEnd = std::min(stripEnd + 1, width);
        const auto smoothRow = [&](WorkSample* slots, int32_t y) {
            // Row -1 repeats the guide of row 0, as filling the border of a guide plane would.
            // Smoothing around row -1 itself would give other values and read row -2.
            const int32_t row = std::clamp(y, 0, height - 1);
            smoothGuideSamples(slots + (computedBegin - stripBegin + 1),
                               a.current.row(row - 1) + computedBegin, a.current.row(row) + computedBegin,
                               a.current.row(row + 1) + computedBegin, centerWeight,
                               computedEnd - computedBegin);
            // The copies are of smoothed samples, so they follow the smoothing. In a plane one
            // column wide, both sides are copied from slot 1.
            if (stripBegin == 0) {
                slots[0] = slots[1];
            }
            if (stripEnd == width) {
                slots[width - stripBegin + 1] = slots[width - stripBegin];
            }
        };
        WorkSample* above = rows[0];
        WorkSample* centre = rows[1];
        WorkSample* below = rows[2];
        // Every strip starts again at the top of the band, so the two upper rows are primed here
        // and the loop adds the third.
        smoothRow(above, rowBegin - 1);
        smoothRow(centre, rowBegin);
        for (int32_t y = rowBegin; y < rowEnd; ++y) {
            smoothRow(below, y + 1);
            diffuseRowWithGuide(a, y, above, centre, below, stripBegin - 1, stripBegin, stripEnd);
            // Only the pointers rotate. The guide of row y - 1 is finished with, and its buffer
            // takes row y + 2 in the next pass.
            WorkSample* const free = above;
            above = centre;
            centre = below;
            below = free;
        }
    }
}

void diffusePlane(const WorkPlane& destination, const WorkPlane& current, const WorkPlane& previous,
                  const WorkPlane& next, const WorkPlane& guide, const int32_t* edgeTable,
                  const int32_t* motionTable, int32_t spatialStep, int32_t temporalStep,
                  const BlockMotion* backRecords, const BlockMotion* foreRecords, int32_t horizontalShift,
                  int32_t verticalShift, int32_t plane) {
    // The index limits and the flags for faster kernels keep their defaults, which are exact for
    // any table.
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
