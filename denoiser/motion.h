#pragma once

#include <cstdint>

#include "denoiser/fixed_point.h"

namespace Filtering::Quillix::Filters::Spatial {

// Motion of one 16x16 luma block: its match in the reference frame lies at (16 bx + dx, 16 by + dy).
// offset[k] (working units) brings a reference sample of plane k to the current frame's brightness.
struct BlockMotion {
    int32_t dx = 0;
    int32_t dy = 0;
    int32_t cost = 0;
    int32_t offset[3] = {0, 0, 0};
};

// Larger than any cost a displacement can reach.
inline constexpr int32_t initialSearchCost = 16576000;
inline constexpr int32_t motionPenaltyPerSample = 10;

// Sum of absolute differences of two 16x16 blocks of 8-bit samples.
int32_t blockSad(const uint8_t* first, int32_t firstPitch, const uint8_t* second, int32_t secondPitch);
// Signed sum over the 256 pairs of first minus second.
int32_t blockDifference(const uint8_t* first, int32_t firstPitch, const uint8_t* second, int32_t secondPitch);

// Predictive search of block (bx, by): reads the records of its left, upper-left, upper and upper-right
// neighbours in field (already written in this pass) and writes its own. current points at the block's
// first sample, reference at the sample at the same position in the reference plane. The window limits
// bound dx to [minDx, maxDx] and dy to [minDy, maxDy].
void searchBlock(int32_t bx, int32_t by, int32_t blockColumns, BlockMotion* field, const uint8_t* current,
                 int32_t currentPitch, const uint8_t* reference, int32_t referencePitch, int32_t minDx,
                 int32_t maxDx, int32_t minDy, int32_t maxDy);

// A 16x16 block comparison with the signature of blockSad and blockDifference.
using BlockCompareFunction = int32_t (*)(const uint8_t* first, int32_t firstPitch, const uint8_t* second,
                                         int32_t secondPitch);

// Fills the blockColumns x blockRows records of field (row order) for the luma plane current against
// reference. An empty grid writes nothing.
void estimateMotion(BlockMotion* field, int32_t blockColumns, int32_t blockRows, const uint8_t* current,
                    int32_t currentPitch, const uint8_t* reference, int32_t referencePitch);
// The same search with other implementations of blockSad and blockDifference (they must agree with them
// exactly); the faster kernels plug theirs in here, so the search itself exists once.
void estimateMotionWith(BlockCompareFunction sad, BlockCompareFunction difference, BlockMotion* field,
                        int32_t blockColumns, int32_t blockRows, const uint8_t* current, int32_t currentPitch,
                        const uint8_t* reference, int32_t referencePitch);

// The search of the one block (bx, by) of the grid, with its window, as estimateMotionWith does it for
// every block in turn. The records of its left, upper-left, upper and upper-right neighbours must be
// written; so several block rows can be searched at once by threads that keep each row two blocks
// behind the row above (a wavefront), with records identical to the sequential pass.
void estimateBlockWith(BlockCompareFunction sad, BlockCompareFunction difference, BlockMotion* field,
                       int32_t blockColumns, int32_t blockRows, int32_t bx, int32_t by,
                       const uint8_t* current, int32_t currentPitch, const uint8_t* reference,
                       int32_t referencePitch);

}  // namespace Filtering::Quillix::Filters::Spatial
