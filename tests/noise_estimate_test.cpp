#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "analysis/noise_estimate.h"

namespace Filtering::Quillix {
namespace {

// A smooth, strongly textured picture: gradients, an edge, fine stripes and blobs, values in 30..225
// so that added noise of the sigmas tested seldom clips.
double texture(int32_t x, int32_t y) {
    const double gradient = 40.0 + 0.15 * x + 0.1 * y;
    const double edge = x > 150 ? 50.0 : 0.0;
    const double stripes = 25.0 * std::sin(0.25 * x + 0.11 * y);
    const double blobs = 20.0 * std::sin(0.05 * x) * std::cos(0.07 * y);
    return std::clamp(gradient + edge + stripes + blobs, 30.0, 225.0);
}

struct Picture {
    int32_t width;
    int32_t height;
    std::vector<uint16_t> samples;
};

// texture (or a flat grey) at bitDepth plus white Gaussian noise of sigma 8-bit levels, rounded.
Picture makePicture(int32_t width, int32_t height, double sigma, int bitDepth, bool textured, uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double scale = std::ldexp(1.0, bitDepth - 8);
    const double largest = std::ldexp(1.0, bitDepth) - 1.0;
    Picture p{width, height, std::vector<uint16_t>(static_cast<std::size_t>(width) * height)};
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double value = ((textured ? texture(x, y) : 128.0) + sigma * noise(random)) * scale;
            p.samples[static_cast<std::size_t>(y) * width + x] =
                static_cast<uint16_t>(std::clamp(std::nearbyint(value), 0.0, largest));
        }
    }
    return p;
}

std::vector<uint8_t> toBytes(const Picture& p) {
    return std::vector<uint8_t>(p.samples.begin(), p.samples.end());
}

// The ratio of the block percentile to sigma, re-derived on pure white Gaussian noise at 16 bits (where
// rounding adds nothing measurable): it must match the constant the estimator divides by.
TEST(NoiseEstimate, BlockPercentileRatioMatchesWhiteGaussianNoise) {
    NoiseEstimator estimator;
    const double sigma = 20.0;  // 8-bit levels: 5120 codes at 16 bits around 32768, never clipped
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const Picture p = makePicture(514, 514, sigma, 16, false, seed);
        estimator.addPlane(p.samples.data(), p.width, p.width, p.height, 16);
    }
    ASSERT_EQ(estimator.blockCount(), 4u * 32 * 32);
    const double ratio = estimator.blockPercentile() / sigma;
    EXPECT_NEAR(ratio, NoiseEstimator::blockPercentileRatio, 0.004) << "measured ratio " << ratio;
    std::printf("ratio %.5f\n", ratio);
}

// Known sigma on a textured picture, at 8 bits and at 10 and 16 bits (estimates in 8-bit levels).
TEST(NoiseEstimate, ReadsKnownSigmaOnTexture) {
    struct Case {
        double sigma;
        int bitDepth;
    };
    const Case cases[] = {{3, 8}, {5, 8}, {10, 8}, {20, 8}, {3, 10}, {10, 10}, {8, 16}};
    for (const Case& c : cases) {
        const Picture p = makePicture(320, 240, c.sigma, c.bitDepth, true, 7);
        const double estimate = c.bitDepth == 8
                                    ? estimateNoise(toBytes(p).data(), p.width, p.width, p.height)
                                    : estimateNoise(p.samples.data(), p.width, p.width, p.height, c.bitDepth);
        EXPECT_NEAR(estimate, c.sigma, 0.08 * c.sigma)
            << "sigma " << c.sigma << " at " << c.bitDepth << " bits";
    }
}

// Foliage-like: oriented sinusoids of 0.4 to 2 radians per sample (amplitude falling as 1 / frequency,
// 30 levels RMS) everywhere but five flat discs of radius 24, about 12 % of the picture and fewer than
// 10 % of the blocks, so that no low share of whole blocks is free of texture.
double denseTexture(int32_t x, int32_t y) {
    constexpr int waves = 24;
    constexpr double gaps[5][2] = {{50, 50}, {270, 50}, {160, 120}, {50, 190}, {270, 190}};
    for (const auto& gap : gaps) {
        if ((x - gap[0]) * (x - gap[0]) + (y - gap[1]) * (y - gap[1]) < 24.0 * 24.0) {
            return 128.0;
        }
    }
    double sum = 0.0;
    for (int i = 0; i < waves; ++i) {
        const double frequency = 0.4 + 1.6 * i / waves;
        const double angle = 2.4 * i;
        sum += std::sin(frequency * (std::cos(angle) * x + std::sin(angle) * y) + 1.7 * i * i) / frequency;
    }
    return 128.0 + 7.37 * sum;
}

// Four frames of the dense texture at bitDepth with white Gaussian noise of sigma 8-bit levels.
NoiseEstimator denseTextureEstimate(double sigma, int bitDepth, uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double scale = std::ldexp(1.0, bitDepth - 8);
    const double largest = std::ldexp(1.0, bitDepth) - 1.0;
    constexpr int32_t width = 320;
    constexpr int32_t height = 240;
    static const std::vector<double> clean = [] {
        std::vector<double> values(static_cast<std::size_t>(width) * height);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                values[static_cast<std::size_t>(y) * width + x] = denseTexture(x, y);
            }
        }
        return values;
    }();
    std::vector<uint16_t> samples(clean.size());
    std::vector<uint8_t> bytes(samples.size());
    NoiseEstimator estimator;
    for (int frame = 0; frame < 4; ++frame) {
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                const double value = (clean[i] + sigma * noise(random)) * scale;
                samples[i] = static_cast<uint16_t>(std::clamp(std::nearbyint(value), 0.0, largest));
            }
        }
        if (bitDepth == 8) {
            std::copy(samples.begin(), samples.end(), bytes.begin());
            estimator.addPlane(bytes.data(), width, width, height);
        } else {
            estimator.addPlane(samples.data(), width, width, height, bitDepth);
        }
    }
    return estimator;
}

// The 10th percentile of the blocks lands on texture here and reads 6 to 35 % high (the residual
// figure is checked to stay fooled, so the fixture keeps testing what it was made for); the
// weak-texture patches of the flat gaps read the noise within 4 %.
TEST(NoiseEstimate, ReadsKnownSigmaOnDenseTextureWithFewFlatGaps) {
    struct Case {
        double sigma;
        int bitDepth;
    };
    const Case cases[] = {{2, 8}, {3, 8}, {5, 8}, {10, 8}, {3, 10}, {5, 12}};
    for (const Case& c : cases) {
        const NoiseEstimator estimator = denseTextureEstimate(c.sigma, c.bitDepth, 7);
        EXPECT_NEAR(estimator.sigma(), c.sigma, 0.04 * c.sigma)
            << "sigma " << c.sigma << " at " << c.bitDepth << " bits";
        if (c.sigma <= 5) {
            EXPECT_GT(estimator.residualSigma(), 1.05 * c.sigma)
                << "sigma " << c.sigma << " at " << c.bitDepth << " bits";
        }
    }
    EXPECT_LT(denseTextureEstimate(0.0, 8, 7).sigma(), 0.3);
}

TEST(NoiseEstimate, CleanTextureReadsUnderOneLevel) {
    const Picture p = makePicture(320, 240, 0.0, 8, true, 1);
    const double estimate = estimateNoise(toBytes(p).data(), p.width, p.width, p.height);
    EXPECT_LT(estimate, 1.0);
}

// The pitch is honoured (samples beyond the width are never read as picture) and clipped blocks are
// left out: a plane half saturated at 255 reads the noise of the other half.
TEST(NoiseEstimate, HonoursPitchAndSkipsClippedBlocks) {
    const Picture p = makePicture(200, 100, 6.0, 8, true, 3);
    const int32_t pitch = 256;
    std::vector<uint8_t> padded(static_cast<std::size_t>(pitch) * p.height, 0);
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t x = 0; x < p.width; ++x) {
            padded[static_cast<std::size_t>(y) * pitch + x] =
                static_cast<uint8_t>(x < 100 ? p.samples[static_cast<std::size_t>(y) * p.width + x] : 255);
        }
        for (int32_t x = p.width; x < pitch; ++x) {
            padded[static_cast<std::size_t>(y) * pitch + x] = static_cast<uint8_t>((x * 97 + y * 31) & 255);
        }
    }
    NoiseEstimator estimator;
    estimator.addPlane(padded.data(), pitch, p.width, p.height);
    EXPECT_EQ(estimator.blockCount(), 6u * 6);  // the blocks wholly in the left half
    EXPECT_NEAR(estimator.sigma(), 6.0, 0.6);
}

// The detail beneath the noise tells a flat picture from a textured one at any noise level.
TEST(NoiseEstimate, DetailSeparatesFlatFromTexturedPictures) {
    for (double sigma : {3.0, 8.0, 15.0}) {
        const Picture flat = makePicture(320, 240, sigma, 8, false, 11);
        const Picture textured = makePicture(320, 240, sigma, 8, true, 12);
        NoiseEstimator flatEstimate;
        NoiseEstimator texturedEstimate;
        flatEstimate.addPlane(toBytes(flat).data(), flat.width, flat.width, flat.height);
        texturedEstimate.addPlane(toBytes(textured).data(), textured.width, textured.width, textured.height);
        EXPECT_LT(flatEstimate.detail(), 1.5) << sigma;
        EXPECT_GT(texturedEstimate.detail(), 5.0) << sigma;
        // Beneath no noise at all, the flat picture's detail is the noise itself.
        EXPECT_NEAR(flatEstimate.detailBeneath(0.0), sigma, 0.15 * sigma) << sigma;
    }
}

// Small planes, pooled over frames as the probe pools them (a chroma plane of a small clip, a field):
// fewer patches than the selection's usual minimum still read the noise.
TEST(NoiseEstimate, SmallPlanesPooledOverFrames) {
    struct Case {
        int32_t width;
        int32_t height;
        int frames;
    };
    const Case cases[] = {{18, 18, 40}, {40, 24, 20}, {64, 48, 10}, {160, 120, 1}};
    for (const Case& c : cases) {
        for (double sigma : {2.0, 6.0}) {
            NoiseEstimator estimator;
            for (int frame = 0; frame < c.frames; ++frame) {
                const Picture p = makePicture(c.width, c.height, sigma, 8, true, 100 + frame);
                estimator.addPlane(toBytes(p).data(), p.width, p.width, p.height);
            }
            EXPECT_NEAR(estimator.sigma(), sigma, 0.1 * sigma)
                << c.width << "x" << c.height << " x" << c.frames << " at sigma " << sigma;
        }
    }
}

TEST(NoiseEstimate, TinyOrEmptyPlanesGiveZero) {
    const std::vector<uint8_t> samples(17 * 40, 100);
    EXPECT_EQ(estimateNoise(samples.data(), 17, 17, 40), 0.0);
    EXPECT_EQ(estimateNoise(static_cast<const uint8_t*>(nullptr), 0, 0, 0), 0.0);
    NoiseEstimator estimator;
    EXPECT_EQ(estimator.sigma(), 0.0);
    EXPECT_EQ(estimator.detail(), 0.0);
}

// Extreme 16-bit content (a checkerboard of 1 and 65534) must neither overflow nor read as small: it
// reads at least its own standard deviation, 128 8-bit levels.
TEST(NoiseEstimate, ExtremeSixteenBitSamples) {
    std::vector<uint16_t> samples(66 * 66);
    for (int32_t y = 0; y < 66; ++y) {
        for (int32_t x = 0; x < 66; ++x) {
            samples[static_cast<std::size_t>(y) * 66 + x] = ((x + y) & 1) != 0 ? 65534 : 1;
        }
    }
    const double estimate = estimateNoise(samples.data(), 66, 66, 66, 16);
    EXPECT_GT(estimate, 128.0);
    EXPECT_TRUE(std::isfinite(estimate));
}

}  // namespace
}  // namespace Filtering::Quillix
