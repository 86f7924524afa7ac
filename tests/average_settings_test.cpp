/*
 * Pins the exact settings chosen for denoising ahead of the temporal average, as a table of noise
 * level, picture detail and plane count against every expected value. The rows cover three kinds
 * of picture, the blends between them, and unusable input. A deliberate change to the rule
 * therefore needs new numbers here.
 */
#include "analysis/average_settings.h"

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
        double temporalStep;
        int iterations;
        int center;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The blends can be checked by hand. Detail 2.75 lies midway between the flat and camera rows:
    // luma motion (12.8 + 20) / 2 = 16.4, and iterations 4.5 round to 5. Detail 9.4 is (9.4 - 8.5)
    // / 1.5 = 0.6 of the way to fine detail: center 3 + 0.6 x 25 = 18.
    for (const Case& c : {
             // Unknown or moderate detail: the camera rule.
             Case{8.0, -1.0, 3, {4.72, 7.55, 7.55}, {20.0, 50.0, 50.0}, 0.3, 0.35, 4, 3},
             Case{8.0, 4.75, 3, {4.72, 7.55, 7.55}, {20.0, 50.0, 50.0}, 0.3, 0.35, 4, 3},
             Case{8.0, nan, 3, {4.72, 7.55, 7.55}, {20.0, 50.0, 50.0}, 0.3, 0.35, 4, 3},
             // Flat from detail 1.5 down; halfway at 2.75.
             Case{8.0, 0.5, 3, {4.56, 7.3, 7.3}, {12.8, 32.0, 32.0}, 0.72, 0.22, 5, 2},
             Case{8.0, 2.75, 3, {4.64, 7.42, 7.42}, {16.4, 41.0, 41.0}, 0.51, 0.28, 5, 3},
             // Fine detail from 10 up, none up to 8.5; 60 % of the way at 9.4.
             Case{8.0, 12.0, 3, {4.32, 6.91, 6.91}, {20.8, 52.0, 52.0}, 0.43, 0.45, 4, 28},
             Case{8.0, 9.4, 3, {4.48, 7.17, 7.17}, {20.48, 51.2, 51.2}, 0.38, 0.41, 4, 18},
             Case{8.0, 8.4, 3, {4.72, 7.55, 7.55}, {20.0, 50.0, 50.0}, 0.3, 0.35, 4, 3},
             // A grey clip copies luma's thresholds; no noise keeps the thresholds at their floor.
             Case{5.0, -1.0, 1, {2.95, 2.95, 2.95}, {12.5, 12.5, 12.5}, 0.3, 0.35, 4, 3},
             Case{0.0, -1.0, 3, {0.05, 0.05, 0.05}, {0.05, 0.05, 0.05}, 0.3, 0.35, 4, 3},
             Case{nan, -1.0, 3, {0.05, 0.05, 0.05}, {0.05, 0.05, 0.05}, 0.3, 0.35, 4, 3},
         }) {
        // All three planes get the same noise, so chroma thresholds that differ from luma's come
        // from the rule itself. In the one-plane case they must equal luma's although a chroma
        // level is passed.
        const double sigma[3] = {c.sigma, c.sigma, c.sigma};
        const NoiseSettings s = settingsForNoiseBeforeAverage(sigma, c.planes, c.detail);
        for (int p = 0; p < 3; ++p) {
            EXPECT_DOUBLE_EQ(s.edge[p], c.edge[p]) << c.sigma << " " << c.detail << " plane " << p;
            EXPECT_DOUBLE_EQ(s.motion[p], c.motion[p]) << c.sigma << " " << c.detail << " plane " << p;
        }
        EXPECT_DOUBLE_EQ(s.spatialStep, c.spatialStep) << c.detail;
        EXPECT_DOUBLE_EQ(s.temporalStep, c.temporalStep) << c.detail;
        EXPECT_EQ(s.iterations, c.iterations) << c.detail;
        EXPECT_EQ(s.center, c.center) << c.detail;
    }
}

}  // namespace
