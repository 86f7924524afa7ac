/*
 * Raises a frame-wide cost threshold in blocks where the source is noisier than the quiet parts of
 * the frame and the motion matches are costly too. measureSource comes first: it stores a residual
 * energy per block, a low quantile of it around each block and one reference energy for the frame.
 * thresholds then combines these with the best match costs, or hands out the frame's own value
 * when the last measurement was refused. Both steps write to the same scratch array, so an object
 * serves one thread at a time.
 */
#include "denoiser/local_noise.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "denoiser/motion.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

// Sums the squares of a 3 x 3 second difference with the rows 1 -2 1, -2 4 -2, 1 -2 1. It is zero
// on flat areas, ramps and straight horizontal or vertical edges, which leaves mostly noise and
// fine texture. A lone sample one level too high adds 16 + 4 x 4 + 4 x 1 = 36.
template <typename Sample>
void residualEnergy(const Sample* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                    int32_t columns, int32_t rows, uint64_t* energy) {
    for (int32_t by = 0; by < rows; ++by) {
        // Moves border blocks inwards so that the filter's reach of one sample stays in the plane:
        // at height 1080, row 67 starts at 1063 instead of 1072. The limits are in order only from
        // a height of 18, which measure checks beforehand.
        const int32_t y0 = std::clamp(by * blockSize, 1, height - blockSize - 1);
        for (int32_t bx = 0; bx < columns; ++bx) {
            const int32_t x0 = std::clamp(bx * blockSize, 1, width - blockSize - 1);
            uint64_t sum = 0;
            for (int32_t y = y0; y < y0 + blockSize; ++y) {
                const Sample* above = samples + static_cast<std::ptrdiff_t>(y - 1) * pitch;
                const Sample* here = above + pitch;
                const Sample* below = here + pitch;
                for (int32_t x = x0; x < x0 + blockSize; ++x) {
                    // With 16-bit samples r reaches 8 x 65535 = 524280, whose square needs more
                    // than 32 bits.
                    const int64_t r = int64_t{above[x - 1]} - 2 * int64_t{above[x]} + int64_t{above[x + 1]} -
                                      2 * int64_t{here[x - 1]} + 4 * int64_t{here[x]} -
                                      2 * int64_t{here[x + 1]} + int64_t{below[x - 1]} -
                                      2 * int64_t{below[x]} + int64_t{below[x + 1]};
                    sum += static_cast<uint64_t>(r * r);
                }
            }
            energy[static_cast<std::size_t>(by) * static_cast<std::size_t>(columns) +
                   static_cast<std::size_t>(bx)] = sum;
        }
    }
}

// Index of the nearest rank among count sorted values, where count must be at least 1. For q =
// 0.25 and 9 values it is 0.25 x 8 + 0.5 = 2.5, cut to 2, the third smallest. A q that is not
// finite counts as 0.
std::size_t rankOf(double q, std::size_t count) {
    const double clamped = std::isfinite(q) ? std::clamp(q, 0.0, 1.0) : 0.0;
    return static_cast<std::size_t>(clamped * static_cast<double>(count - 1) + 0.5);
}

}  // namespace

void blockResidualEnergy(const uint8_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                         int32_t columns, int32_t rows, uint64_t* energy) {
    residualEnergy(samples, pitch, width, height, columns, rows, energy);
}

void blockResidualEnergy(const uint16_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                         int32_t columns, int32_t rows, uint64_t* energy) {
    residualEnergy(samples, pitch, width, height, columns, rows, energy);
}

// At the grid's border only existing blocks are ranked, so with radius 1 a corner has 4 values
// instead of 9. window needs room for (2 x radius + 1) squared values, and result must not be
// values, which later blocks still read.
void neighbourhoodRank(const uint64_t* values, int32_t columns, int32_t rows, int32_t radius, double q,
                       uint64_t* window, uint64_t* result) {
    for (int32_t by = 0; by < rows; ++by) {
        for (int32_t bx = 0; bx < columns; ++bx) {
            std::size_t count = 0;
            for (int32_t y = std::max(0, by - radius); y <= std::min(rows - 1, by + radius); ++y) {
                for (int32_t x = std::max(0, bx - radius); x <= std::min(columns - 1, bx + radius); ++x) {
                    window[count++] = values[static_cast<std::size_t>(y) * static_cast<std::size_t>(columns) +
                                             static_cast<std::size_t>(x)];
                }
            }
            const std::size_t k = rankOf(q, count);
            std::nth_element(window, window + k, window + count);
            result[static_cast<std::size_t>(by) * static_cast<std::size_t>(columns) +
                   static_cast<std::size_t>(bx)] = window[k];
        }
    }
}

LocalNoiseThresholds::LocalNoiseThresholds(int32_t gridColumns, int32_t gridRows)
    : columns(std::max(0, gridColumns)), rows(std::max(0, gridRows)) {
    const std::size_t records = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    energy.resize(records);
    localEnergy.resize(records);
    bestCost.resize(records);
    localCost.resize(records);
    const std::size_t side = 2 * localNoiseRadius + 1;
    // Sized for both of its uses: one neighbourhood, and the copy of the whole energy grid that
    // measure ranks.
    window.resize(std::max(records, side * side));
}

template <typename Sample>
void LocalNoiseThresholds::measure(const Plane<Sample>& luma) {
    // Cleared first, so that an early return cannot leave thresholds working with a former frame's
    // energies.
    sourceMeasured = false;
    if (columns == 0 || rows == 0 || luma.data == nullptr || luma.width < blockSize + 2 ||
        luma.height < blockSize + 2) {
        return;
    }
    blockResidualEnergy(luma.data, luma.pitch, luma.width, luma.height, columns, rows, energy.data());
    neighbourhoodRank(energy.data(), columns, rows, localNoiseRadius, 0.25, window.data(),
                      localEnergy.data());
    // nth_element reorders its input, so it works on a copy and energy stays in block order.
    std::copy(energy.begin(), energy.end(), window.begin());
    const std::size_t k = rankOf(0.10, energy.size());
    std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(k),
                     window.begin() + static_cast<std::ptrdiff_t>(energy.size()));
    globalEnergy = std::max(window[k], localNoiseEnergyFloor);
    sourceMeasured = true;
}

void LocalNoiseThresholds::measureSource(const Plane8& luma) {
    measure(luma);
}

void LocalNoiseThresholds::measureSource(const Plane16& luma) {
    measure(luma);
}

void LocalNoiseThresholds::thresholds(int32_t frameThreshold, const BlockMotion* const* fields,
                                      int32_t fieldCount, int32_t* out) {
    const std::size_t records = energy.size();
    bool anyField = false;
    for (int32_t k = 0; k < fieldCount; ++k) {
        anyField = anyField || fields[k] != nullptr;
    }
    if (!sourceMeasured || !anyField || frameThreshold <= 0) {
        std::fill(out, out + records, frameThreshold);
        return;
    }
    for (std::size_t r = 0; r < records; ++r) {
        // The cheapest match over the fields present. At least one is present here, so the
        // starting maximum is always replaced.
        int64_t best = std::numeric_limits<int64_t>::max();
        for (int32_t k = 0; k < fieldCount; ++k) {
            if (fields[k] != nullptr) {
                best = std::min<int64_t>(best, std::max<int32_t>(fields[k][r].cost, 0));
            }
        }
        bestCost[r] = static_cast<uint64_t>(best);
    }
    neighbourhoodRank(bestCost.data(), columns, rows, localNoiseRadius, 0.5, window.data(), localCost.data());
    // The product below can pass 64 bits: a block of 16-bit samples alone can reach an energy of
    // about 7 x 10^13.
    const __int128 t = frameThreshold;
    const __int128 highest =
        std::min<__int128>(t * localNoiseMaximumRatio, std::numeric_limits<int32_t>::max());
    for (std::size_t r = 0; r < records; ++r) {
        const __int128 fromSource = t * static_cast<__int128>(localEnergy[r]) * localNoiseMarginDenominator /
                                    (static_cast<__int128>(globalEnergy) * localNoiseMarginNumerator);
        const __int128 fromMatches = static_cast<__int128>(localCost[r]) * localNoiseCostFactor;
        // Taking the smaller value means that the threshold rises only when noisy source and
        // costly matches agree. The lower limit t keeps it from falling below the frame's own.
        out[r] = static_cast<int32_t>(std::clamp(std::min(fromSource, fromMatches), t, highest));
    }
}

}  // namespace Filtering::Quillix::Filters::Spatial
