#include "analysis/noise_estimate.h"

#include <algorithm>
#include <cmath>

namespace Filtering::Quillix {

namespace {

constexpr double pi = 3.14159265358979323846;

// The median of chi-square with k degrees over k (Wilson and Hilferty): the low-frequency energy per
// coefficient that noise alone stays under in half the patches, in units of s^2.
double medianChiSquareShare(int32_t k) {
    const double a = 2.0 / (9.0 * static_cast<double>(k));
    return (1.0 - a) * (1.0 - a) * (1.0 - a);
}

}  // namespace

NoiseEstimator::NoiseEstimator() : bins(binCount) {
    for (int32_t u = 0; u < patchSize; ++u) {
        const double norm = std::sqrt((u == 0 ? 1.0 : 2.0) / patchSize);
        for (int32_t x = 0; x < patchSize; ++x) {
            dct[u][x] = norm * std::cos(pi * (2 * x + 1) * u / (2.0 * patchSize));
        }
    }
}

void NoiseEstimator::clear() {
    blocks.clear();
    variances.clear();
    std::fill(bins.begin(), bins.end(), EnergyBin{});
}

template <typename Sample>
void NoiseEstimator::addPatch(const Sample* origin, std::ptrdiff_t pitch, double toEightBit) {
    double values[patchSize][patchSize];
    double mean = 0.0;
    for (int32_t y = 0; y < patchSize; ++y) {
        for (int32_t x = 0; x < patchSize; ++x) {
            values[y][x] = static_cast<double>(origin[static_cast<std::ptrdiff_t>(y) * pitch + x]);
            mean += values[y][x];
        }
    }
    mean /= patchSize * patchSize;
    // Without its mean the patch has no DC coefficient, so its energy is that of the 63 others.
    double energy = 0.0;
    for (auto& row : values) {
        for (double& value : row) {
            value = (value - mean) * toEightBit;
            energy += value * value;
        }
    }
    // The rows' transforms first, then only the low-frequency coefficients of the columns. The DCT's
    // even coefficients see the sums of mirrored samples, its odd ones their differences: half the work.
    constexpr int32_t half = patchSize / 2;
    double rows[patchSize][patchSize];
    for (int32_t y = 0; y < patchSize; ++y) {
        double sums[half];
        double differences[half];
        for (int32_t x = 0; x < half; ++x) {
            sums[x] = values[y][x] + values[y][patchSize - 1 - x];
            differences[x] = values[y][x] - values[y][patchSize - 1 - x];
        }
        for (int32_t v = 0; v < patchSize; ++v) {
            const double* mirrored = v % 2 == 0 ? sums : differences;
            double sum = 0.0;
            for (int32_t x = 0; x < half; ++x) {
                sum += dct[v][x] * mirrored[x];
            }
            rows[y][v] = sum;
        }
    }
    double lowEnergy = 0.0;
    for (int32_t v = 0; v <= lowFrequencyLimit; ++v) {
        double sums[half];
        double differences[half];
        for (int32_t y = 0; y < half; ++y) {
            sums[y] = rows[y][v] + rows[patchSize - 1 - y][v];
            differences[y] = rows[y][v] - rows[patchSize - 1 - y][v];
        }
        for (int32_t u = v == 0 ? 1 : 0; u + v <= lowFrequencyLimit; ++u) {
            const double* mirrored = u % 2 == 0 ? sums : differences;
            double coefficient = 0.0;
            for (int32_t y = 0; y < half; ++y) {
                coefficient += dct[u][y] * mirrored[y];
            }
            lowEnergy += coefficient * coefficient;
        }
    }
    const double highEnergy = std::max(0.0, energy - lowEnergy);
    const double lowPerCoefficient = lowEnergy / lowFrequencyCount;
    int32_t bin = 0;
    if (lowPerCoefficient > 0.0) {
        const double position = (std::log2(lowPerCoefficient) - lowestOctave) * binsPerOctave;
        bin = static_cast<int32_t>(std::clamp(std::floor(position), 0.0, static_cast<double>(binCount - 1)));
    }
    bins[static_cast<std::size_t>(bin)].patches += 1;
    bins[static_cast<std::size_t>(bin)].highFrequencyEnergy += highEnergy / highFrequencyCount;
}

template <typename Sample>
void NoiseEstimator::addBlocks(const Sample* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                               int bitDepth) {
    if (samples == nullptr || width < blockSize + 2 || height < blockSize + 2) {
        return;
    }
    const int depth = std::clamp(bitDepth, 8, 16);
    const int64_t largest = (int64_t{1} << depth) - 1;
    // Residuals exist for x in 1..width-2, y in 1..height-2; blocks tile that region from (1, 1).
    const int32_t columns = (width - 2) / blockSize;
    const int32_t rows = (height - 2) / blockSize;
    // r / 6 in 8-bit levels: divide by 6 and by the scale of the bit depth.
    const double scale = 1.0 / (6.0 * static_cast<double>(int64_t{1} << (depth - 8)));
    // Large planes give more patches than the estimate needs: every patchStep-th is taken, the choice
    // shifted row by row so that it does not fall on the same place in every block.
    const int64_t patchesInPlane = int64_t{columns} * rows * patchesPerBlock;
    const int64_t patchStep = std::max<int64_t>(1, (patchesInPlane + patchBudget - 1) / patchBudget);
    int64_t patchIndex = 0;
    for (int32_t by = 0; by < rows; ++by) {
        for (int32_t bx = 0; bx < columns; ++bx) {
            const int32_t x0 = 1 + bx * blockSize;
            const int32_t y0 = 1 + by * blockSize;
            bool clipped = false;
            for (int32_t y = y0 - 1; y <= y0 + blockSize && !clipped; ++y) {
                const Sample* row = samples + static_cast<std::ptrdiff_t>(y) * pitch;
                for (int32_t x = x0 - 1; x <= x0 + blockSize; ++x) {
                    if (row[x] == 0 || static_cast<int64_t>(row[x]) >= largest) {
                        clipped = true;
                        break;
                    }
                }
            }
            // Residuals of 16-bit samples reach 16 * 65535 and their squares 2^40: sum in 64 bits.
            uint64_t sum = 0;
            uint64_t sampleSum = 0;
            uint64_t sampleSquares = 0;
            for (int32_t y = y0; y < y0 + blockSize; ++y) {
                const Sample* above = samples + static_cast<std::ptrdiff_t>(y - 1) * pitch;
                const Sample* here = above + pitch;
                const Sample* below = here + pitch;
                for (int32_t x = x0; x < x0 + blockSize; ++x) {
                    const int64_t r = int64_t{above[x - 1]} - 2 * int64_t{above[x]} + int64_t{above[x + 1]} -
                                      2 * int64_t{here[x - 1]} + 4 * int64_t{here[x]} -
                                      2 * int64_t{here[x + 1]} + int64_t{below[x - 1]} -
                                      2 * int64_t{below[x]} + int64_t{below[x + 1]};
                    sum += static_cast<uint64_t>(r * r);
                    sampleSum += here[x];
                    sampleSquares += static_cast<uint64_t>(here[x]) * here[x];
                }
            }
            const double samples8 = 1.0 / static_cast<double>(int64_t{1} << (depth - 8));
            const double mean = static_cast<double>(sampleSum) / (blockSize * blockSize);
            const double variance =
                std::max(0.0, static_cast<double>(sampleSquares) / (blockSize * blockSize) - mean * mean);
            // Clipped blocks still show how flat the picture is, but their noise reads low.
            variances.push_back(static_cast<float>(variance * samples8 * samples8));
            patchIndex += patchesPerBlock;
            if (clipped) {
                continue;
            }
            for (int32_t py = 0; py < blockSize; py += patchSize) {
                for (int32_t px = 0; px < blockSize; px += patchSize) {
                    const int64_t index =
                        patchIndex - patchesPerBlock + (py / patchSize) * 2 + px / patchSize;
                    if ((index + by) % patchStep != 0) {
                        continue;
                    }
                    addPatch(samples + static_cast<std::ptrdiff_t>(y0 + py) * pitch + x0 + px, pitch,
                             samples8);
                }
            }
            const double meanSquare = static_cast<double>(sum) / (blockSize * blockSize);
            blocks.push_back(static_cast<float>(std::sqrt(meanSquare) * scale));
        }
    }
}

void NoiseEstimator::addPlane(const uint8_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height) {
    addBlocks(samples, pitch, width, height, 8);
}

void NoiseEstimator::addPlane(const uint16_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                              int bitDepth) {
    addBlocks(samples, pitch, width, height, bitDepth);
}

double NoiseEstimator::blockQuantile(double q) const {
    if (blocks.empty()) {
        return 0.0;
    }
    std::vector<float> sorted(blocks);
    const double clamped = std::isfinite(q) ? std::clamp(q, 0.0, 1.0) : 0.0;
    const std::size_t k = static_cast<std::size_t>(clamped * static_cast<double>(sorted.size() - 1) + 0.5);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    return sorted[k];
}

NoiseEstimator::Selection NoiseEstimator::weakTextureSelection() const {
    uint64_t patches = 0;
    double energy = 0.0;
    for (const EnergyBin& bin : bins) {
        patches += bin.patches;
        energy += bin.highFrequencyEnergy;
    }
    if (patches == 0) {
        return {0.0, 0, 0};
    }
    // From all the patches, the selection narrows to those noise of the current estimate could give,
    // until it holds still. On clean pictures it narrows to the flattest patches and reads about 0.
    Selection selection{energy / static_cast<double>(patches), patches, binCount};
    const double share = medianChiSquareShare(lowFrequencyCount);
    // Never fewer than this: from a handful of patches the walk would stop wherever their noise happened
    // to read low. The flattest bins that hold them bound the selection from below.
    const uint64_t fewest = std::clamp<uint64_t>(patches / 8, 8, minimumSelection);
    int32_t narrowest = 0;
    for (uint64_t held = 0; narrowest < binCount && held < fewest; ++narrowest) {
        held += bins[static_cast<std::size_t>(narrowest)].patches;
    }
    for (int iteration = 0; iteration < 64; ++iteration) {
        const double threshold = selection.sigmaSquared * share;
        // The bins whose middle lies at or below the threshold.
        int32_t limit = 0;
        if (threshold > 0.0) {
            const double position = (std::log2(threshold) - lowestOctave) * binsPerOctave - 0.5;
            limit = static_cast<int32_t>(
                std::clamp(std::floor(position) + 1.0, 0.0, static_cast<double>(binCount)));
        }
        limit = std::max(limit, narrowest);
        if (limit == selection.bins) {
            break;
        }
        uint64_t selected = 0;
        double selectedEnergy = 0.0;
        for (int32_t i = 0; i < limit; ++i) {
            selected += bins[static_cast<std::size_t>(i)].patches;
            selectedEnergy += bins[static_cast<std::size_t>(i)].highFrequencyEnergy;
        }
        selection = {selectedEnergy / static_cast<double>(selected), selected, limit};
    }
    return selection;
}

double NoiseEstimator::sigma() const {
    return std::sqrt(weakTextureSelection().sigmaSquared);
}

double NoiseEstimator::weakTextureShare() const {
    uint64_t patches = 0;
    for (const EnergyBin& bin : bins) {
        patches += bin.patches;
    }
    return patches == 0 ? 0.0
                        : static_cast<double>(weakTextureSelection().patches) / static_cast<double>(patches);
}

double NoiseEstimator::typicalVariance() const {
    if (variances.empty()) {
        return 0.0;
    }
    std::vector<float> sorted(variances);
    const auto quarter = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 4);
    std::nth_element(sorted.begin(), quarter, sorted.end());
    return *quarter;
}

double NoiseEstimator::detailBeneath(double noiseSigma) const {
    const double noise = std::isfinite(noiseSigma) ? noiseSigma : 0.0;
    return std::sqrt(std::max(0.0, typicalVariance() - noise * noise));
}

double estimateNoise(const uint8_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height) {
    NoiseEstimator estimator;
    estimator.addPlane(samples, pitch, width, height);
    return estimator.sigma();
}

double estimateNoise(const uint16_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                     int bitDepth) {
    NoiseEstimator estimator;
    estimator.addPlane(samples, pitch, width, height, bitDepth);
    return estimator.sigma();
}

}  // namespace Filtering::Quillix
