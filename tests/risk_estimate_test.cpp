#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "analysis/risk_estimate.h"

namespace Filtering::Quillix {
namespace {

// A frame that owns its samples; pitch wider than the width (padding) so that row addressing is tested.
template <typename Sample>
struct OwnedFrame {
    std::vector<Sample> storage[3];
    Frame<Sample> view;

    OwnedFrame(Colorspace c, int32_t width, int32_t height, int32_t padding = 3) {
        Plane<Sample> planes[3];
        for (int p = 0; p < planeCount(c); ++p) {
            const int32_t w = planeWidth(c, p, width);
            const int32_t h = planeHeight(c, p, height);
            storage[p].assign(static_cast<std::size_t>((w + padding) * h), Sample{0});
            planes[p] = Plane<Sample>(storage[p].data(), w + padding, w, h);
        }
        view = Frame<Sample>(c, planes);
    }
    Sample& at(int p, int32_t x, int32_t y) { return view[p].row(y)[x]; }
    Sample at(int p, int32_t x, int32_t y) const { return view[p].row(y)[x]; }
};

using Frame8Buffer = OwnedFrame<uint8_t>;
using Frame16Buffer = OwnedFrame<uint16_t>;

// Clean content with smooth areas, edges and fine texture, so that smoothing has a real trade-off:
// a ramp, a bright square, and stripes of period 4 in the lower right quarter. In codes of bitDepth.
template <typename Sample>
void drawClean(OwnedFrame<Sample>& frame, int bitDepth, int32_t shift) {
    const double scale = std::ldexp(1.0, bitDepth - 8);
    for (int p = 0; p < frame.view.planeCount(); ++p) {
        const Plane<Sample>& plane = frame.view[p];
        for (int32_t y = 0; y < plane.height; ++y) {
            for (int32_t x = 0; x < plane.width; ++x) {
                double v = 60.0 + 1.2 * x + 0.4 * y + 20.0 * p;
                if (x > plane.width / 4 + shift && x < plane.width / 2 + shift && y > plane.height / 4 &&
                    y < plane.height / 2) {
                    v += 70.0;
                }
                if (x > plane.width / 2 && y > plane.height / 2) {
                    v += ((x + shift) / 2) % 2 == 0 ? 12.0 : -12.0;
                }
                frame.at(p, x, y) = static_cast<Sample>(std::lround(std::clamp(v, 0.0, 255.0) * scale));
            }
        }
    }
}

template <typename Sample>
void addGaussianNoise(const OwnedFrame<Sample>& clean, OwnedFrame<Sample>& noisy, int bitDepth, double sigma,
                      uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double scale = std::ldexp(1.0, bitDepth - 8);
    const double largest = std::ldexp(1.0, bitDepth) - 1.0;
    for (int p = 0; p < clean.view.planeCount(); ++p) {
        for (int32_t y = 0; y < clean.view[p].height; ++y) {
            for (int32_t x = 0; x < clean.view[p].width; ++x) {
                const double v = std::round(clean.at(p, x, y) + sigma * scale * gauss(random));
                noisy.at(p, x, y) = static_cast<Sample>(std::clamp(v, 0.0, largest));
            }
        }
    }
}

// The smoothers the estimate is checked on: identity, a constant, and a 3x3 box blur mixed with the
// input by strength (0 the input, 1 the full blur), rounded, edges replicated.
enum class Smoother { Identity, Constant, Blur };
struct SmootherChoice {
    Smoother kind;
    double strength;
};

template <typename Sample>
void smooth(const OwnedFrame<Sample>& in, OwnedFrame<Sample>& out, SmootherChoice choice) {
    for (int p = 0; p < in.view.planeCount(); ++p) {
        const Plane<Sample>& plane = in.view[p];
        for (int32_t y = 0; y < plane.height; ++y) {
            for (int32_t x = 0; x < plane.width; ++x) {
                double v = in.at(p, x, y);
                if (choice.kind == Smoother::Constant) {
                    v = 100.0;
                } else if (choice.kind == Smoother::Blur) {
                    double sum = 0.0;
                    for (int32_t dy = -1; dy <= 1; ++dy) {
                        for (int32_t dx = -1; dx <= 1; ++dx) {
                            sum += in.at(p, std::clamp(x + dx, 0, plane.width - 1),
                                         std::clamp(y + dy, 0, plane.height - 1));
                        }
                    }
                    v += choice.strength * (sum / 9.0 - v);
                }
                out.at(p, x, y) = static_cast<Sample>(std::lround(v));
            }
        }
    }
}

template <typename Sample>
double meanSquaredError(const OwnedFrame<Sample>& a, const OwnedFrame<Sample>& b, int p) {
    double sum = 0.0;
    const Plane<Sample>& plane = a.view[p];
    for (int32_t y = 0; y < plane.height; ++y) {
        for (int32_t x = 0; x < plane.width; ++x) {
            const double d = static_cast<double>(a.at(p, x, y)) - static_cast<double>(b.at(p, x, y));
            sum += d * d;
        }
    }
    return sum / (static_cast<double>(plane.width) * plane.height);
}

struct RiskAndError {
    double risk[3];
    double error[3];
};

// The estimate and the true error (against the clean frames, in squared 8-bit levels) of one smoother,
// over frames of noisy content.
template <typename Sample>
RiskAndError measure(SmootherChoice choice, Colorspace c, int bitDepth, double sigma, int frames) {
    const int32_t width = 96;
    const int32_t height = 80;
    OwnedFrame<Sample> clean(c, width, height), noisy(c, width, height), perturbed(c, width, height);
    OwnedFrame<Sample> output(c, width, height), perturbedOutput(c, width, height);
    RiskAccumulator risk(bitDepth);
    double error[3] = {0.0, 0.0, 0.0};
    const double scale = std::ldexp(1.0, bitDepth - 8);
    for (int n = 0; n < frames; ++n) {
        drawClean(clean, bitDepth, n);
        addGaussianNoise(clean, noisy, bitDepth, sigma, 100u + static_cast<uint32_t>(n));
        if constexpr (sizeof(Sample) == 1) {
            perturbFrame(noisy.view, perturbed.view, defaultPerturbationSeed, n);
        } else {
            perturbFrame(noisy.view, perturbed.view, bitDepth, defaultPerturbationSeed, n);
        }
        smooth(noisy, output, choice);
        smooth(perturbed, perturbedOutput, choice);
        risk.addFrame(noisy.view, perturbed.view, output.view, perturbedOutput.view);
        for (int p = 0; p < planeCount(c); ++p) {
            error[p] += meanSquaredError(output, clean, p) / (scale * scale) / frames;
        }
    }
    RiskAndError result{};
    for (int p = 0; p < planeCount(c); ++p) {
        result.risk[p] = risk.risk(p, sigma);
        result.error[p] = error[p];
    }
    return result;
}

// Averaged over frames, the estimate is close to the true error of each smoother, at every depth and on
// subsampled chroma; the identity scores sigma^2 exactly, since its divergence is exactly 1.
TEST(RiskEstimate, TracksTheTrueErrorOfSmoothers) {
    struct Case {
        SmootherChoice choice;
        int bitDepth;
        double sigma;
    };
    const Case cases[] = {
        {{Smoother::Identity, 0.0}, 8, 6.0},  {{Smoother::Constant, 0.0}, 8, 6.0},
        {{Smoother::Blur, 0.3}, 8, 6.0},      {{Smoother::Blur, 1.0}, 8, 6.0},
        {{Smoother::Blur, 0.6}, 8, 12.0},     {{Smoother::Blur, 0.6}, 10, 6.0},
        {{Smoother::Identity, 0.0}, 16, 6.0}, {{Smoother::Blur, 1.0}, 16, 3.0},
    };
    for (const Case& k : cases) {
        const RiskAndError r = k.bitDepth == 8
                                   ? measure<uint8_t>(k.choice, Colorspace::I420, k.bitDepth, k.sigma, 6)
                                   : measure<uint16_t>(k.choice, Colorspace::I420, k.bitDepth, k.sigma, 6);
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(::testing::Message()
                         << "kind " << static_cast<int>(k.choice.kind) << " strength " << k.choice.strength
                         << " depth " << k.bitDepth << " sigma " << k.sigma << " plane " << p);
            if (k.choice.kind == Smoother::Identity) {
                EXPECT_NEAR(r.risk[p], k.sigma * k.sigma, 1e-9);
            }
            // Within 4 % of the error or a tenth of a squared level: far tighter than the gaps between
            // candidates a search ranks.
            EXPECT_NEAR(r.risk[p], r.error[p], std::max(0.04 * r.error[p], 0.1));
        }
    }
}

// A constant output has no divergence: its estimate is its mean squared distance to the input less
// sigma^2, exactly.
TEST(RiskEstimate, ConstantOutputScoresItsDistanceLessTheNoise) {
    Frame8Buffer noisy(Colorspace::Gray, 5, 4), perturbed(Colorspace::Gray, 5, 4);
    Frame8Buffer output(Colorspace::Gray, 5, 4), perturbedOutput(Colorspace::Gray, 5, 4);
    double sum = 0.0;
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 5; ++x) {
            noisy.at(0, x, y) = static_cast<uint8_t>(90 + 7 * x + 3 * y);
            output.at(0, x, y) = perturbedOutput.at(0, x, y) = 100;
            sum += std::pow(100.0 - noisy.at(0, x, y), 2.0);
        }
    }
    perturbFrame(noisy.view, perturbed.view, 7, 0);
    RiskAccumulator risk;
    risk.addFrame(noisy.view, perturbed.view, output.view, perturbedOutput.view);
    EXPECT_DOUBLE_EQ(risk.risk(0, 4.0), sum / 20.0 - 16.0);
    EXPECT_EQ(risk.sums(0).samples, 20);
}

// The estimate orders smoothing strengths as the true error does wherever the true errors differ by more
// than 2 %, and its choice loses less than 1 % against the best strength, on luma and chroma.
TEST(RiskEstimate, RanksSmoothingStrengthsAsTheTrueError) {
    const double strengths[] = {0.0, 0.25, 0.5, 0.75, 1.0};
    std::vector<RiskAndError> results;
    for (double s : strengths) {
        results.push_back(measure<uint8_t>({Smoother::Blur, s}, Colorspace::I420, 8, 5.0, 6));
    }
    for (int p = 0; p < 3; ++p) {
        std::size_t chosen = 0;
        std::size_t best = 0;
        for (std::size_t i = 0; i < results.size(); ++i) {
            chosen = results[i].risk[p] < results[chosen].risk[p] ? i : chosen;
            best = results[i].error[p] < results[best].error[p] ? i : best;
            for (std::size_t j = 0; j < results.size(); ++j) {
                const double gap = results[i].error[p] - results[j].error[p];
                if (std::abs(gap) > 0.02 * std::min(results[i].error[p], results[j].error[p])) {
                    EXPECT_EQ(results[i].risk[p] < results[j].risk[p], gap < 0.0)
                        << "plane " << p << " strengths " << strengths[i] << " and " << strengths[j];
                }
            }
        }
        EXPECT_LT(results[chosen].error[p], 1.01 * results[best].error[p]) << "plane " << p;
    }
}

// At the ends of the range the step that would leave it is not applied: the sample keeps its value and
// counts as no step, so the identity still scores sigma^2 exactly on a saturated frame. Elsewhere the
// steps are one 8-bit level, scaled to the depth, with both signs about equally often.
TEST(RiskEstimate, PerturbationIsClippedToTheSampleRange) {
    struct Case {
        int bitDepth;
        int32_t value;
        int32_t expectedStep;
        int32_t levels = 1;
    };
    const Case cases[] = {
        {8, 0, 1},         {8, 255, 1},      {8, 128, 1},    {10, 0, 4},   {10, 1023, 4},
        {10, 1021, 4},     {16, 65535, 256}, {16, 100, 256}, {8, 2, 3, 3}, {8, 253, 3, 3},
        {10, 1000, 12, 3}, {8, 100, 16, 40}, {8, 100, 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "depth " << k.bitDepth << " value " << k.value << " levels " << k.levels);
        EXPECT_EQ(perturbationStep(k.bitDepth, k.levels), k.expectedStep);
        const int32_t largest = (1 << k.bitDepth) - 1;
        const int32_t width = 64;
        const int32_t height = 32;
        Frame16Buffer probe(Colorspace::Gray, width, height), moved(Colorspace::Gray, width, height);
        std::fill(probe.storage[0].begin(), probe.storage[0].end(), static_cast<uint16_t>(k.value));
        perturbFrame(probe.view, moved.view, k.bitDepth, 11, 2, k.levels);
        int64_t up = 0;
        int64_t down = 0;
        int64_t still = 0;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const int32_t step = int32_t{moved.at(0, x, y)} - k.value;
                ASSERT_TRUE(step == 0 || step == k.expectedStep || step == -k.expectedStep) << step;
                ASSERT_LE(moved.at(0, x, y), largest);
                up += step > 0;
                down += step < 0;
                still += step == 0;
            }
        }
        const bool canRise = k.value + k.expectedStep <= largest;
        const bool canFall = k.value - k.expectedStep >= 0;
        EXPECT_EQ(up > 0, canRise);
        EXPECT_EQ(down > 0, canFall);
        EXPECT_EQ(still > 0, !canRise || !canFall);
        // The signs are fair: 2048 samples, so each side is within 5 standard deviations of half.
        EXPECT_NEAR(static_cast<double>(up + (canRise ? 0 : still)), width * height / 2.0, 5.0 * 22.6);

        RiskAccumulator risk(k.bitDepth);
        risk.addFrame(probe.view, moved.view, probe.view, moved.view);
        EXPECT_NEAR(risk.risk(0, 3.0), 9.0, 1e-12);
        EXPECT_EQ(risk.sums(0).squaredStep,
                  static_cast<__int128>(up + down) * k.expectedStep * k.expectedStep);
    }
}

// The signs come from the seed, the frame and the position alone: the same for another pitch and for
// the probe overwritten in place, other for another frame or seed.
TEST(RiskEstimate, PerturbationIsReproducible) {
    Frame8Buffer probe(Colorspace::YV24, 70, 9, 0), tight(Colorspace::YV24, 70, 9, 0),
        padded(Colorspace::YV24, 70, 9, 13), inPlace(Colorspace::YV24, 70, 9, 0);
    for (int p = 0; p < 3; ++p) {
        std::fill(probe.storage[p].begin(), probe.storage[p].end(), uint8_t{100});
        inPlace.storage[p] = probe.storage[p];
    }
    perturbFrame(probe.view, tight.view, 5, 3);
    perturbFrame(probe.view, padded.view, 5, 3);
    perturbFrame(inPlace.view, inPlace.view, 5, 3);
    const auto samePlanes = [](const Frame8Buffer& a, const Frame8Buffer& b, int p) {
        for (int32_t y = 0; y < a.view[p].height; ++y) {
            for (int32_t x = 0; x < a.view[p].width; ++x) {
                if (a.at(p, x, y) != b.at(p, x, y)) {
                    return false;
                }
            }
        }
        return true;
    };
    for (int p = 0; p < 3; ++p) {
        EXPECT_TRUE(samePlanes(tight, padded, p)) << p;
        EXPECT_TRUE(samePlanes(tight, inPlace, p)) << p;
    }
    Frame8Buffer otherFrame(Colorspace::YV24, 70, 9, 0), otherSeed(Colorspace::YV24, 70, 9, 0);
    perturbFrame(probe.view, otherFrame.view, 5, 4);
    perturbFrame(probe.view, otherSeed.view, 6, 3);
    for (int p = 0; p < 3; ++p) {
        EXPECT_FALSE(samePlanes(tight, otherFrame, p)) << p;
        EXPECT_FALSE(samePlanes(tight, otherSeed, p)) << p;
    }
    // The planes of one frame draw their own signs.
    EXPECT_NE(tight.storage[0], tight.storage[1]);
}

// The central region: even offsets and sizes, centred, the whole frame at fraction 1 (rounded down to
// even), never empty on a frame of 2x2 or more; on subsampled chroma it halves.
TEST(RiskEstimate, CentralRegion) {
    struct Case {
        int32_t width, height;
        double fraction;
        PlaneRegion expected;
    };
    const Case cases[] = {
        {1920, 1080, 0.5, {480, 270, 960, 540}},
        {720, 576, 0.5, {180, 144, 360, 288}},
        {101, 51, 1.0, {0, 0, 100, 50}},
        {101, 51, 0.5, {24, 12, 50, 24}},
        {8, 8, 0.0, {2, 2, 2, 2}},
        {1, 1, 0.5, {0, 0, 1, 1}},
        {0, 0, 0.5, {0, 0, 0, 0}},
        {64, 32, std::nan(""), {0, 0, 64, 32}},
        {64, 32, 7.0, {0, 0, 64, 32}},
        {-5, 32, 0.5, {0, 8, 0, 16}},
    };
    for (const Case& k : cases) {
        const PlaneRegion r = centralRegion(k.width, k.height, k.fraction);
        SCOPED_TRACE(::testing::Message() << k.width << "x" << k.height << " at " << k.fraction);
        EXPECT_EQ(r.left, k.expected.left);
        EXPECT_EQ(r.top, k.expected.top);
        EXPECT_EQ(r.width, k.expected.width);
        EXPECT_EQ(r.height, k.expected.height);
    }
    const PlaneRegion chroma = planeRegion({480, 270, 960, 540}, Colorspace::I420, 1);
    EXPECT_EQ(chroma.left, 240);
    EXPECT_EQ(chroma.top, 135);
    EXPECT_EQ(chroma.width, 480);
    EXPECT_EQ(chroma.height, 270);
    const PlaneRegion sideBySide = planeRegion({480, 270, 960, 540}, Colorspace::YV16, 2);
    EXPECT_EQ(sideBySide.top, 270);
    EXPECT_EQ(sideBySide.width, 480);
}

// The probe's tiles: five of equal size, their width a multiple of 32 and their offsets and height even,
// inside the frame and apart from each other, of about the central region's area, centred on the four
// quarters and the frame; a frame too small for tiles of 64x48 keeps the central region alone.
TEST(RiskEstimate, ProbeRegions) {
    struct Case {
        int32_t width, height;
        std::size_t count;
        PlaneRegion first;
    };
    const Case cases[] = {
        {1920, 1080, 5, {272, 150, 416, 240}},
        {1280, 720, 5, {176, 100, 288, 160}},  // 286 rounds up
        {768, 576, 5, {112, 80, 160, 128}},
        {320, 240, 5, {48, 34, 64, 52}},
        {200, 240, 1, {50, 60, 100, 120}},  // tiles 45 wide round to 32
        {320, 211, 1, {80, 52, 160, 104}},  // tiles 46 high
        {0, 0, 1, {0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.width << "x" << k.height);
        const std::vector<PlaneRegion> tiles = probeRegions(k.width, k.height, 0.5);
        ASSERT_EQ(tiles.size(), k.count);
        EXPECT_EQ(tiles[0].left, k.first.left);
        EXPECT_EQ(tiles[0].top, k.first.top);
        EXPECT_EQ(tiles[0].width, k.first.width);
        EXPECT_EQ(tiles[0].height, k.first.height);
        if (k.count == 1) {
            continue;
        }
        const PlaneRegion central = centralRegion(k.width, k.height, 0.5);
        const double area = 5.0 * tiles[0].width * tiles[0].height;
        EXPECT_GT(area, 0.8 * central.width * central.height);
        EXPECT_LT(area, 1.1 * central.width * central.height);
        const int32_t centres[5][2] = {{1, 1}, {3, 1}, {2, 2}, {1, 3}, {3, 3}};
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const PlaneRegion& t = tiles[i];
            EXPECT_EQ(t.width, tiles[0].width);
            EXPECT_EQ(t.height, tiles[0].height);
            EXPECT_EQ(t.width % 32, 0);
            EXPECT_EQ(t.left % 2, 0);
            EXPECT_EQ(t.top % 2, 0);
            EXPECT_GE(t.left, 0);
            EXPECT_GE(t.top, 0);
            EXPECT_LE(t.left + t.width, k.width);
            EXPECT_LE(t.top + t.height, k.height);
            EXPECT_NEAR(t.left + t.width / 2.0, k.width * centres[i][0] / 4.0, 2.0);
            EXPECT_NEAR(t.top + t.height / 2.0, k.height * centres[i][1] / 4.0, 2.0);
            for (std::size_t j = 0; j < i; ++j) {
                const PlaneRegion& u = tiles[j];
                const bool apart = t.left >= u.left + u.width || u.left >= t.left + t.width ||
                                   t.top >= u.top + u.height || u.top >= t.top + t.height;
                EXPECT_TRUE(apart) << "tiles " << j << " and " << i << " overlap";
            }
        }
    }
}

// Blocks whose mean lies within two sigma of either end of the range are left out of the score, at every
// depth and on each plane by its own sigma; a plane with less than a tenth of its blocks left is scored
// whole; the samples left out count in no sum.
TEST(RiskEstimate, LeavesOutBlocksNearTheEndsOfTheRange) {
    struct Case {
        double level;  // of the upper left 8x8 block, in 8-bit levels; the rest at 128
        double sigma;
        bool kept;
    };
    const Case cases[] = {
        {20.0, 8.0, true},  {15.0, 8.0, false},  {0.0, 0.5, false},  {2.0, 0.5, true},
        {239.0, 8.0, true}, {240.0, 8.0, false}, {255.0, 0.0, true}, {128.0, 0.0, true},
    };
    for (const Case& k : cases) {
        for (int depth : {8, 10}) {
            SCOPED_TRACE(::testing::Message()
                         << k.level << " at sigma " << k.sigma << ", " << depth << " bits");
            const double scale = std::ldexp(1.0, depth - 8);
            const auto code = [&](double level) { return static_cast<int>(std::lround(level * scale)); };
            // 32x16 luma: eight 8x8 blocks; 4:4:4 so chroma has the same blocks, at its own sigma (which
            // keeps every block).
            Frame8Buffer marks(Colorspace::YV24, 32, 16);
            const double sigma[3] = {k.sigma, 0.0, 0.0};
            if (depth == 8) {
                Frame8Buffer frame(Colorspace::YV24, 32, 16);
                for (int p = 0; p < 3; ++p) {
                    for (int32_t y = 0; y < 16; ++y) {
                        for (int32_t x = 0; x < 32; ++x) {
                            frame.at(p, x, y) = static_cast<uint8_t>(x < 8 && y < 8 ? code(k.level) : 128);
                        }
                    }
                }
                markUnclipped(frame.view, sigma, marks.view);
            } else {
                Frame16Buffer frame(Colorspace::YV24, 32, 16);
                for (int p = 0; p < 3; ++p) {
                    for (int32_t y = 0; y < 16; ++y) {
                        for (int32_t x = 0; x < 32; ++x) {
                            frame.at(p, x, y) =
                                static_cast<uint16_t>(x < 8 && y < 8 ? code(k.level) : code(128));
                        }
                    }
                }
                markUnclipped(frame.view, depth, sigma, marks.view);
            }
            EXPECT_EQ(marks.at(0, 0, 0), k.kept ? 1 : 0);
            EXPECT_EQ(marks.at(0, 7, 7), k.kept ? 1 : 0);
            EXPECT_EQ(marks.at(0, 8, 0), 1);
            EXPECT_EQ(marks.at(0, 0, 8), 1);
            EXPECT_EQ(marks.at(1, 0, 0), 1);
        }
    }
    // Nearly all dark: the plane is scored whole.
    Frame8Buffer dark(Colorspace::YV24, 32, 16), marks(Colorspace::YV24, 32, 16);
    for (auto& plane : dark.storage) {
        std::fill(plane.begin(), plane.end(), uint8_t{3});
    }
    const double sigma[3] = {5.0, 5.0, 5.0};
    markUnclipped(dark.view, sigma, marks.view);
    EXPECT_EQ(marks.at(0, 31, 15), 1);
    // Left-out samples count in no sum: a frame whose left half is marked out scores as its right half.
    Frame8Buffer noisy(Colorspace::YV24, 32, 16), moved(Colorspace::YV24, 32, 16),
        output(Colorspace::YV24, 32, 16);
    std::mt19937 random(3);
    std::uniform_int_distribution<int> sample(20, 230);
    for (int p = 0; p < 3; ++p) {
        for (std::size_t i = 0; i < noisy.storage[p].size(); ++i) {
            noisy.storage[p][i] = static_cast<uint8_t>(sample(random));
            output.storage[p][i] = static_cast<uint8_t>(sample(random));
        }
        for (int32_t y = 0; y < 16; ++y) {
            for (int32_t x = 0; x < 32; ++x) {
                marks.at(p, x, y) = x >= 16 ? 1 : 0;
            }
        }
    }
    perturbFrame(noisy.view, moved.view, 4, 0);
    RiskAccumulator masked, right;
    masked.addOutput(noisy.view, moved.view, output.view, &marks.view);
    masked.addPerturbedOutput(noisy.view, moved.view, output.view, &marks.view);
    right.addFrame(noisy.view, moved.view, output.view, output.view, PlaneRegion{16, 0, 16, 16});
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(masked.sums(p).samples, right.sums(p).samples);
        EXPECT_TRUE(masked.sums(p).squaredResidual == right.sums(p).squaredResidual);
        EXPECT_TRUE(masked.sums(p).divergence == right.sums(p).divergence);
        EXPECT_TRUE(masked.sums(p).squaredStep == right.sums(p).squaredStep);
    }
}

// A probe run at 16 bits for an 8-bit video: the residual reads the output rounded to 8 bits, as the real
// run writes it (so it equals the 8-bit accumulator's exactly), while the divergence reads the fine output.
TEST(RiskEstimate, ResidualOfTheRoundedOutput) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> sample(0, 255), fraction(-128, 127);
    Frame8Buffer noisy(Colorspace::I420, 24, 12), moved(Colorspace::I420, 24, 12),
        output(Colorspace::I420, 24, 12);
    Frame16Buffer wideNoisy(Colorspace::I420, 24, 12), wideMoved(Colorspace::I420, 24, 12),
        fine(Colorspace::I420, 24, 12);
    for (int p = 0; p < 3; ++p) {
        for (std::size_t i = 0; i < noisy.storage[p].size(); ++i) {
            noisy.storage[p][i] = static_cast<uint8_t>(sample(random));
            // Fine outputs all over the range, the top ones rounding past 255 (written as 255).
            const int f = std::clamp(sample(random) * 256 + fraction(random), 0, 65535);
            fine.storage[p][i] = static_cast<uint16_t>(i % 7 == 0 ? 65535 - (i % 3) * 60 : f);
            const int rounded = std::min((fine.storage[p][i] + 128) >> 8, 255);
            output.storage[p][i] = static_cast<uint8_t>(rounded);
        }
    }
    perturbFrame(noisy.view, moved.view, 9, 0);
    for (int p = 0; p < 3; ++p) {
        for (std::size_t i = 0; i < noisy.storage[p].size(); ++i) {
            wideNoisy.storage[p][i] = static_cast<uint16_t>(noisy.storage[p][i] << 8);
            wideMoved.storage[p][i] = static_cast<uint16_t>(moved.storage[p][i] << 8);
        }
    }
    RiskAccumulator eight(8), deep(16, 8), plain(16);
    eight.addOutput(noisy.view, moved.view, output.view);
    deep.addOutput(wideNoisy.view, wideMoved.view, fine.view);
    plain.addOutput(wideNoisy.view, wideMoved.view, fine.view);
    for (int p = 0; p < 3; ++p) {
        EXPECT_TRUE(deep.sums(p).squaredResidual == eight.sums(p).squaredResidual * 65536);
        EXPECT_TRUE(deep.sums(p).squaredStep == eight.sums(p).squaredStep * 65536);
        EXPECT_TRUE(deep.sums(p).divergence == plain.sums(p).divergence);
        EXPECT_FALSE(deep.sums(p).squaredResidual == plain.sums(p).squaredResidual);
    }
    // Sums of other rounding do not mix.
    EXPECT_THROW(deep.merge(plain), std::invalid_argument);
}

// Only the region's samples count, on each plane at its own scale; a region reaching past the frame is
// cut to it.
TEST(RiskEstimate, ScoresOnlyTheRegion) {
    struct Case {
        PlaneRegion region;
        int64_t lumaSamples;
        int64_t chromaSamples;
    };
    const Case cases[] = {
        {{0, 0, 16, 12}, 192, 48}, {{4, 2, 8, 6}, 48, 12}, {{8, 6, 100, 100}, 48, 12},
        {{-4, -4, 8, 8}, 16, 4},   {{20, 0, 4, 4}, 0, 0},
    };
    Frame8Buffer noisy(Colorspace::I420, 16, 12), moved(Colorspace::I420, 16, 12);
    // Outside the region the output is far off; inside it equals the input.
    Frame8Buffer output(Colorspace::I420, 16, 12), movedOutput(Colorspace::I420, 16, 12);
    for (int p = 0; p < 3; ++p) {
        std::fill(noisy.storage[p].begin(), noisy.storage[p].end(), uint8_t{50});
    }
    perturbFrame(noisy.view, moved.view, 1, 0);
    for (const Case& k : cases) {
        RiskAccumulator risk;
        for (int p = 0; p < 3; ++p) {
            const PlaneRegion r = planeRegion(k.region, Colorspace::I420, p);
            for (int32_t y = 0; y < noisy.view[p].height; ++y) {
                for (int32_t x = 0; x < noisy.view[p].width; ++x) {
                    const bool inside =
                        x >= r.left && x < r.left + r.width && y >= r.top && y < r.top + r.height;
                    output.at(p, x, y) = inside ? noisy.at(p, x, y) : 250;
                    movedOutput.at(p, x, y) = inside ? moved.at(p, x, y) : 250;
                }
            }
        }
        risk.addFrame(noisy.view, moved.view, output.view, movedOutput.view, k.region);
        EXPECT_EQ(risk.sums(0).samples, k.lumaSamples);
        EXPECT_EQ(risk.sums(1).samples, k.chromaSamples);
        EXPECT_EQ(risk.sums(2).samples, k.chromaSamples);
        EXPECT_EQ(risk.sums(0).squaredResidual, 0);
        if (k.lumaSamples > 0) {
            EXPECT_DOUBLE_EQ(risk.risk(0, 2.0), 4.0);
        } else {
            EXPECT_TRUE(std::isnan(risk.risk(0, 2.0)));
        }
    }
}

// The probe's output and the perturbed probe's output added apart (as runs on other threads add them) and
// merged give exactly the sums of adding them together, at 8 bits and deep, whichever half comes first.
TEST(RiskEstimate, HalvesAddedApartAndMergedEqualTheWhole) {
    std::mt19937 random(7);
    const auto fill = [&random](auto& frame, int bitDepth) {
        std::uniform_int_distribution<int> sample(0, (1 << bitDepth) - 1);
        for (auto& plane : frame.storage) {
            for (auto& v : plane) {
                v = static_cast<std::remove_reference_t<decltype(v)>>(sample(random));
            }
        }
    };
    const auto check = [&](auto& noisy, auto& moved, auto& output, auto& movedOutput, int bitDepth) {
        for (int round = 0; round < 3; ++round) {
            fill(noisy, bitDepth);
            fill(output, bitDepth);
            fill(movedOutput, bitDepth);
            if constexpr (std::is_same_v<std::remove_reference_t<decltype(noisy)>, Frame8Buffer>) {
                perturbFrame(noisy.view, moved.view, 5, round);
            } else {
                perturbFrame(noisy.view, moved.view, bitDepth, 5, round);
            }
            RiskAccumulator whole(bitDepth), outputs(bitDepth), movedOutputs(bitDepth), merged(bitDepth);
            whole.addFrame(noisy.view, moved.view, output.view, movedOutput.view);
            outputs.addOutput(noisy.view, moved.view, output.view);
            movedOutputs.addPerturbedOutput(noisy.view, moved.view, movedOutput.view);
            merged.merge(round % 2 == 0 ? movedOutputs : outputs);
            merged.merge(round % 2 == 0 ? outputs : movedOutputs);
            for (int p = 0; p < 3; ++p) {
                EXPECT_EQ(merged.sums(p).samples, whole.sums(p).samples);
                EXPECT_TRUE(merged.sums(p).squaredResidual == whole.sums(p).squaredResidual);
                EXPECT_TRUE(merged.sums(p).divergence == whole.sums(p).divergence);
                EXPECT_TRUE(merged.sums(p).squaredStep == whole.sums(p).squaredStep);
                EXPECT_EQ(merged.risk(p, 3.0), whole.risk(p, 3.0));
            }
            // One half alone has no estimate to give that ranks like the whole.
            EXPECT_NE(movedOutputs.risk(0, 3.0), whole.risk(0, 3.0));
        }
    };
    Frame8Buffer a(Colorspace::I420, 40, 22), b(Colorspace::I420, 40, 22), c(Colorspace::I420, 40, 22),
        d(Colorspace::I420, 40, 22);
    check(a, b, c, d, 8);
    Frame16Buffer e(Colorspace::YV24, 30, 10), f(Colorspace::YV24, 30, 10), g(Colorspace::YV24, 30, 10),
        h(Colorspace::YV24, 30, 10);
    check(e, f, g, h, 12);
    RiskAccumulator eight(8), deep(12);
    deep.addOutput(e.view, f.view, g.view);
    EXPECT_THROW(eight.merge(deep), std::invalid_argument);
}

// Frames that do not match are refused, not read past their ends; an empty accumulator scores NaN.
TEST(RiskEstimate, RefusesMismatchedFrames) {
    Frame8Buffer a(Colorspace::I420, 16, 12), b(Colorspace::I420, 16, 10), gray(Colorspace::Gray, 16, 12);
    RiskAccumulator risk;
    EXPECT_TRUE(std::isnan(risk.risk(0, 1.0)));
    EXPECT_THROW(risk.addFrame(a.view, a.view, a.view, b.view), std::invalid_argument);
    // A refused frame adds nothing, not even the half that matched.
    EXPECT_EQ(risk.planeCount(), 0);
    EXPECT_THROW(risk.addFrame(a.view, gray.view, a.view, a.view), std::invalid_argument);
    EXPECT_THROW(perturbFrame(a.view, b.view, 1, 0), std::invalid_argument);
    risk.addFrame(a.view, a.view, a.view, a.view);
    EXPECT_EQ(risk.planeCount(), 3);
    EXPECT_THROW(risk.addFrame(gray.view, gray.view, gray.view, gray.view), std::invalid_argument);
    EXPECT_TRUE(std::isnan(risk.risk(3, 1.0)));
    EXPECT_TRUE(std::isnan(risk.risk(-1, 1.0)));
}

}  // namespace
}  // namespace Filtering::Quillix
