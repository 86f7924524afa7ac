/*
 * Feeds synthetic clips to a SceneCutDetector and checks which frame boundaries it reports as
 * cuts. Frames come from two moving patterns with noise seeded by frame number, so a run can be
 * repeated. Three tests collect frames in a Clip and hand it to cutsOf, which adds them in order,
 * calls finish and then asks about each boundary. The other two drive the detector directly, to
 * look at scene numbering and at very small frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/scene_cuts.h"

namespace Quillix::Analysis {
namespace {

constexpr int32_t width = 128;
constexpr int32_t height = 96;

// Two unlike scenes, each moving: diagonal stripes panning right, or blobs drifting down.
uint8_t sceneSample(int scene, int32_t x, int32_t y, int n) {
    // Using x - 2 * n or y - 2 * n shifts the waves two pixels per frame, while the brightness
    // slope stays in place.
    double v = 0.0;
    if (scene == 0) {
        v = 120.0 + 60.0 * std::sin(0.2 * (x - 2 * n) + 0.1 * y) + 0.3 * y;
    } else {
        v = 110.0 + 70.0 * std::sin(0.09 * x) * std::cos(0.13 * (y - 2 * n)) - 0.2 * x;
    }
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

struct Clip {
    std::vector<std::vector<uint8_t>> frames;
    void add(const std::vector<uint8_t>& frame) { frames.push_back(frame); }
};

// Renders gain * sample + offset plus noise of standard deviation 4. The noise depends on n and
// seed alone, so both scenes get the same noise at the same n. It is added after the gain, so a
// frame with gain 0 is still not flat.
std::vector<uint8_t> sceneFrame(int scene, int n, double gain = 1.0, double offset = 0.0, uint32_t seed = 0) {
    std::mt19937 random(seed + static_cast<uint32_t>(n) * 7919u);
    std::normal_distribution<double> noise(0.0, 4.0);
    std::vector<uint8_t> frame(static_cast<std::size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double v = gain * sceneSample(scene, x, y, n) + offset + noise(random);
            // Noise can carry a value out of the byte range, where converting a double to uint8_t
            // is undefined, so it is clamped first.
            frame[static_cast<std::size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return frame;
}

// The boundaries at which the detector finds cuts.
std::vector<int64_t> cutsOf(const Clip& clip) {
    SceneCutDetector detector(width, height, 1000);
    for (const std::vector<uint8_t>& frame : clip.frames) {
        detector.addFrame(Filtering::Plane8(const_cast<uint8_t*>(frame.data()), width, width, height));
    }
    detector.finish();
    // N frames have N - 1 boundaries, and after finish each must be decided: 24 frames give 23.
    EXPECT_EQ(detector.decided(), static_cast<int64_t>(clip.frames.size()) - 1);
    std::vector<int64_t> cuts;
    for (int64_t m = 0; m + 1 < static_cast<int64_t>(clip.frames.size()); ++m) {
        if (detector.cutAfter(m)) {
            cuts.push_back(m);
        }
    }
    return cuts;
}

TEST(SceneCutDetector, FindsAHardCutAndNothingElse) {
    struct Case {
        const char* name;
        int before;
        int after;
    };
    // Cuts in the middle and near either end of the clip.
    const Case cases[] = {{"middle", 12, 12}, {"early", 2, 15}, {"late", 15, 2}};
    for (const Case& c : cases) {
        Clip clip;
        for (int n = 0; n < c.before; ++n) {
            clip.add(sceneFrame(0, n));
        }
        for (int n = 0; n < c.after; ++n) {
            clip.add(sceneFrame(1, n));
        }
        // In the middle case scene 0 fills frames 0 to 11, so the cut lies after frame 11; the
        // early case cuts after 1 and the late one after 14.
        EXPECT_EQ(cutsOf(clip), std::vector<int64_t>{c.before - 1}) << c.name;
    }
}

TEST(SceneCutDetector, OneSceneHasNoCuts) {
    Clip clip;
    for (int n = 0; n < 30; ++n) {
        clip.add(sceneFrame(1, n));
    }
    EXPECT_TRUE(cutsOf(clip).empty());
}

// Flashes of one to three frames (bright or of other content), after which the scene returns, and
// fades (to black and back, a cross-dissolve between the scenes) leave the scene whole.
TEST(SceneCutDetector, FlashesAndFadesDoNotSplitScenes) {
    for (int length = 1; length <= 3; ++length) {
        Clip bright;
        Clip foreign;
        for (int n = 0; n < 24; ++n) {
            const bool flash = n >= 10 && n < 10 + length;
            // Half gain plus 128 turns a sample of 60 into 158 and one of 200 into 228: brighter,
            // with half the contrast.
            bright.add(flash ? sceneFrame(0, n, 0.5, 128.0) : sceneFrame(0, n));
            foreign.add(flash ? sceneFrame(1, n) : sceneFrame(0, n));
        }
        EXPECT_TRUE(cutsOf(bright).empty()) << "bright flash of " << length;
        EXPECT_TRUE(cutsOf(foreign).empty()) << "foreign flash of " << length;
    }
    Clip toBlack;
    for (int n = 0; n < 40; ++n) {
        // The gain falls from 1 at frame 0 to 0 at frame 20 and is back at 0.95 by frame 39.
        const double gain = std::abs(n - 20) / 20.0;
        toBlack.add(sceneFrame(0, n, gain));
    }
    EXPECT_TRUE(cutsOf(toBlack).empty()) << "fade to black and back";
    Clip dissolve;
    for (int n = 0; n < 40; ++n) {
        // t stays 0 through frame 10, grows by 0.05 a frame and stays 1 from frame 30.
        const double t = std::clamp((n - 10) / 20.0, 0.0, 1.0);
        const std::vector<uint8_t> a = sceneFrame(0, n);
        const std::vector<uint8_t> b = sceneFrame(1, n);
        std::vector<uint8_t> mix(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            mix[i] = static_cast<uint8_t>(std::lround((1.0 - t) * a[i] + t * b[i]));
        }
        dissolve.add(mix);
    }
    EXPECT_TRUE(cutsOf(dissolve).empty()) << "cross-dissolve";
}

TEST(SceneCutDetector, ScenesAndTheirStarts) {
    SceneCutDetector detector(width, height, 64);
    for (int n = 0; n < 30; ++n) {
        // Frames 20 to 29 return to scene 0 yet must count as a third scene, because the index
        // numbers the stretches between cuts, not distinct content. The buffer dies with each
        // pass, so addFrame has to take what it needs before it returns.
        const std::vector<uint8_t> frame = sceneFrame(n < 10 || n >= 20 ? 0 : 1, n);
        detector.addFrame(Filtering::Plane8(const_cast<uint8_t*>(frame.data()), width, width, height));
    }
    detector.finish();
    const int64_t expectedStart[] = {0, 10, 20};
    for (int64_t n = 0; n < 30; ++n) {
        EXPECT_EQ(detector.sceneIndex(n), n / 10) << n;
        EXPECT_EQ(detector.sceneStart(n), expectedStart[n / 10]) << n;
    }
}

// Frames too small for a thumbnail group never cut and read nothing out of bounds.
TEST(SceneCutDetector, TinyFrames) {
    SceneCutDetector detector(3, 2, 1);
    std::vector<uint8_t> a(6, 0);
    std::vector<uint8_t> b(6, 255);
    for (int n = 0; n < 12; ++n) {
        // Black and white alternate, so each of the 11 boundaries has the largest change eight-bit
        // samples allow.
        detector.addFrame(Filtering::Plane8((n % 2 != 0 ? b : a).data(), 3, 3, 2));
    }
    detector.finish();
    for (int64_t m = 0; m < 11; ++m) {
        EXPECT_FALSE(detector.cutAfter(m));
    }
}

}  // namespace
}  // namespace Quillix::Analysis
