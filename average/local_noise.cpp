/*
 * Raises a frame-wide match threshold block by block where both the fine residual of the luma
 * plane and the costs of its motion matches are high nearby. Measuring turns the plane into one
 * energy per block, then keeps a low rank of each block's neighbourhood and a low rank of the
 * whole grid. The thresholds step compares the two, caps the rise by the median match cost around
 * the block, and falls back to the frame threshold when nothing was measured. Both steps use the
 * object's scratch memory, so calls on one instance must not overlap.
 */
#include "average/local_noise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "denoiser/motion.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

// 8-bit residuals and their squares fit in 32 bits, and so does a row of 16 squares (16 * 4080^2);
// deeper samples take 64 bits throughout.
template <typename Sample, typename Wide>
void residualEnergyRows(const Sample* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                        int32_t columns, int32_t rowBegin, int32_t rowEnd, uint64_t* energy) {
    for (int32_t by = rowBegin; by < rowEnd; ++by) {
        // The filter reads one sample beyond the block on each side, so blocks at the border shift
        // inwards and may overlap their neighbours. With blocks of 16 and a height of 40, block
        // row 2 starts at 23 instead of 32 and reads rows 22 to 39. The plane must measure at
        // least blockSize + 2 each way, or the clamp's bounds cross.
        const int32_t y0 = std::clamp(by * blockSize, 1, height - blockSize - 1);
        for (int32_t bx = 0; bx < columns; ++bx) {
            const int32_t x0 = std::clamp(bx * blockSize, 1, width - blockSize - 1);
            uint64_t sum = 0;
            for (int32_t y = y0; y < y0 + blockSize; ++y) {
                const Sample* above = samples + static_cast<std::ptrdiff_t>(y - 1) * pitch + x0;
                const Sample* here = above + pitch;
                const Sample* below = here + pitch;
                Wide row = 0;
                for (int32_t x = 0; x < blockSize; ++x) {
                    using Signed = std::make_signed_t<Wide>;
                    // The weights of every row and column add up to zero, so flat areas, ramps and
                    // straight horizontal or vertical edges cancel and mostly noise and fine
                    // texture remain. At 16 bits the result can reach 8 * 65535 = 524280, whose
                    // square needs more than 32 bits.
                    const Signed r = Signed{above[x - 1]} - 2 * Signed{above[x]} + Signed{above[x + 1]} -
                                     2 * Signed{here[x - 1]} + 4 * Signed{here[x]} - 2 * Signed{here[x + 1]} +
                                     Signed{below[x - 1]} - 2 * Signed{below[x]} + Signed{below[x + 1]};
                    row += static_cast<Wide>(r * r);
                }
                sum += row;
            }
            energy[static_cast<std::size_t>(by) * static_cast<std::size_t>(columns) +
                   static_cast<std::size_t>(bx)] = sum;
        }
    }
}

// Nearest-rank index into count sorted values: q 0.25 of 9 values gives 0.25 * 8 + 0.5 = 2.5, so
// index 2, the third smallest. The count must be at least 1, since count - 1 is unsigned; a q that
// is not finite reads as 0.
std::size_t rankOf(double q, std::size_t count) {
    const double clamped = std::isfinite(q) ? std::clamp(q, 0.0, 1.0) : 0.0;
    return static_cast<std::size_t>(clamped * static_cast<double>(count - 1) + 0.5);
}

}  // namespace

void blockResidualEnergy(const uint8_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                         int32_t columns, int32_t rows, uint64_t* energy, ThreadPool* pool) {
    parallelFor(pool, rows, [&](int by) {
        residualEnergyRows<uint8_t, uint32_t>(samples, pitch, width, height, columns, by, by + 1, energy);
    });
}

void blockResidualEnergy(const uint16_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                         int32_t columns, int32_t rows, uint64_t* energy, ThreadPool* pool) {
    parallelFor(pool, rows, [&](int by) {
        residualEnergyRows<uint16_t, uint64_t>(samples, pitch, width, height, columns, by, by + 1, energy);
    });
}

// Needs room in runs for (2 * reach + 1) values per block. At the grid's border the neighbourhood
// shrinks rather than repeating blocks, and the rank is taken among the values left: a corner with
// radius 1 has 4 values, so q 0.5 picks index 2.
void neighbourhoodRank(const uint64_t* values, int32_t columns, int32_t rows, int32_t radius, double q,
                       uint64_t* runs, uint64_t* result, ThreadPool* pool) {
    // The limit also keeps the fixed run and head arrays below large enough.
    const int32_t reach = std::clamp(radius, 0, maximumRankRadius);
    const std::size_t side = static_cast<std::size_t>(2 * reach + 1);
    const auto at = [columns](int32_t x, int32_t y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(x);
    };
    // Each block's column of the neighbourhood, sorted: the neighbourhood is then the merge of the sorted
    // columns around it, and its rank-k value the (k + 1)-th value the merge yields.
    parallelFor(pool, rows, [&](int by) {
        const int32_t top = std::max(0, by - reach);
        const int32_t bottom = std::min(rows - 1, by + reach);
        for (int32_t bx = 0; bx < columns; ++bx) {
            uint64_t* run = runs + at(bx, by) * side;
            int32_t length = 0;
            for (int32_t y = top; y <= bottom; ++y) {
                const uint64_t v = values[at(bx, y)];
                // Insertion sort while reading: larger values move up one place until v fits.
                int32_t i = length++;
                for (; i > 0 && run[i - 1] > v; --i) {
                    run[i] = run[i - 1];
                }
                run[i] = v;
            }
        }
    });
    parallelFor(pool, rows, [&](int by) {
        const int32_t length = std::min(rows - 1, by + reach) - std::max(0, by - reach) + 1;
        for (int32_t bx = 0; bx < columns; ++bx) {
            const int32_t left = std::max(0, bx - reach);
            const int32_t lists = std::min(columns - 1, bx + reach) - left + 1;
            const uint64_t* run[2 * maximumRankRadius + 1];
            int32_t head[2 * maximumRankRadius + 1];
            for (int32_t i = 0; i < lists; ++i) {
                run[i] = runs + at(left + i, by) * side;
                head[i] = 0;
            }
            const std::size_t k =
                rankOf(q, static_cast<std::size_t>(lists) * static_cast<std::size_t>(length));
            // A list that is used up reads as the largest value and is not advanced further.
            constexpr uint64_t none = std::numeric_limits<uint64_t>::max();
            uint64_t value = 0;
            // Each round takes the smallest unread head, so k + 1 rounds end on the wanted value.
            // Columns {1, 5} and {2, 3} with k = 2 yield 1, 2, 3.
            for (std::size_t taken = 0; taken <= k; ++taken) {
                int32_t least = 0;
                value = head[0] < length ? run[0][head[0]] : none;
                for (int32_t i = 1; i < lists; ++i) {
                    const uint64_t candidate = head[i] < length ? run[i][head[i]] : none;
                    const bool lower = candidate < value;
                    value = lower ? candidate : value;
                    least = lower ? i : least;
                }
                head[least] += head[least] < length ? 1 : 0;
            }
            result[at(bx, by)] = value;
        }
    });
}

LocalNoiseThresholds::LocalNoiseThresholds(int32_t gridColumns, int32_t gridRows)
    : columns(std::max(0, gridColumns)), rows(std::max(0, gridRows)) {
    const std::size_t records = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    energy.resize(records);
    localEnergy.resize(records);
    bestCost.resize(records);
    localCost.resize(records);
    // Sized for the sorted columns of neighbourhoodRank at localNoiseRadius, which is more than
    // the plain copy of the energies that measure puts here later.
    window.resize(records * (2 * localNoiseRadius + 1));
}

template <typename Sample>
void LocalNoiseThresholds::measure(const Plane<Sample>& luma, ThreadPool* pool) {
    // Cleared first, so that an early return cannot leave thresholds working from an earlier
    // frame's energies.
    sourceMeasured = false;
    if (columns == 0 || rows == 0 || luma.data == nullptr || luma.width < blockSize + 2 ||
        luma.height < blockSize + 2) {
        return;
    }
    blockResidualEnergy(luma.data, luma.pitch, luma.width, luma.height, columns, rows, energy.data(), pool);
    neighbourhoodRank(energy.data(), columns, rows, localNoiseRadius, 0.25, window.data(), localEnergy.data(),
                      pool);
    // nth_element reorders its input, so it works on a copy; the sorted columns held here are no
    // longer needed. With 100 blocks the index is 10, the eleventh smallest energy.
    std::copy(energy.begin(), energy.end(), window.begin());
    const std::size_t k = rankOf(0.10, energy.size());
    std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(k),
                     window.begin() + static_cast<std::ptrdiff_t>(energy.size()));
    globalEnergy = std::max(window[k], localNoiseEnergyFloor);
    sourceMeasured = true;
}

void LocalNoiseThresholds::measureSource(const Plane8& luma, ThreadPool* pool) {
    measure(luma, pool);
}

void LocalNoiseThresholds::measureSource(const Plane16& luma, ThreadPool* pool) {
    measure(luma, pool);
}

void LocalNoiseThresholds::thresholds(int32_t frameThreshold, const BlockMotion* const* fields,
                                      int32_t fieldCount, int32_t* out, ThreadPool* pool) {
    const std::size_t records = energy.size();
    bool anyField = false;
    for (int32_t k = 0; k < fieldCount; ++k) {
        anyField = anyField || fields[k] != nullptr;
    }
    if (!sourceMeasured || !anyField || frameThreshold <= 0) {
        std::fill(out, out + records, frameThreshold);
        return;
    }
    // The cheapest match over the given fields stands for the block, with negative costs read as
    // 0. Each field needs a record for every block, in grid order.
    for (std::size_t r = 0; r < records; ++r) {
        int64_t best = std::numeric_limits<int64_t>::max();
        for (int32_t k = 0; k < fieldCount; ++k) {
            if (fields[k] != nullptr) {
                best = std::min<int64_t>(best, std::max<int32_t>(fields[k][r].cost, 0));
            }
        }
        bestCost[r] = static_cast<uint64_t>(best);
    }
    neighbourhoodRank(bestCost.data(), columns, rows, localNoiseRadius, 0.5, window.data(), localCost.data(),
                      pool);
    // The threshold times a 64-bit energy can exceed 64 bits, so the products are formed in 128.
    const __int128 t = frameThreshold;
    const __int128 highest =
        std::min<__int128>(t * localNoiseMaximumRatio, std::numeric_limits<int32_t>::max());
    for (std::size_t r = 0; r < records; ++r) {
        const __int128 fromSource = t * static_cast<__int128>(localEnergy[r]) * localNoiseMarginDenominator /
                                    (static_cast<__int128>(globalEnergy) * localNoiseMarginNumerator);
        const __int128 fromMatches =
            static_cast<__int128>(localCost[r]) * localNoiseCostNumerator / localNoiseCostDenominator;
        // Both estimates must exceed the frame threshold to raise it, and it is never lowered.
        // With t = 100 and highest = 400, estimates of 250 and 180 give 180, while 250 and 60 give
        // 100.
        out[r] = static_cast<int32_t>(std::clamp(std::min(fromSource, fromMatches), t, highest));
    }
}

}  // namespace Filtering::Quillix::Filters::Spatial
