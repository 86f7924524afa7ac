/*
 * Finds for each 16 x 16 luma block a displacement into a reference plane whose area matches it
 * well, and records it with its cost and mean level difference. A block starts from the
 * displacements its left and upper neighbours recorded, then moves by single samples until no step
 * is cheaper. The field is thus both output and input of a pass, which ties the order of the
 * blocks. The comparisons are a template parameter, so the portable functions and kernels passed
 * as pointers run the same search and, as long as their sums agree, produce the same field.
 */
#include "denoiser/motion.h"

#include <algorithm>
#include <cstddef>

namespace Filtering::Quillix::Filters::Spatial {
namespace {

struct Displacement {
    int32_t dx = 0;
    int32_t dy = 0;
};

// Raised to the lower limit first, then lowered to the upper one (so an inverted window yields hi).
int32_t limitTo(int64_t value, int32_t lo, int32_t hi) {
    if (value < lo) {
        value = lo;
    }
    if (value > hi) {
        value = hi;
    }
    return static_cast<int32_t>(value);
}

// For 5, -2 and 9 this is max(-2, min(5, 9)) = 5.
int32_t median3(int32_t a, int32_t b, int32_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Widened before subtracting, because the difference of two 32-bit values can need 33 bits.
int64_t distance(int32_t a, int32_t b) {
    const int64_t d = static_cast<int64_t>(a) - b;
    return d < 0 ? -d : d;
}

// At most 16 x 255 = 4080.
int32_t rowSad(const uint8_t* first, const uint8_t* second) {
    int32_t sum = 0;
    for (int32_t x = 0; x < blockSize; ++x) {
        const int32_t d = first[x] - second[x];
        sum += d < 0 ? -d : d;
    }
    return sum;
}

// The signed counterpart of rowSad: deviations in opposite directions cancel, so it measures a
// shift in brightness rather than a mismatch.
int32_t rowDifference(const uint8_t* first, const uint8_t* second) {
    int32_t sum = 0;
    for (int32_t x = 0; x < blockSize; ++x) {
        sum += first[x] - second[x];
    }
    return sum;
}

// The reference comparisons, called directly so that they can be inlined into the search.
struct ReferenceCompare {
    int32_t sad(const uint8_t* a, int32_t aPitch, const uint8_t* b, int32_t bPitch) const {
        return blockSad(a, aPitch, b, bPitch);
    }
    int32_t difference(const uint8_t* a, int32_t aPitch, const uint8_t* b, int32_t bPitch) const {
        return blockDifference(a, aPitch, b, bPitch);
    }
};

// Comparisons given as pointers, for the kernels of other instruction sets.
struct PointerCompare {
    // Both pointers are called without a check, so they have to be set before a search starts.
    BlockCompareFunction sadFunction;
    BlockCompareFunction differenceFunction;
    int32_t sad(const uint8_t* a, int32_t aPitch, const uint8_t* b, int32_t bPitch) const {
        return sadFunction(a, aPitch, b, bPitch);
    }
    int32_t difference(const uint8_t* a, int32_t aPitch, const uint8_t* b, int32_t bPitch) const {
        return differenceFunction(a, aPitch, b, bPitch);
    }
};

// One block's search: the block, the reference at the block's own position, its window and predictor.
template <typename Compare>
class BlockSearch {
public:
    // current points at the block's first sample and reference at the same position in the other
    // plane, so a zero displacement compares equal positions. The window limits are inclusive.
    // Only pointers to the samples are kept, so the planes must outlive the search.
    BlockSearch(const Compare& compare, const uint8_t* current, int32_t currentPitch,
                const uint8_t* reference, int32_t referencePitch, Displacement predictor, int32_t minDx,
                int32_t maxDx, int32_t minDy, int32_t maxDy)
        : compare(compare),
          current(current),
          currentPitch(currentPitch),
          reference(reference),
          referencePitch(referencePitch),
          predictor(predictor),
          minDx(minDx),
          maxDx(maxDx),
          minDy(minDy),
          maxDy(maxDy) {}

    // Takes 64 bits so that a step away from an extreme 32-bit displacement cannot overflow before
    // it is limited.
    Displacement limited(int64_t dx, int64_t dy) const {
        return {limitTo(dx, minDx, maxDx), limitTo(dy, minDy, maxDy)};
    }

    // Displacements may be negative. Nothing is checked here; staying inside the window is what
    // keeps the pointer within the area the caller allows.
    const uint8_t* area(Displacement d) const {
        return reference + static_cast<std::ptrdiff_t>(d.dy) * referencePitch + d.dx;
    }

    // 64 bits: a predictor far outside the window makes the distance term exceed 32 bits.
    int64_t cost(Displacement d) const {
        const int64_t sad = compare.sad(current, currentPitch, area(d), referencePitch);
        // The distance is counted in samples along both axes: 3 right and 2 up of the predictor
        // adds five penalties.
        return sad + motionPenaltyPerSample * (distance(d.dx, predictor.dx) + distance(d.dy, predictor.dy));
    }

    int32_t difference(Displacement d) const {
        return compare.difference(current, currentPitch, area(d), referencePitch);
    }

private:
    Compare compare;
    const uint8_t* current;
    int32_t currentPitch;
    const uint8_t* reference;
    int32_t referencePitch;
    Displacement predictor;
    int32_t minDx;
    int32_t maxDx;
    int32_t minDy;
    int32_t maxDy;
};

// Left, up, right, down. Since a later step has to be strictly cheaper to win, this order decides
// ties and is part of the result.
constexpr Displacement descentSteps[4] = {{-1, 0}, {0, -1}, {+1, 0}, {0, +1}};

}  // namespace

// The sum is at most 256 x 255 = 65280, far inside 32 bits. Both pitches may differ, as the blocks
// can come from different planes.
int32_t blockSad(const uint8_t* first, int32_t firstPitch, const uint8_t* second, int32_t secondPitch) {
    int32_t sum = 0;
    for (int32_t y = 0; y < blockSize; ++y) {
        sum += rowSad(first + static_cast<std::ptrdiff_t>(y) * firstPitch,
                      second + static_cast<std::ptrdiff_t>(y) * secondPitch);
    }
    return sum;
}

// First minus second, so a positive sum means that the first block is brighter. A uniform two
// levels gives 512, which the search records as (512 x 128) >> 8 = 256, that is two levels in
// 1/128 steps.
int32_t blockDifference(const uint8_t* first, int32_t firstPitch, const uint8_t* second,
                        int32_t secondPitch) {
    int32_t sum = 0;
    for (int32_t y = 0; y < blockSize; ++y) {
        sum += rowDifference(first + static_cast<std::ptrdiff_t>(y) * firstPitch,
                             second + static_cast<std::ptrdiff_t>(y) * secondPitch);
    }
    return sum;
}

namespace {

// Fills the record of block (bx, by). The neighbours it reads must already hold their results from
// the same pass, otherwise stale displacements steer the search.
template <typename Compare>
void searchBlockWith(const Compare& compare, int32_t bx, int32_t by, int32_t blockColumns, BlockMotion* field,
                     const uint8_t* current, int32_t currentPitch, const uint8_t* reference,
                     int32_t referencePitch, int32_t minDx, int32_t maxDx, int32_t minDy, int32_t maxDy) {
    const auto neighbour = [&](int32_t column, int32_t row) {
        const BlockMotion& record = field[static_cast<std::ptrdiff_t>(row) * blockColumns + column];
        return Displacement{record.dx, record.dy};
    };

    // Left, upper-left, upper, upper-right; zero when there is none; the median of the first three when
    // there are more than two.
    Displacement candidates[5];
    // The first block has only the zero candidate and the rest of the top row only the left one.
    // The first column has one or two from above, and other blocks three, or four unless they are
    // in the last column. The fifth place is for the median.
    int count = 0;
    if (bx > 0) {
        candidates[count++] = neighbour(bx - 1, by);
        if (by > 0) {
            candidates[count++] = neighbour(bx - 1, by - 1);
        }
    }
    if (by > 0) {
        candidates[count++] = neighbour(bx, by - 1);
        if (bx < blockColumns - 1) {
            candidates[count++] = neighbour(bx + 1, by - 1);
        }
    }
    if (count == 0) {
        candidates[count++] = Displacement{};
    }
    // More than two candidates occur only away from the top row and the first column, so the first
    // three are then left, upper-left and upper. The median is taken per component and may be a
    // displacement that none of them has. Being stored last, it becomes the predictor; with fewer
    // candidates the last one collected does.
    if (count > 2) {
        candidates[count] = {median3(candidates[0].dx, candidates[1].dx, candidates[2].dx),
                             median3(candidates[0].dy, candidates[1].dy, candidates[2].dy)};
        ++count;
    }

    // The predictor stays as the neighbours stored it, even outside this block's window.
    const BlockSearch<Compare> search(compare, current, currentPitch, reference, referencePitch,
                                      candidates[count - 1], minDx, maxDx, minDy, maxDy);

    // Stays at zero displacement with the initial cost unless a candidate is strictly cheaper than
    // that.
    Displacement best{};
    int64_t bestCost = initialSearchCost;
    for (int i = 0; i < count; ++i) {
        // The candidate is moved into the window before its samples are read, unlike the
        // predictor, which only enters the distance term.
        const Displacement d = search.limited(candidates[i].dx, candidates[i].dy);
        const int64_t c = search.cost(d);
        if (c < bestCost) {  // ties keep the earlier candidate
            best = d;
            bestCost = c;
        }
    }

    // Every step of a sweep starts from where the sweep started.
    for (;;) {
        const Displacement start = best;
        const int64_t startCost = bestCost;
        // The four steps are compared with each other, and the cheapest becomes the next start. A
        // step that the window limit pushes back onto the start costs the same as the start and
        // cannot win.
        for (const Displacement& step : descentSteps) {
            const Displacement d = search.limited(static_cast<int64_t>(start.dx) + step.dx,
                                                  static_cast<int64_t>(start.dy) + step.dy);
            const int64_t c = search.cost(d);
            if (c < bestCost) {
                best = d;
                bestCost = c;
            }
        }
        // A further sweep requires a strictly lower cost, so no start comes up twice and the loop
        // ends in a finite window. The result is the lowest among its direct neighbours, not
        // necessarily in the whole window.
        if (bestCost == startCost) {
            break;
        }
    }

    // bestCost never exceeds the initial cost, so it fits the record.
    BlockMotion& record = field[static_cast<std::ptrdiff_t>(by) * blockColumns + bx];
    record.dx = best.dx;
    record.dy = best.dy;
    record.cost = static_cast<int32_t>(bestCost);
    // Half the signed sum, rounded down: the mean difference per sample (sum / 256 levels) in 1/128 levels.
    record.offset[0] = (search.difference(best) * 128) >> 8;
    // Only one plane is compared here, so the other two offsets are set to zero, replacing
    // whatever the record held before.
    record.offset[1] = 0;
    record.offset[2] = 0;
}

template <typename Compare>
void estimateBlockFor(const Compare& compare, BlockMotion* field, int32_t blockColumns, int32_t blockRows,
                      int32_t bx, int32_t by, const uint8_t* current, int32_t currentPitch,
                      const uint8_t* reference, int32_t referencePitch) {
    // Both planes are addressed from their first sample. As an example of the window below, block
    // column 2 of 10 may move from -32 to 16 x 7 = 112 samples horizontally.
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(by) * blockSize;
    const std::ptrdiff_t column = static_cast<std::ptrdiff_t>(bx) * blockSize;
    // The window keeps the matched area inside the block grid.
    searchBlockWith(compare, bx, by, blockColumns, field, current + row * currentPitch + column, currentPitch,
                    reference + row * referencePitch + column, referencePitch, -blockSize * bx,
                    blockSize * (blockColumns - 1 - bx), -blockSize * by, blockSize * (blockRows - 1 - by));
}

template <typename Compare>
void estimateMotionFor(const Compare& compare, BlockMotion* field, int32_t blockColumns, int32_t blockRows,
                       const uint8_t* current, int32_t currentPitch, const uint8_t* reference,
                       int32_t referencePitch) {
    if (blockColumns <= 0 || blockRows <= 0) {
        return;
    }
    // Top-down, left to right: the candidates of a block come from records written earlier in this pass.
    for (int32_t by = 0; by < blockRows; ++by) {
        for (int32_t bx = 0; bx < blockColumns; ++bx) {
            estimateBlockFor(compare, field, blockColumns, blockRows, bx, by, current, currentPitch,
                             reference, referencePitch);
        }
    }
}

}  // namespace

// Here current and reference already point at the block's position, not at the start of the plane,
// and the caller picks the window, which has to keep each matched area readable.
void searchBlock(int32_t bx, int32_t by, int32_t blockColumns, BlockMotion* field, const uint8_t* current,
                 int32_t currentPitch, const uint8_t* reference, int32_t referencePitch, int32_t minDx,
                 int32_t maxDx, int32_t minDy, int32_t maxDy) {
    searchBlockWith(ReferenceCompare{}, bx, by, blockColumns, field, current, currentPitch, reference,
                    referencePitch, minDx, maxDx, minDy, maxDy);
}

void estimateMotion(BlockMotion* field, int32_t blockColumns, int32_t blockRows, const uint8_t* current,
                    int32_t currentPitch, const uint8_t* reference, int32_t referencePitch) {
    estimateMotionFor(ReferenceCompare{}, field, blockColumns, blockRows, current, currentPitch, reference,
                      referencePitch);
}

// Only the two comparisons differ from estimateMotion, so functions returning the same sums lead
// to identical records.
void estimateMotionWith(BlockCompareFunction sad, BlockCompareFunction difference, BlockMotion* field,
                        int32_t blockColumns, int32_t blockRows, const uint8_t* current, int32_t currentPitch,
                        const uint8_t* reference, int32_t referencePitch) {
    estimateMotionFor(PointerCompare{sad, difference}, field, blockColumns, blockRows, current, currentPitch,
                      reference, referencePitch);
}

// One block of a pass, for callers that schedule the blocks themselves. The left, upper-left,
// upper and upper-right records have to be finished first, so block bx may start only once block
// bx + 1 of the row above is done, where there is one.
void estimateBlockWith(BlockCompareFunction sad, BlockCompareFunction difference, BlockMotion* field,
                       int32_t blockColumns, int32_t blockRows, int32_t bx, int32_t by,
                       const uint8_t* current, int32_t currentPitch, const uint8_t* reference,
                       int32_t referencePitch) {
    estimateBlockFor(PointerCompare{sad, difference}, field, blockColumns, blockRows, bx, by, current,
                     currentPitch, reference, referencePitch);
}

}  // namespace Filtering::Quillix::Filters::Spatial
