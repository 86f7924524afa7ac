#include "analysis/noise_estimate.h"

#include <algorithm>
#include <cmath>

namespace Filtering::Quillix {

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
            if (clipped) {
                continue;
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
