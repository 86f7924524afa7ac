/*
 * Averages a frame with up to radius frames on either side, each displaced block by block along
 * its measured motion. An average call first searches motion on 8-bit luma, then turns the match
 * costs into weights per block, then blends the planes in bands on the pool. Samples between block
 * centres mix the results of the surrounding blocks under a linear window, so the picture passes
 * gradually from one block to the next. Frames live in a ring of 2 radius + 1 slots, which must
 * hold the requested range before the call. A source luma given beforehand switches that one call
 * to per-block thresholds, provided these were enabled first.
 */
#include "average/temporal_average.h"

#if defined(QUILLIX_X86_KERNELS)
#include "average/x86/average_x86.h"
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "denoiser/high_depth.h"

namespace Filtering::Quillix::Filters::Spatial {

// The weight is averageWeightOne (t^2 - c^2) / (t^2 + c^2), rounded down: full at cost 0 and
// falling smoothly to 0 at the threshold. A cost of half the threshold keeps (4 - 1) / (4 + 1) =
// 3/5 of the full weight. Negative costs count as 0.
int32_t matchWeight(int32_t cost, int32_t threshold) {
    if (threshold <= 0) {
        // A threshold of 0 or less rejects even a perfect match; returning here also keeps the
        // divisor below from becoming 0.
        return 0;
    }
    // Squares of 31-bit values times 256 need more than 64 bits.
    const __int128 c = std::max<int32_t>(cost, 0);
    const __int128 t = threshold;
    // Past the threshold the numerator would be negative, and a negative weight would subtract the
    // neighbour from the average.
    if (c >= t) {
        return 0;
    }
    return static_cast<int32_t>(averageWeightOne * (t * t - c * c) / (t * t + c * c));
}

// Scales the raw weights to a sum of exactly 1 << averageWeightBits. The others are rounded to
// nearest and the centre takes what is left, so rounding errors never change the brightness. Three
// equal weights under a sum of 4096 give 1365 to each neighbour and 1366 to the centre. The raw
// weights must have a positive sum, since it is the divisor.
void normalizeWeights(const int32_t* raw, int32_t count, int32_t centre, int32_t* normalized) {
    int32_t total = 0;
    for (int32_t k = 0; k < count; ++k) {
        total += raw[k];
    }
    const int32_t one = 1 << averageWeightBits;
    int32_t rest = one;
    for (int32_t k = 0; k < count; ++k) {
        if (k != centre) {
            normalized[k] = (raw[k] * one + total / 2) / total;
            rest -= normalized[k];
        }
    }
    normalized[centre] = rest;
}

namespace {

// Writes one row of weights per record, the centre frame first and neighbour k at index k + 1.
// Records are addressed by their absolute index in the grid, so callers on different threads can
// fill disjoint ranges of the same array. weightStride must be at least the number of weights
// written.
template <typename ThresholdOf>
void weighBlocks(int32_t* weights, int32_t weightStride, const BlockMotion* const* fields, int32_t fieldCount,
                 std::size_t recordBegin, std::size_t recordEnd, ThresholdOf thresholdOf) {
    int32_t raw[maximumAverageFrames];
    const int32_t count = std::min(fieldCount + 1, maximumAverageFrames);
    for (std::size_t r = recordBegin; r < recordEnd; ++r) {
        // The frame itself counts as a perfect match, which also guarantees normalizeWeights a
        // positive total when every neighbour is rejected.
        raw[0] = averageWeightOne;
        const int32_t threshold = thresholdOf(r);
        for (int32_t k = 1; k < count; ++k) {
            raw[k] = fields[k - 1] != nullptr ? matchWeight(fields[k - 1][r].cost, threshold) : 0;
        }
        normalizeWeights(raw, count, 0, weights + r * static_cast<std::size_t>(weightStride));
    }
}

}  // namespace

void blockWeights(int32_t* weights, int32_t weightStride, const BlockMotion* const* fields,
                  int32_t fieldCount, std::size_t recordBegin, std::size_t recordEnd, int32_t threshold) {
    weighBlocks(weights, weightStride, fields, fieldCount, recordBegin, recordEnd,
                [threshold](std::size_t) { return threshold; });
}

// The thresholds are indexed by absolute record like the weights, so the array covers the whole
// grid and not just the range given.
void blockWeights(int32_t* weights, int32_t weightStride, const BlockMotion* const* fields,
                  int32_t fieldCount, std::size_t recordBegin, std::size_t recordEnd,
                  const int32_t* thresholds) {
    weighBlocks(weights, weightStride, fields, fieldCount, recordBegin, recordEnd,
                [thresholds](std::size_t r) { return thresholds[r]; });
}

namespace {

// How a block's terms move from one row to the next: each row pointer steps by its plane's pitch while
// the displaced rows, lowestRow .. highestRow at the row gathered, stay inside the plane.
struct TermSteps {
    // Parallel to the row pointers of the block's terms and, like them, counted in samples, not
    // bytes.
    std::ptrdiff_t pitch[maximumAverageFrames];
    int32_t lowestRow = 0;
    int32_t highestRow = 0;
};

// Collects what one block contributes to row y of a plane: the centre sample row, then the
// neighbours with a nonzero weight, each with its displaced row, column offset and weight. Rows
// are clamped to the plane here; columns are not, so the caller must compare the offset range with
// the segment it is about to blend.
template <typename Sample>
void gatherTerms(BasicAverageBlockTerms<Sample>& terms, TermSteps& steps,
                 const BasicAverageArguments<Sample>& a, int32_t y, int32_t bx, int32_t by) {
    const std::size_t record = static_cast<std::size_t>(by) * static_cast<std::size_t>(a.blockColumns) +
                               static_cast<std::size_t>(bx);
    const int32_t* w = a.weights + record * static_cast<std::size_t>(a.neighbourCount + 1);
    terms.rows[0] = a.centre.row(y);
    terms.columnOffset[0] = 0;
    terms.weight[0] = w[0];
    terms.count = 1;
    // The offset range starts at 0 for the centre, so a bounds test on the range covers the
    // undisplaced reads too.
    terms.minimumOffset = 0;
    terms.maximumOffset = 0;
    steps.pitch[0] = a.centre.pitch;
    steps.lowestRow = y;
    steps.highestRow = y;
    for (int32_t k = 0; k < a.neighbourCount; ++k) {
        // Dropping a neighbour of weight 0 leaves the sum unchanged and saves its reads; it also
        // keeps vectors of rejected matches from widening the offset range and forcing the clamped
        // path.
        if (a.fields[k] == nullptr || w[k + 1] == 0) {
            continue;
        }
        const BlockMotion& m = a.fields[k][record];
        // Vectors are in luma samples, and the shift brings them to the plane's resolution,
        // rounding down: a dy of -3 becomes -2 in a plane of half height.
        const int32_t row = y + (m.dy >> a.verticalShift);
        const int32_t sy = std::clamp(row, 0, a.destination.height - 1);
        const int32_t dx = m.dx >> a.horizontalShift;
        terms.rows[terms.count] = a.neighbours[k].row(sy);
        steps.pitch[terms.count] = a.neighbours[k].pitch;
        // The unclamped row is recorded, because a pointer that was clamped at this row cannot
        // simply be stepped by the pitch to the next one.
        steps.lowestRow = std::min(steps.lowestRow, row);
        steps.highestRow = std::max(steps.highestRow, row);
        terms.columnOffset[terms.count] = dx;
        terms.weight[terms.count] = w[k + 1];
        terms.minimumOffset = std::min(terms.minimumOffset, dx);
        terms.maximumOffset = std::max(terms.maximumOffset, dx);
        ++terms.count;
    }
}

// 8-bit sums fit 32 bits (weights 4096 x 255 x windows 32 x 32 < 2^31); 16-bit ones need 64.
template <typename Sample>
using BlendSum = std::conditional_t<sizeof(Sample) == 1, int32_t, int64_t>;

// One block's weighted sum for column x, still scaled by 1 << averageWeightBits. Without
// clampColumns, lastX is ignored and the caller must have ensured that every displaced column lies
// in the plane.
template <bool clampColumns, typename Sample>
inline BlendSum<Sample> blockSum(const BasicAverageBlockTerms<Sample>& t, int32_t x, int32_t lastX) {
    BlendSum<Sample> sum = 0;
    for (int32_t k = 0; k < t.count; ++k) {
        const int32_t sx = clampColumns ? std::clamp(x + t.columnOffset[k], 0, lastX) : x + t.columnOffset[k];
        sum += static_cast<BlendSum<Sample>>(t.weight[k]) * t.rows[k][sx];
    }
    return sum;
}

// Blends one row between two neighbouring block column centres. terms holds the upper left, upper
// right, lower left and lower right block, in that order, all already positioned on the row.
template <bool clampColumns, typename Sample>
void blendSegment(Sample* out, const BasicAverageBlockTerms<Sample>* terms, int32_t xBegin, int32_t xEnd,
                  int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom, int32_t shift,
                  int32_t maximum, int32_t lastX) {
    using Sum = BlendSum<Sample>;
    const int32_t span = 2 * blockWidth;
    // Half of the divisor, so that the final shift rounds to nearest.
    const Sum half = Sum{1} << (shift - 1);
    for (int32_t x = xBegin; x < xEnd; ++x) {
        // Distances are in half samples, since the centre of an even block falls between two
        // samples. With blocks 16 wide, segment 0 covers x = 8 .. 23 and right runs from 1 to 31
        // in steps of 2, left from 31 to 1. The clamp matters in the columns beyond the last
        // block, where both sides are the same block and any split gives the same result.
        const Sum right = std::clamp(2 * x + 1 - blockWidth - span * segment, 0, span);
        const Sum left = span - right;
        const Sum top = left * blockSum<clampColumns>(terms[0], x, lastX) +
                        right * blockSum<clampColumns>(terms[1], x, lastX);
        const Sum bottom = left * blockSum<clampColumns>(terms[2], x, lastX) +
                           right * blockSum<clampColumns>(terms[3], x, lastX);
        // The weights add up to exactly 1 << shift, so a flat area keeps its value. The limit only
        // takes effect on input samples that already exceed the maximum.
        const Sum value = (windowTop * top + windowBottom * bottom + half) >> shift;
        out[x] = static_cast<Sample>(std::min<Sum>(value, maximum));
    }
}

// Gives 10 for 1024. Other values round up to the next power, and the argument must not exceed
// 2^30, or the shift would overflow.
int32_t log2Of(int32_t powerOfTwo) {
    int32_t n = 0;
    while ((1 << n) < powerOfTwo) {
        ++n;
    }
    return n;
}

// The rows of averageRows; blendInside(out, terms, xBegin, xEnd, segment, blockWidth, windowTop,
// windowBottom, shift) runs the segments whose reads need no clamping.
template <typename Sample, typename Blend>
void averageRowsOf(Blend blendInside, const BasicAverageArguments<Sample>& a, int32_t rowBegin,
                   int32_t rowEnd) {
    const Plane<Sample>& out = a.destination;
    const int32_t maximum = a.maximumSample;
    // A plane without blocks has no weights to blend with, so the centre frame is copied, limited
    // to the maximum sample like blended output.
    if (a.blockColumns <= 0 || a.blockRows <= 0 || a.weights == nullptr) {
        for (int32_t y = rowBegin; y < rowEnd; ++y) {
            const Sample* from = a.centre.row(y);
            Sample* to = out.row(y);
            for (int32_t x = 0; x < out.width; ++x) {
                to[x] = static_cast<Sample>(std::min<int32_t>(from[x], maximum));
            }
        }
        return;
    }
    const int32_t blockWidth = blockSize >> a.horizontalShift;
    const int32_t blockHeight = blockSize >> a.verticalShift;
    // The windows contribute 2 blockWidth across and 2 blockHeight down, hence the factor 4. For
    // 16x16 blocks that is 1024, or 10 bits on top of averageWeightBits.
    const int32_t shift = averageWeightBits + log2Of(4 * blockWidth * blockHeight);
    const int32_t lastX = out.width - 1;
    // The block rows whose centres lie above and below row y, and its windows between them.
    const auto upperOf = [&](int32_t y) {
        const int32_t v = 2 * y + 1 - blockHeight;
        // The negative case is separate because integer division truncates toward 0 and would put
        // the rows above the first centre into block row 0. With blocks 16 high, rows 0 .. 7 give
        // -1, rows 8 .. 23 give 0 and row 24 gives 1.
        return v < 0 ? -1 : v / (2 * blockHeight);
    };
    BasicAverageBlockTerms<Sample> terms[4];
    TermSteps steps[4];
    // A working copy that moves down through the run, while terms stays at the run's first row, so
    // its right-hand blocks can still be handed to the next segment.
    BasicAverageBlockTerms<Sample> rowTerms[4];
    // Runs of rows between the same two block rows, segment by segment, so that each block's terms are
    // gathered once per run and stepped from row to row.
    for (int32_t runBegin = rowBegin; runBegin < rowEnd;) {
        const int32_t upper = upperOf(runBegin);
        // A run also ends at rowEnd, so a band that starts or stops between two block centres
        // simply handles part of the run.
        int32_t runEnd = runBegin + 1;
        while (runEnd < rowEnd && upperOf(runEnd) == upper) {
            ++runEnd;
        }
        // Above the first centre and below the last, both indices clamp to the same block row,
        // which is then blended with itself and so extends to the plane's edge.
        const int32_t byTop = std::clamp(upper, 0, a.blockRows - 1);
        const int32_t byBottom = std::clamp(upper + 1, 0, a.blockRows - 1);
        int32_t previousRight = -1;
        // Segment s runs between the centres of block columns s and s + 1.
        for (int32_t s = -1; s < a.blockColumns; ++s) {
            // The first segment starts at the left edge and the last one ends at the right edge,
            // so columns beyond the last whole block are still written.
            const int32_t xBegin = s < 0 ? 0 : std::min(s * blockWidth + blockWidth / 2, out.width);
            const int32_t xEnd = s + 1 == a.blockColumns
                                     ? out.width
                                     : std::min((s + 1) * blockWidth + blockWidth / 2, out.width);
            if (xBegin >= xEnd) {
                continue;
            }
            const int32_t bxLeft = std::clamp(s, 0, a.blockColumns - 1);
            const int32_t bxRight = std::clamp(s + 1, 0, a.blockColumns - 1);
            // The right blocks of a segment are the left blocks of the next.
            if (s > 0 && bxLeft == previousRight) {
                terms[0] = terms[1];
                terms[2] = terms[3];
                steps[0] = steps[1];
                steps[2] = steps[3];
            } else {
                gatherTerms(terms[0], steps[0], a, runBegin, bxLeft, byTop);
                gatherTerms(terms[2], steps[2], a, runBegin, bxLeft, byBottom);
            }
            gatherTerms(terms[1], steps[1], a, runBegin, bxRight, byTop);
            gatherTerms(terms[3], steps[3], a, runBegin, bxRight, byBottom);
            previousRight = bxRight;
            // One displaced column outside the plane in any of the four blocks sends the whole
            // segment through the clamping blend, because blendInside reads without checks.
            bool inside = true;
            bool steady = true;  // no displaced row of the run is clamped
            for (int i = 0; i < 4; ++i) {
                const BasicAverageBlockTerms<Sample>& t = terms[i];
                inside = inside && xBegin + t.minimumOffset >= 0 && xEnd - 1 + t.maximumOffset <= lastX;
                // Rows only grow within a run, so the lowest needs checking at its first row and
                // the highest at its last. In a plane of 64 rows, a run of 16 whose highest
                // displaced row starts at 50 would reach 65, past row 63, and is not steady.
                steady = steady && steps[i].lowestRow >= 0 &&
                         steps[i].highestRow + (runEnd - 1 - runBegin) <= out.height - 1;
                rowTerms[i] = t;
            }
            for (int32_t y = runBegin; y < runEnd; ++y) {
                // The first row uses the pointers as gathered; stepping before it would shift the
                // whole run down by one row.
                if (y > runBegin) {
                    for (int i = 0; i < 4; ++i) {
                        if (steady) {
                            for (int32_t k = 0; k < rowTerms[i].count; ++k) {
                                rowTerms[i].rows[k] += steps[i].pitch[k];
                            }
                        } else {
                            // Where a displaced row meets the plane's edge, the terms are gathered
                            // anew for each row so that clamping applies row by row. The step data
                            // is not needed then.
                            TermSteps unused;
                            gatherTerms(rowTerms[i], unused, a, y, i % 2 == 0 ? bxLeft : bxRight,
                                        i < 2 ? byTop : byBottom);
                        }
                    }
                }
                const int32_t v = 2 * y + 1 - blockHeight;
                // Uses the unclamped upper, so the window stays continuous at the plane's edges.
                // With blocks 16 high, row 8 gives the lower block 1 of 32 and row 23 gives it 31
                // of 32.
                const int32_t windowBottom = std::clamp(v - 2 * blockHeight * upper, 0, 2 * blockHeight);
                const int32_t windowTop = 2 * blockHeight - windowBottom;
                Sample* destination = out.row(y);
                if (inside) {
                    blendInside(destination, rowTerms, xBegin, xEnd, s, blockWidth, windowTop, windowBottom,
                                shift);
                } else {
                    blendSegment<true>(destination, rowTerms, xBegin, xEnd, s, blockWidth, windowTop,
                                       windowBottom, shift, maximum, lastX);
                }
            }
        }
        runBegin = runEnd;
    }
}

}  // namespace

// The limit of 255 can never take effect on 8-bit samples, and the last column of 0 is not read in
// the unclamped blend.
void blendSegmentPortable(uint8_t* out, const AverageBlockTerms* terms, int32_t xBegin, int32_t xEnd,
                          int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                          int32_t shift) {
    blendSegment<false>(out, terms, xBegin, xEnd, segment, blockWidth, windowTop, windowBottom, shift, 255,
                        0);
}

void blendSegment16Portable(uint16_t* out, const AverageBlockTerms16* terms, int32_t xBegin, int32_t xEnd,
                            int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                            int32_t shift, int32_t maximum) {
    blendSegment<false>(out, terms, xBegin, xEnd, segment, blockWidth, windowTop, windowBottom, shift,
                        maximum, 0);
}

void averageRows(const AverageArguments& a, int32_t rowBegin, int32_t rowEnd) {
    averageRowsWith(blendSegmentPortable, a, rowBegin, rowEnd);
}

void averageRows(const AverageArguments16& a, int32_t rowBegin, int32_t rowEnd) {
    averageRowsWith(blendSegment16Portable, a, rowBegin, rowEnd);
}

void averageRowsWith(BlendSegmentFunction blendInside, const AverageArguments& a, int32_t rowBegin,
                     int32_t rowEnd) {
    averageRowsOf(blendInside, a, rowBegin, rowEnd);
}

// The 16-bit kernels need the depth's maximum as an extra argument, which averageRowsOf does not
// pass to blendInside, so the lambda supplies it.
void averageRowsWith(BlendSegment16Function blendInside, const AverageArguments16& a, int32_t rowBegin,
                     int32_t rowEnd) {
    const int32_t maximum = a.maximumSample;
    averageRowsOf(
        [&](uint16_t* out, const AverageBlockTerms16* terms, int32_t xBegin, int32_t xEnd, int32_t segment,
            int32_t blockWidth, int32_t windowTop, int32_t windowBottom, int32_t shift) {
            blendInside(out, terms, xBegin, xEnd, segment, blockWidth, windowTop, windowBottom, shift,
                        maximum);
        },
        a, rowBegin, rowEnd);
}

namespace {

// Starts with the portable functions and lets each supported level replace what it has a kernel
// for. At the Sse41 level the 16-bit blend therefore stays portable, and a cap above Avx2 still
// gets the Avx2 kernels and reports that level.
AverageKernelTable filledAverageTable(CpuLevel cap) {
    AverageKernelTable table;
    table.blendSegment = blendSegmentPortable;
    table.blendSegment16 = blendSegment16Portable;
    const CpuLevel top = minLevel(cap, detectedCpuLevel());
#if defined(QUILLIX_X86_KERNELS)
    if (static_cast<int>(top) >= static_cast<int>(CpuLevel::Sse41)) {
        table.level = CpuLevel::Sse41;
        table.blendSegment = X86::blendSegmentSse41;
    }
    if (static_cast<int>(top) >= static_cast<int>(CpuLevel::Avx2)) {
        table.level = CpuLevel::Avx2;
        table.blendSegment = X86::blendSegmentAvx2;
        table.blendSegment16 = X86::blendSegment16Avx2;
    }
#else
    (void)top;
#endif
    return table;
}

}  // namespace

// The tables are built once, on the first call, and the reference stays valid until the program
// ends. The index is the numeric value of the level, so the array must keep the order of the
// enumeration; values outside it are clamped to the nearest entry.
const AverageKernelTable& averageKernelTable(CpuLevel cap) {
    static const AverageKernelTable tables[] = {
        filledAverageTable(CpuLevel::None), filledAverageTable(CpuLevel::Sse41),
        filledAverageTable(CpuLevel::Avx2), filledAverageTable(CpuLevel::Avx512)};
    const int index = static_cast<int>(cap);
    return tables[index < 0 ? 0 : (index > 3 ? 3 : index)];
}

TemporalAverager::TemporalAverager(Colorspace c, int32_t frameWidth, int32_t frameHeight, int32_t radius,
                                   int32_t threshold, int32_t bitDepth)
    : colorspace(c),
      frameRadius(radius),
      costThreshold(threshold),
      depth(bitDepth),
      blockColumns(frameWidth / blockSize),
      blockRows(frameHeight / blockSize) {
    // The radius sizes every store below and bounds the fixed arrays of maximumAverageFrames
    // entries used while blending, so it is checked before anything is allocated.
    if (radius < 1 || radius > maximumAverageRadius) {
        throw std::invalid_argument("temporal average radius out of range");
    }
    if (bitDepth != 8 && !isHighBitDepth(bitDepth)) {
        throw std::invalid_argument("temporal average bit depth out of range");
    }
    const int32_t frames = 2 * radius + 1;
    if (depth == 8) {
        ring.reserve(static_cast<std::size_t>(frames));
        for (int32_t i = 0; i < frames; ++i) {
            ring.emplace_back(c, frameWidth, frameHeight);
        }
    } else {
        // Tight rows, the planes of each frame one after another.
        std::size_t frameSamples = 0;
        for (int p = 0; p < Filtering::planeCount(c); ++p) {
            frameSamples += static_cast<std::size_t>(planeWidth(c, p, frameWidth)) *
                            static_cast<std::size_t>(planeHeight(c, p, frameHeight));
        }
        const std::size_t lumaSamples = static_cast<std::size_t>(planeWidth(c, 0, frameWidth)) *
                                        static_cast<std::size_t>(planeHeight(c, 0, frameHeight));
        // The planes of deepRing point into this store, so it must not be resized once they have
        // been made.
        deepStore.resize(frameSamples * static_cast<std::size_t>(frames));
        // Motion is searched at 8 bits whatever the depth, so each slot also has an 8-bit copy of
        // its luma.
        narrowedLuma.resize(lumaSamples * static_cast<std::size_t>(frames));
        for (int32_t i = 0; i < frames; ++i) {
            Plane16 planes[3];
            uint16_t* base = deepStore.data() + frameSamples * static_cast<std::size_t>(i);
            for (int p = 0; p < Filtering::planeCount(c); ++p) {
                const int32_t w = planeWidth(c, p, frameWidth);
                const int32_t h = planeHeight(c, p, frameHeight);
                planes[p] = Plane16(base, w, w, h);
                base += static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
            }
            deepRing.emplace_back(c, planes);
        }
    }
    const std::size_t records = static_cast<std::size_t>(blockColumns) * static_cast<std::size_t>(blockRows);
    // One motion field per neighbour, but one weight more per record, for the frame itself.
    fieldStore.resize(static_cast<std::size_t>(2 * radius) * records);
    weightStore.resize(static_cast<std::size_t>(2 * radius + 1) * records);
}

// Adds up the constructor's stores and those of the local thresholds, whether or not these are
// enabled later. Negative dimensions count as 0 and the radius is clamped to its range, so the
// estimate can be asked for before the arguments are validated.
uint64_t TemporalAverager::memoryNeeded(Colorspace c, int32_t width, int32_t height, int32_t radius,
                                        int32_t bitDepth) {
    // Each factor is below 2^32, so a product of two fits; the sums saturate.
    const auto product = [](uint64_t a, uint64_t b) {
        return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
    };
    const auto sum = [](uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
    const uint64_t frames = static_cast<uint64_t>(2 * std::clamp(radius, 0, maximumAverageRadius) + 1);
    uint64_t frameSamples = 0;
    for (int p = 0; p < Filtering::planeCount(c); ++p) {
        frameSamples =
            sum(frameSamples, product(static_cast<uint64_t>(std::max(planeWidth(c, p, width), 0)),
                                      static_cast<uint64_t>(std::max(planeHeight(c, p, height), 0))));
    }
    const uint64_t lumaSamples = product(static_cast<uint64_t>(std::max(planeWidth(c, 0, width), 0)),
                                         static_cast<uint64_t>(std::max(planeHeight(c, 0, height), 0)));
    // Partial blocks at the right and bottom have no record: with blocks of 16, 1920x1080 gives
    // 120 x 67 = 8040.
    const uint64_t records = product(static_cast<uint64_t>(std::max(width / blockSize, 0)),
                                     static_cast<uint64_t>(std::max(height / blockSize, 0)));
    uint64_t bytes = product(frames, product(frameSamples, bitDepth > 8 ? 2 : 1));
    if (bitDepth > 8) {
        bytes = sum(bytes, product(frames, lumaSamples));
    }
    bytes = sum(bytes, product(product(frames - 1, records), sizeof(BlockMotion)));
    bytes = sum(bytes, product(product(frames, records), sizeof(int32_t)));
    // Local thresholds: one threshold per record, and the estimator's own store.
    bytes = sum(bytes, product(records, sizeof(int32_t)));
    return sum(bytes, product(records, LocalNoiseThresholds::bytesPerBlock));
}

// Must come before setSourceLuma, which ignores the luma while no estimator exists. Further calls
// change nothing.
void TemporalAverager::enableLocalThresholds() {
    if (!localNoise) {
        localNoise = std::make_unique<LocalNoiseThresholds>(blockColumns, blockRows);
        thresholdStore.resize(static_cast<std::size_t>(blockColumns) * static_cast<std::size_t>(blockRows));
    }
}

void TemporalAverager::setSourceLuma(const Plane8& luma) {
    if (localNoise) {
        localNoise->measureSource(luma, threadPool);
        sourceGiven = true;
    }
}

void TemporalAverager::setSourceLuma(const Plane16& luma) {
    if (localNoise) {
        localNoise->measureSource(luma, threadPool);
        sourceGiven = true;
    }
}

std::size_t TemporalAverager::slotOf(int64_t n) const {
    const int64_t size = 2 * static_cast<int64_t>(frameRadius) + 1;
    // The remainder of a negative n is negative in C++, so the size is added before reducing
    // again: with 3 slots, n = -1 gives (-1 + 3) % 3 = 2. Frames 2 radius + 1 apart share a slot,
    // while those of one window never do.
    return static_cast<std::size_t>(((n % size) + size) % size);
}

Frame8 TemporalAverager::frameSlot(int64_t n) const {
    return ring.empty() ? Frame8() : ring[slotOf(n)].frame();
}

Frame16 TemporalAverager::deepFrameSlot(int64_t n) const {
    return deepRing.empty() ? Frame16() : deepRing[slotOf(n)];
}

// Searches motion from frame n to each neighbour within first .. last, both inclusive. Each
// neighbour has its own section of fieldStore, so the searches run in parallel without locking.
// Sections of neighbours outside the range keep old records, and blend must leave them out by the
// same test.
template <typename Luma>
void TemporalAverager::measure(int64_t n, int64_t first, int64_t last, const Luma& luma) {
    const std::size_t records = static_cast<std::size_t>(blockColumns) * static_cast<std::size_t>(blockRows);
    // Neighbour k (0 .. 2R - 1) is frame n - R + k, skipping n itself.
    const int32_t neighbourCount = 2 * frameRadius;
    const Plane8 current = luma(n);
    parallelFor(threadPool, neighbourCount, [&](int k) {
        // With a radius of 2 and n = 10, k = 0 .. 3 gives frames 8, 9, 11 and 12. blend repeats
        // this mapping, and the two must agree for the vectors to match their frames.
        const int64_t m = n - frameRadius + k + (k >= frameRadius ? 1 : 0);
        if (m >= first && m <= last && records > 0) {
            const Plane8 reference = luma(m);
            kernels->estimateMotion(fieldStore.data() + static_cast<std::size_t>(k) * records, blockColumns,
                                    blockRows, current.data, current.pitch, reference.data, reference.pitch);
        }
    });
}

// Expects measure to have filled the fields for the same n, first and last. Thresholds come first,
// then weights, then samples, as each stage reads what the one before has written. output must not
// overlap the ring's frames, because the bands read displaced rows of the neighbours while others
// are being written.
template <typename Sample, typename Blend>
void TemporalAverager::blend(int64_t n, int64_t first, int64_t last, const Frame<Sample>& own,
                             const Frame<Sample>& output, Blend blendRows) {
    const std::size_t records = static_cast<std::size_t>(blockColumns) * static_cast<std::size_t>(blockRows);
    const int32_t neighbourCount = 2 * frameRadius;
    auto neighbourFrame = [&](int32_t k) { return n - frameRadius + k + (k >= frameRadius ? 1 : 0); };
    auto held = [&](int32_t k) {
        const int64_t m = neighbourFrame(k);
        return m >= first && m <= last && records > 0;
    };
    const BlockMotion* fields[maximumAverageFrames - 1] = {};
    for (int32_t k = 0; k < neighbourCount; ++k) {
        fields[k] = held(k) ? fieldStore.data() + static_cast<std::size_t>(k) * records : nullptr;
    }
    // A source measured for this frame sets the thresholds of its blocks; it counts for one frame.
    const bool local = localNoise && sourceGiven;
    // Cleared before use, so a frame whose source is not given falls back to the common threshold
    // instead of reusing the measurement of an earlier one.
    sourceGiven = false;
    if (local) {
        localNoise->thresholds(costThreshold, fields, neighbourCount, thresholdStore.data(), threadPool);
    }
    parallelFor(threadPool, blockRows, [&](int by) {
        const std::size_t begin = static_cast<std::size_t>(by) * static_cast<std::size_t>(blockColumns);
        const std::size_t end = begin + static_cast<std::size_t>(blockColumns);
        if (local) {
            blockWeights(weightStore.data(), neighbourCount + 1, fields, neighbourCount, begin, end,
                         thresholdStore.data());
        } else {
            blockWeights(weightStore.data(), neighbourCount + 1, fields, neighbourCount, begin, end,
                         costThreshold);
        }
    });
    const int32_t planes = Filtering::planeCount(colorspace);
    BasicAverageArguments<Sample> arguments[3];
    for (int p = 0; p < planes; ++p) {
        BasicAverageArguments<Sample>& a = arguments[p];
        a.destination = output.planes[p];
        a.centre = own.planes[p];
        a.neighbourCount = neighbourCount;
        // Slots of neighbours outside the range may hold unrelated frames, so they are not handed
        // on; their weights are already 0 because their fields are null.
        for (int32_t k = 0; k < neighbourCount; ++k) {
            if (held(k)) {
                const int64_t m = neighbourFrame(k);
                if constexpr (sizeof(Sample) == 1) {
                    a.neighbours[k] = frameSlot(m).planes[p];
                } else {
                    a.neighbours[k] = deepFrameSlot(m).planes[p];
                }
                a.fields[k] = fields[k];
            }
        }
        // All planes share the weights measured on luma; only the shifts below adapt the block
        // size and the vectors to a subsampled plane.
        a.weights = weightStore.data();
        a.blockColumns = blockColumns;
        a.blockRows = blockRows;
        a.horizontalShift = subsamplingShift(widthDivisor(colorspace, p));
        a.verticalShift = subsamplingShift(heightDivisor(colorspace, p));
        if constexpr (sizeof(Sample) > 1) {
            a.maximumSample = highDepthMaximum(depth);
        }
    }
    // Bands of one block row per plane.
    int bandStart[4] = {0, 0, 0, 0};
    int32_t bandRows[3] = {1, 1, 1};
    for (int p = 0; p < planes; ++p) {
        bandRows[p] = blockSize >> arguments[p].verticalShift;
        const int32_t rows = arguments[p].destination.height;
        // Rounded up, so rows below the last whole block get a band too. A 1920x1080 frame with
        // chroma of half height and blocks of 16 has 68 bands in each plane, starting at 0, 68 and
        // 136, with 204 in all.
        bandStart[p + 1] = bandStart[p] + (rows + bandRows[p] - 1) / bandRows[p];
    }
    for (int p = planes; p < 3; ++p) {
        // Absent planes get empty ranges, so bandStart[3] is the total for any plane count.
        bandStart[p + 1] = bandStart[p];
    }
    parallelFor(threadPool, bandStart[3], [&](int band) {
        int p = 0;
        while (band >= bandStart[p + 1]) {
            ++p;
        }
        const int32_t begin = (band - bandStart[p]) * bandRows[p];
        // The last band of a plane may be short and must stop at the plane's height.
        const int32_t end = std::min(begin + bandRows[p], arguments[p].destination.height);
        blendRows(arguments[p], begin, end);
    });
}

void TemporalAverager::average(int64_t n, int64_t first, int64_t last, const Frame8& output) {
    if (depth != 8) {
        throw std::logic_error("8-bit average of a deeper averager");
    }
    measure(n, first, last, [&](int64_t m) { return frameSlot(m).planes[0]; });
    blend(n, first, last, frameSlot(n), output, [&](const AverageArguments& a, int32_t begin, int32_t end) {
        averageRowsWith(averageKernels->blendSegment, a, begin, end);
    });
}

void TemporalAverager::average(int64_t n, int64_t first, int64_t last, const Frame16& output) {
    if (depth == 8) {
        throw std::logic_error("deep average of an 8-bit averager");
    }
    // The 8-bit luma of every frame that takes part, narrowed afresh: a slot may have been refilled.
    const Plane16 lumaOf = deepRing.front().planes[0];
    const std::size_t lumaSamples =
        static_cast<std::size_t>(lumaOf.width) * static_cast<std::size_t>(lumaOf.height);
    // Each slot has its own tightly packed stretch of narrowedLuma, so frames can be narrowed in
    // parallel.
    const auto narrowed = [&](int64_t m) {
        return Plane8(narrowedLuma.data() + slotOf(m) * lumaSamples, lumaOf.width, lumaOf.width,
                      lumaOf.height);
    };
    const int32_t frames = 2 * frameRadius + 1;
    parallelFor(threadPool, frames, [&](int i) {
        const int64_t m = n - frameRadius + i;
        // Frame n is narrowed even when it lies outside first .. last, since it is the current
        // picture of every search.
        if ((m >= first && m <= last) || m == n) {
            const Plane16 from = deepFrameSlot(m).planes[0];
            const Plane8 to = narrowed(m);
            kernels->narrowHighDepthPlane(from.data, from.pitch, to.data, to.pitch, from.width, from.height,
                                          depth);
        }
    });
    measure(n, first, last, narrowed);
    // Only the search used the narrowed luma; the blend reads the frames at full depth, so no
    // precision is lost in the output.
    blend(n, first, last, deepFrameSlot(n), output,
          [&](const AverageArguments16& a, int32_t begin, int32_t end) {
              averageRowsWith(averageKernels->blendSegment16, a, begin, end);
          });
}

}  // namespace Filtering::Quillix::Filters::Spatial
