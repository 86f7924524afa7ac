/*
 * Checks the rule that turns measured noise into denoiser settings by its properties rather than
 * by exact values. One test walks rising noise levels and compares each result with the one
 * before; the other feeds levels that no measurement should give and asks only for finite settings
 * and positive thresholds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/auto_settings.h"

namespace Filtering::Quillix {
namespace {

// Thresholds grow with the noise, stay finite and positive for any input, and come rounded to 0.01 so
// that the printed command line reproduces them; planes a colorspace lacks copy luma's choice.
TEST(AutoSettings, ThresholdsFollowTheNoise) {
    double previousEdge = 0.0;
    double previousMotion = 0.0;
    for (double level : {0.0, 0.5, 2.0, 5.0, 8.0, 13.0, 20.0, 40.0}) {
        const double sigma[3] = {level, level, level};
        const NoiseSettings s = settingsForNoise(sigma, 3);
        EXPECT_GE(s.edge[0], previousEdge) << level;
        EXPECT_GE(s.motion[0], s.edge[0]) << level;
        // At level 0 the two thresholds may be equal; from 0.5 up, motion must lie strictly above
        // edge.
        if (level > 0.1) {
            EXPECT_GT(s.motion[0], s.edge[0]) << level;
        }
        EXPECT_GE(s.motion[0], previousMotion) << level;
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(std::round(s.edge[p] * 100.0) / 100.0, s.edge[p]);
            EXPECT_EQ(std::round(s.motion[p] * 100.0) / 100.0, s.motion[p]);
        }
        EXPECT_GT(s.spatialStep, 0.0);
        EXPECT_GT(s.temporalStep, 0.0);
        EXPECT_GE(s.iterations, 1);
        EXPECT_GE(s.center, 1);
        previousEdge = s.edge[0];
        previousMotion = s.motion[0];
    }
    // Only luma counts with one plane: the zeros behind it must not pull the other planes'
    // thresholds down.
    const double mono[3] = {6.0, 0.0, 0.0};
    const NoiseSettings gray = settingsForNoise(mono, 1);
    EXPECT_EQ(gray.edge[1], gray.edge[0]);
    EXPECT_EQ(gray.motion[2], gray.motion[0]);
}

TEST(AutoSettings, AbsurdNoiseGivesUsableSettings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 1e300 is finite, so a check for finiteness alone would let it through, and NaN compares
    // false with everything, so it can slip past simple range checks.
    for (double level : {nan, inf, -inf, -3.0, 1e300}) {
        const double sigma[3] = {level, level, level};
        const NoiseSettings s = settingsForNoise(sigma, 3);
        for (int p = 0; p < 3; ++p) {
            EXPECT_TRUE(std::isfinite(s.edge[p]) && s.edge[p] > 0.0) << level;
            EXPECT_TRUE(std::isfinite(s.motion[p]) && s.motion[p] > 0.0) << level;
        }
        EXPECT_TRUE(std::isfinite(s.spatialStep) && std::isfinite(s.temporalStep)) << level;
    }
}

}  // namespace
}  // namespace Filtering::Quillix
