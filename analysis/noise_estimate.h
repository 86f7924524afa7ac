#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Filtering::Quillix {

// Estimates the standard deviation of white noise in a plane, robust to texture and edges.
//
// The picture is cut into 16x16 blocks; blocks whose support holds a clipped sample (0 or the largest
// code) are left out: clipping flattens the noise there. Each block's four 8x8 patches are taken to the
// orthonormal 2-D DCT, where white noise of standard deviation s gives every coefficient variance s^2,
// independently of the others. The 35 low-frequency coefficients (0 < u + v <= 7) carry most texture; the
// 28 high-frequency ones (u + v >= 8) carry the noise and what little texture reaches that far. A patch
// counts as weak texture when its low-frequency energy is at most what noise alone gives in half the
// patches (the median of s^2 chi-square with 35 degrees); the estimate is the mean high-frequency energy
// per coefficient over the weak-texture patches, and s is found as the fixed point of that selection.
// Because the two sets of coefficients are independent under the noise, selecting on one does not bias
// the other: on pure noise the estimate is unbiased, and on foliage it does not read the texture.
//
// Each block also gives the RMS of the residual r = I * N with N = [[1,-2,1],[-2,4,-2],[1,-2,1]] over the
// block (white noise gives var(r) = 36 s^2), whose quantiles (blockQuantile) say how much texture the
// picture has, and its sample variance (typicalVariance, detail).
//
// Estimates are in 8-bit levels whatever the bit depth: a 10-bit sample of 4 reads as 1.
class NoiseEstimator {
public:
    static constexpr int32_t blockSize = 16;
    static constexpr int32_t patchSize = 8;
    // Coefficients with 0 < u + v <= lowFrequencyLimit select the patches; the rest above it measure.
    static constexpr int32_t lowFrequencyLimit = 7;
    static constexpr int32_t lowFrequencyCount = 35;
    static constexpr int32_t highFrequencyCount = patchSize * patchSize - 1 - lowFrequencyCount;
    static constexpr int32_t patchesPerBlock = (blockSize / patchSize) * (blockSize / patchSize);
    // At most about this many patches of one plane are transformed (a 1080p luma plane has 32640):
    // enough for the estimate, and the probe's cost stays near that of the block statistics.
    static constexpr int64_t patchBudget = 4096;
    // The selection holds at least this many patches (fewer on planes of under 8 times as many).
    static constexpr uint64_t minimumSelection = 128;
    static constexpr double percentile = 0.10;
    // The 10th percentile of the block values over s, measured on white Gaussian noise (see the test
    // that re-derives it).
    static constexpr double blockPercentileRatio = 0.8920;

    NoiseEstimator();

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
    // The estimated standard deviation from the weak-texture patches, in 8-bit levels (0 without blocks).
    double sigma() const;
    // The block percentile over its ratio on white noise: reads high on dense texture such as foliage.
    double residualSigma() const { return blockPercentile() / blockPercentileRatio; }
    // The share of the patches that the estimate was taken over (0 without blocks).
    double weakTextureShare() const;
    // How much detail the picture has beneath the noise, in 8-bit levels: the standard deviation left
    // in the flatter blocks (the first quartile of the blocks' sample variances) once the noise's is
    // taken out. Flat, drawn pictures read about 0 to 1, camera footage about 5.
    double detail() const { return detailBeneath(sigma()); }
    // The same beneath noise of a given standard deviation, and that quartile of the variances itself.
    double detailBeneath(double noiseSigma) const;
    double typicalVariance() const;
    void clear();

private:
    // Patches are grouped by their low-frequency energy per coefficient on a logarithmic scale, fine
    // enough (binsPerOctave) that a selection by energy can be made from the groups alone.
    static constexpr int32_t binsPerOctave = 16;
    static constexpr int32_t lowestOctave = -12;
    static constexpr int32_t octaves = 36;
    static constexpr int32_t binCount = binsPerOctave * octaves;
    struct EnergyBin {
        uint64_t patches = 0;
        double highFrequencyEnergy = 0.0;  // summed over the patches, per coefficient
    };
    struct Selection {
        double sigmaSquared;
        uint64_t patches;
        int32_t bins;
    };

    template <typename Sample>
    void addBlocks(const Sample* samples, std::ptrdiff_t pitch, int32_t width, int32_t height, int bitDepth);
    template <typename Sample>
    void addPatch(const Sample* origin, std::ptrdiff_t pitch, double toEightBit);
    Selection weakTextureSelection() const;

    std::vector<float> blocks;
    // Sample variance of each block, in squared 8-bit levels.
    std::vector<float> variances;
    std::vector<EnergyBin> bins;
    // The 8-point orthonormal DCT-II: dct[u][x].
    double dct[patchSize][patchSize];
};

// The estimate for one plane on its own.
double estimateNoise(const uint8_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height);
double estimateNoise(const uint16_t* samples, std::ptrdiff_t pitch, int32_t width, int32_t height,
                     int bitDepth);

}  // namespace Filtering::Quillix
