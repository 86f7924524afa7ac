#include "denoiser/average_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Filtering::Quillix::NoiseSettings;
using Filtering::Quillix::settingsForNoiseBeforeAverage;

TEST(SettingsBeforeAverage, CameraFootageFlatPicturesAndEverythingBetween) {
    struct Case {
        double sigma;
        double detail;
        int planes;
        double edge[3];
        double motion[3];
        double spatialStep;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {
             // Unknown or moderate detail: the camera rule.
             Case{8.0, -1.0, 3, {4.72, 7.55, 7.55}, {20.0, 50.0, 50.0}, 0.3},
             Case{8.0, 4.75, 3, {4.72, 7.55, 7.55}, {20.0, 50.0, 50.0}, 0.3},
             Case{8.0, nan, 3, {4.72, 7.55, 7.55}, {20.0, 50.0, 50.0}, 0.3},
             // Flat from detail 1.5 down; halfway at 2.75.
             Case{8.0, 0.5, 3, {6.24, 9.98, 9.98}, {20.0, 50.0, 50.0}, 0.45},
             Case{8.0, 2.75, 3, {5.48, 8.77, 8.77}, {20.0, 50.0, 50.0}, 0.38},
             // A grey clip copies luma's thresholds; no noise keeps the thresholds at their floor.
             Case{5.0, -1.0, 1, {2.95, 2.95, 2.95}, {12.5, 12.5, 12.5}, 0.3},
             Case{0.0, -1.0, 3, {0.05, 0.05, 0.05}, {0.05, 0.05, 0.05}, 0.3},
             Case{nan, -1.0, 3, {0.05, 0.05, 0.05}, {0.05, 0.05, 0.05}, 0.3},
         }) {
        const double sigma[3] = {c.sigma, c.sigma, c.sigma};
        const NoiseSettings s = settingsForNoiseBeforeAverage(sigma, c.planes, c.detail);
        for (int p = 0; p < 3; ++p) {
            EXPECT_DOUBLE_EQ(s.edge[p], c.edge[p]) << c.sigma << " " << c.detail << " plane " << p;
            EXPECT_DOUBLE_EQ(s.motion[p], c.motion[p]) << c.sigma << " " << c.detail << " plane " << p;
        }
        EXPECT_DOUBLE_EQ(s.spatialStep, c.spatialStep) << c.detail;
        EXPECT_DOUBLE_EQ(s.temporalStep, 0.35);
        EXPECT_EQ(s.iterations, 4);
        EXPECT_EQ(s.center, 3);
    }
}

}  // namespace
