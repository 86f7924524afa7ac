#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Filtering::Quillix {

// Estimates the standard deviation of white noise in a plane, robust to texture and edges.
//
// Each sample's residual r = I * N with N = [[1,-2,1],[-2,4,-2],[1,-2,1]] removes everything that is
// locally linear; white noise of standard deviation s gives var(r) = 36 s^2. The RMS of r / 6 over each
// whole 16x16 block of residuals is one block value; texture and edges only raise block values, so the
// low end of their distribution reads the noise alone. The estimate is the 10th percentile of the block
// values pooled over every plane added, divided by the ratio that percentile has to s on pure white
// Gaussian noise (blockPercentileRatio). Blocks whose support holds a clipped sample (0 or the largest
// code) are left out: clipping flattens the noise there.
//
// Estimates are in 8-bit levels whatever the bit depth: a 10-bit sample of 4 reads as 1.
class NoiseEstimator {
public:
    static constexpr int32_t blockSize = 16;
    static constexpr double percentile = 0.10;
    // The 10th percentile of the block values over s, measured on white Gaussian noise (see the test
    // that re-derives it).
    static constexpr double blockPercentileRatio = 0.8920;

    // Adds the blocks of one plane; pitch counts samples. Planes smaller than 18x18 add nothing.
    void addPlane(const uint8_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height);
    // bitDepth 8 to 16; samples above the largest code of bitDepth count as clipped.
    void addPlane(const uint16_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height, int bitDepth);

    std::size_t blockCount() const { return blocks.size(); }
    // The 10th percentile of the block values, in 8-bit levels (0 without blocks).
    double blockPercentile() const { return blockQuantile(percentile); }
    // Any quantile q (0 to 1) of the block values: how far the upper ones rise above the noise says how
    // much texture the picture has.
    double blockQuantile(double q) const;
    // The estimated standard deviation, in 8-bit levels (0 without blocks).
    double sigma() const { return blockPercentile() / blockPercentileRatio; }
    // How much detail the picture has beneath the noise, in 8-bit levels: the standard deviation left
    // in the flatter blocks (the first quartile of the blocks' sample variances) once the noise's is
    // taken out. Flat, drawn pictures read about 0 to 1, camera footage about 5.
    double detail() const { return detailBeneath(sigma()); }
    // The same beneath noise of a given standard deviation, and that quartile of the variances itself.
    double detailBeneath(double noiseSigma) const;
    double typicalVariance() const;
    void clear() {
        blocks.clear();
        variances.clear();
    }

private:
    template <typename Sample>
    void addBlocks(const Sample* samples, std::ptrdiff_t pitch, int32_t width, int32_t height, int bitDepth);

    std::vector<float> blocks;
    // Sample variance of each block, in squared 8-bit levels.
    std::vector<float> variances;
};

// The estimate for one plane on its own.
double estimateNoise(const uint8_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height);
double estimateNoise(const uint16_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                     int bitDepth);

}  // namespace Filtering::Quillix
