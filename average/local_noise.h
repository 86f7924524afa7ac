#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "denoiser/motion.h"
#include "framework/frame.h"
#include "framework/thread_pool.h"

namespace Filtering::Quillix::Filters::Spatial {

// Per-block match thresholds for the temporal average, for noise that varies across the frame (dark
// regions of a low-light shot, vignetting, a noisy sky beside a textured foreground). One threshold
// chosen from the noise of the quieter part leaves every match in a noisier part above it, so the
// noisiest regions are averaged least.
//
// Each block's threshold rises above the frame's threshold t by the lesser of two measures of how much
// noisier its neighbourhood is:
//  - the source: the residual energy of the noisy luma (the sum over the block of r^2, r being the
//    sample's 3x3 residual [[1,-2,1],[-2,4,-2],[1,-2,1]], which removes everything locally linear),
//    as the first quartile over the block's neighbourhood of 5x5 blocks (texture only raises blocks,
//    so the low end reads the noise), against the 10th percentile over the frame (the quieter part,
//    as the global noise estimate reads it) with a margin of 1.2 in noise (1.44 in energy), so that
//    uniform noise keeps t: t * local / (1.44 * global);
//  - the matches: 2.5 times the median over the neighbourhood of the block's best match cost, so that
//    a threshold that already covers the noise (a user's high noise level) is not raised further, and
//    fine texture that the residual reads as noise (foliage) raises it no further than its matches need.
// The threshold is at least t and at most 8 t (saturated to the int32_t range).
inline constexpr int32_t localNoiseRadius = 2;
inline constexpr int32_t localNoiseMaximumRatio = 8;
inline constexpr int32_t localNoiseCostNumerator = 5;
inline constexpr int32_t localNoiseCostDenominator = 2;
// The margin 1.2^2 = 36 / 25 on the energy ratio.
inline constexpr int32_t localNoiseMarginNumerator = 36;
inline constexpr int32_t localNoiseMarginDenominator = 25;
// Energies of the quietest blocks below this (a noise of about 0.25 levels) count as this much, so that
// a clean, flat picture gives no infinite ratio.
inline constexpr uint64_t localNoiseEnergyFloor = 576;

// Residual energy of each 16x16 block of a columns x rows grid over the plane: block (bx, by) sums the
// residuals of the samples x0 .. x0 + 15, y0 .. y0 + 15 with x0 = clamp(16 bx, 1, width - 17) (y0 alike),
// so that every block has 256 residuals whose 3x3 support lies in the plane. Needs width and height of at
// least 18; energies are in squared sample units of the plane's own depth. Rows of blocks run on the pool
// (if any); the results do not depend on it.
void blockResidualEnergy(const uint8_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                         int32_t columns, int32_t rows, uint64_t* energy, ThreadPool* pool = nullptr);
void blockResidualEnergy(const uint16_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                         int32_t columns, int32_t rows, uint64_t* energy, ThreadPool* pool = nullptr);

// The value at rank floor(q (n - 1) + 1/2) (0 = least) of the n values in the neighbourhood of every
// block, the blocks at most radius (0 to maximumRankRadius) columns and rows away that lie inside the grid.
// runs holds columns * rows * (2 radius + 1) values of scratch.
inline constexpr int32_t maximumRankRadius = 4;
void neighbourhoodRank(const uint64_t* values, int32_t columns, int32_t rows, int32_t radius, double q,
                       uint64_t* runs, uint64_t* result, ThreadPool* pool = nullptr);

// The per-block thresholds of one frame: measure its noisy source luma first, then derive the thresholds
// from its match fields. Everything is allocated by the constructor.
class LocalNoiseThresholds {
public:
    LocalNoiseThresholds(int32_t columns, int32_t rows);
    // What the constructor allocates per block of the grid.
    static constexpr uint64_t bytesPerBlock = (4 + 2 * localNoiseRadius + 1) * sizeof(uint64_t);

    // The noisy luma of the frame about to be averaged; planes smaller than 18x18, or of a grid without
    // blocks, measure nothing and leave every threshold at t.
    void measureSource(const Plane8& luma, ThreadPool* pool = nullptr);
    void measureSource(const Plane16& luma, ThreadPool* pool = nullptr);
    bool measured() const { return sourceMeasured; }

    // thresholds[r] for every record r of the grid from the frame's threshold and the fields of its
    // neighbours (null fields are left out; without any, every threshold is t). The pool (if any)
    // changes no result.
    void thresholds(int32_t frameThreshold, const BlockMotion* const* fields, int32_t fieldCount,
                    int32_t* thresholds, ThreadPool* pool = nullptr);

private:
    template <typename Sample>
    void measure(const Plane<Sample>& luma, ThreadPool* pool);

    int32_t columns;
    int32_t rows;
    bool sourceMeasured = false;
    uint64_t globalEnergy = 0;
    std::vector<uint64_t> energy;
    std::vector<uint64_t> localEnergy;
    std::vector<uint64_t> bestCost;
    std::vector<uint64_t> localCost;
    std::vector<uint64_t> window;
};

}  // namespace Filtering::Quillix::Filters::Spatial
