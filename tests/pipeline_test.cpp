/*
 * Checks the sliding-window denoiser against a slow recursive evaluation of the same formula, and
 * against itself under different request orders. Helpers build a filter over an in-memory clip and
 * pull one frame at a time: asking for the successor of the last frame slides the window, while
 * other requests rebuild it. Output depends on where the last rebuild happened, so a comparison
 * has to fix the request order or name the rebuild frame as the anchor. Fetch counters and
 * inspected internals tell a slide from a rebuild. The last tests cover failing sources, wrong
 * formats and the runner that processes and releases frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "denoiser/diffusion.h"
#include "denoiser/motion.h"
#include "denoiser/spatial_filter.h"
#include "denoiser/working_planes.h"
#include "framework/memory_clip.h"
#include "support/clip_fixtures.h"
#include "support/filter_inspector.h"
#include "support/run.h"

namespace {

using Filtering::Colorspace;
using Filtering::Frame8;
using Filtering::FrameBuffer;
using Filtering::MemoryClip;
using Filtering::Ref;
using Filtering::Value;
using Filtering::WorkFrame;
using Filtering::WorkPlane;
using Filtering::WorkSample;
using Filtering::Quillix::Filters::processFrame;
using Filtering::Quillix::Filters::runInOrder;
using Filtering::Quillix::Filters::Spatial::BlockMotion;
using Filtering::Quillix::Filters::Spatial::Filter;
using QuillixTest::denoiserParameters;
using QuillixTest::makeClip;
using QuillixTest::movingFrames;

using Given = std::vector<std::pair<std::string, Value>>;

// Copies the default parameters in their order and replaces the values whose names appear in
// given. A name that matches no default is ignored without notice, and if a name is given twice
// the later value wins. The error check is not fatal, so the filter is returned even when it
// reports one.
std::unique_ptr<Filter> makeFilter(const Ref<MemoryClip>& clip, const Given& given = {}) {
    const Filtering::Parameters base = denoiserParameters(clip.get());
    Filtering::Parameters p;
    for (int32_t i = 0; i < base.count(); ++i) {
        Filtering::Parameter entry = base.at(i);
        for (const auto& [name, value] : given) {
            if (name == entry.name) {
                entry.value = value;
            }
        }
        p.add(entry);
    }
    auto filter = std::make_unique<Filter>(p);
    EXPECT_EQ(filter->error, "");
    return filter;
}

Given iterations(int32_t r) {
    return {{"iterations", Value(r)}};
}

// Gives each request its own buffer, so earlier results stay intact for later comparison. The
// filter keeps its window between calls, which makes the order of requests part of what a test
// sets up.
FrameBuffer request(Filter& filter, int n) {
    FrameBuffer output(filter.colorspace, filter.width, filter.height);
    processFrame(filter, n, output);
    return output;
}

// Drops the one-sample border on each side: the view starts at row 1, column 1 and is two samples
// narrower and lower. A frame 50 samples wide is stored 52 wide. The pitch stays the same, so the
// border can still be reached just outside the view.
WorkPlane interiorOf(const WorkPlane& plane) {
    return WorkPlane(plane.data + plane.pitch + 1, plane.pitch, plane.width - 2, plane.height - 2);
}

// The recursion B(m, j) that the filter's window pipelines (denoiser/spatial_filter.h), evaluated
// directly frame by frame from a rebuild at anchor; frame anchor - 1 never iterates.
class ReferenceDenoiser {
public:
    // Holds references only, so the filter and the clip must outlive this object. The filter
    // supplies settings and tables; its window is never read.
    ReferenceDenoiser(const Filter& settings, MemoryClip& source, int anchor)
        : filter(settings), clip(source), anchor(anchor) {}

    FrameBuffer output(int m) {
        FrameBuffer out(filter.colorspace, filter.width, filter.height);
        Filtering::Quillix::Filters::Spatial::exportFrame(
            out.frame(),
            Filtering::Quillix::Filters::Spatial::interiorView(state(m, inspect(filter).iterationCount())));
        return out;
    }

private:
    // The planes of frame point into samples, so samples must not be resized once the frame has
    // been carved.
    struct Stored {
        std::vector<WorkSample> samples;
        WorkFrame frame;
    };

    // Reserves three full-size planes with borders, which is enough for every colorspace whose
    // chroma is no larger than its luma. The reference returned stays valid while scratch grows,
    // because the vector holds pointers and not the objects themselves.
    Stored& fresh() {
        auto stored = std::make_unique<Stored>();
        stored->samples.resize(3 * static_cast<std::size_t>(filter.width + 2) * (filter.height + 2));
        WorkSample* cursor = stored->samples.data();
        stored->frame = Filter::carveWorkingFrame(filter.colorspace, cursor, filter.width, filter.height);
        scratch.push_back(std::move(stored));
        return *scratch.back();
    }

    // Motion is measured on plane 0 of the source frames, not on partly denoised states, so it
    // does not depend on the iteration. Only whole 16 by 16 blocks count: 50x38 gives 3 columns
    // and 2 rows, and a frame below 16 in either direction gives an empty field.
    std::vector<BlockMotion> motion(int m, int reference) {
        const int32_t columns = filter.width / 16;
        const int32_t rows = filter.height / 16;
        std::vector<BlockMotion> field(static_cast<std::size_t>(columns) * rows);
        const Frame8 current = clip.getFrame(m);
        const Frame8 other = clip.getFrame(reference);
        if (!field.empty()) {
            Filtering::Quillix::Filters::Spatial::estimateMotion(
                field.data(), columns, rows, current.planes[0].data, current.planes[0].pitch,
                other.planes[0].data, other.planes[0].pitch);
        }
        return field;
    }

    // Returns frame m after j iterations, computing it on first use and keeping it. For example,
    // state(5, 2) needs state(5, 1), state(4, 2) and state(6, 1): the previous frame is already at
    // the same iteration, the next one still an iteration behind. Output m with R iterations
    // therefore reaches forward to source frame m + R.
    WorkFrame& state(int m, int j) {
        if (m < anchor - 1) {
            throw std::logic_error("frame before the anchor");
        }
        // Ends the recursion backwards in time: the frame before the anchor gives its source
        // samples whatever iteration is asked for. Setting j before the key is made lets all those
        // requests share one entry.
        if (m == anchor - 1) {
            j = 0;
        }
        const auto key = std::make_pair(m, j);
        auto found = memo.find(key);
        if (found != memo.end()) {
            return found->second->frame;
        }
        Stored& result = fresh();
        if (j == 0) {
            Filtering::Quillix::Filters::Spatial::importFrame(
                clip.getFrame(m), Filtering::Quillix::Filters::Spatial::interiorView(result.frame));
        } else {
            WorkFrame& current = state(m, j - 1);
            WorkFrame& previous = state(m - 1, j);
            WorkFrame& next = state(m + 1, j - 1);
            const std::vector<BlockMotion> back = motion(m, m - 1);
            const std::vector<BlockMotion> fore = motion(m, m + 1);
            // The guide is needed for this step only and is not entered in memo, though scratch
            // keeps its memory until the object is destroyed.
            Stored& guide = fresh();
            for (int k = 0; k < Filtering::planeCount(filter.colorspace); ++k) {
                // Borders are filled before the step that takes an interior view of the plane,
                // since neighbours of the outermost samples lie in the border. So current is
                // completed before smoothing, and the guide before diffusion.
                Filtering::Quillix::Filters::Spatial::fillBorder(current.planes[k]);
                Filtering::Quillix::Filters::Spatial::smoothGuide(interiorOf(guide.frame.planes[k]),
                                                                  interiorOf(current.planes[k]),
                                                                  inspect(filter).centerWeightValue());
                Filtering::Quillix::Filters::Spatial::fillBorder(guide.frame.planes[k]);
                // The motion fields are in full-size plane 0 terms, so the shifts tell how much
                // plane k is reduced each way. For YV12 chroma both divisors are 2.
                Filtering::Quillix::Filters::Spatial::diffusePlane(
                    interiorOf(result.frame.planes[k]), interiorOf(current.planes[k]),
                    interiorOf(previous.planes[k]), interiorOf(next.planes[k]),
                    interiorOf(guide.frame.planes[k]), inspect(filter).edgeTableOf(k),
                    inspect(filter).motionTableOf(k), inspect(filter).spatialStepOf(k),
                    inspect(filter).temporalStepOf(k), back.data(), fore.data(),
                    Filtering::subsamplingShift(Filtering::widthDivisor(filter.colorspace, k)),
                    Filtering::subsamplingShift(Filtering::heightDivisor(filter.colorspace, k)), k);
            }
        }
        // Entered only when the frame is complete, so an exception from a fetch leaves no
        // half-made state behind to be reused.
        memo[key] = &result;
        return result.frame;
    }

    const Filter& filter;
    MemoryClip& clip;
    int anchor;
    // Owns every working frame, while memo only points into it. Entries are never removed, so the
    // pointers hold for the object's lifetime.
    std::vector<std::unique_ptr<Stored>> scratch;
    std::map<std::pair<int, int>, Stored*> memo;
};

// The length comes from b alone, so a must hold at least as many records. An empty b compares
// equal, which is why the tests using it need frames with at least one whole block.
bool sameFields(const BlockMotion* a, const std::vector<BlockMotion>& b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (a[i].dx != b[i].dx || a[i].dy != b[i].dy || a[i].cost != b[i].cost ||
            a[i].offset[0] != b[i].offset[0] || a[i].offset[1] != b[i].offset[1] ||
            a[i].offset[2] != b[i].offset[2]) {
            return false;
        }
    }
    return true;
}

// Measures one field straight from the source, as the expected value for fields kept in the
// window. The 64x48 clips used by the callers give 4 columns and 3 rows, 12 records.
std::vector<BlockMotion> directMotion(MemoryClip& clip, int m, int reference) {
    const int32_t columns = clip.width / 16;
    const int32_t rows = clip.height / 16;
    std::vector<BlockMotion> field(static_cast<std::size_t>(columns) * rows);
    const Frame8 current = clip.getFrame(m);
    const Frame8 other = clip.getFrame(reference);
    Filtering::Quillix::Filters::Spatial::estimateMotion(field.data(), columns, rows, current.planes[0].data,
                                                         current.planes[0].pitch, other.planes[0].data,
                                                         other.planes[0].pitch);
    return field;
}

// Frames whose content moves by a different amount between every pair of neighbours.
std::vector<FrameBuffer> unevenMotion(Colorspace c, int32_t width, int32_t height, int32_t count,
                                      double sigma) {
    std::vector<FrameBuffer> frames;
    frames.reserve(static_cast<std::size_t>(count));  // relocation would copy views along
    int32_t x = 0;
    int32_t y = 0;
    for (int32_t n = 0; n < count; ++n) {
        // The horizontal step runs from -2 to 4 and the vertical one from -1 to 3. Frames 0 to 3
        // land at (-2, -1), (1, 1), (2, 1) and (1, 4), so a motion field kept for the wrong frame
        // pair does not match by chance.
        x += (n * 5) % 7 - 2;
        y += (n * 3) % 5 - 1;
        frames.push_back(QuillixTest::texturedFrame(c, width, height, x, y));
        if (sigma > 0.0) {
            // A seed per frame keeps the noise from repeating over time, where it would look like
            // part of the picture.
            QuillixTest::addNoise(frames.back(), sigma, 100 + static_cast<uint32_t>(n));
        }
    }
    return frames;
}

struct Format {
    Colorspace colorspace;
    int32_t width;
    int32_t height;
};

std::string formatName(const Format& f) {
    return std::to_string(static_cast<int>(f.colorspace)) + ":" + std::to_string(f.width) + "x" +
           std::to_string(f.height);
}

// Every colorspace the clip can serve, sizes that are multiples of 16, that are not, and below 16.
const Format allFormats[] = {
    {Colorspace::YV12, 64, 48}, {Colorspace::YV12, 50, 38},      {Colorspace::I420, 34, 18},
    {Colorspace::YUY2, 40, 20}, {Colorspace::YUY2, 14, 9},       {Colorspace::YV16, 30, 17},
    {Colorspace::YV24, 21, 13}, {Colorspace::Planar444, 18, 33}, {Colorspace::Gray, 17, 33},
    {Colorspace::Gray, 1, 1},   {Colorspace::YV12, 8, 6},        {Colorspace::YV12, 3, 3},
    {Colorspace::YV12, 16, 16},
};

TEST(Pipeline, ZeroIterationsGiveTheSourceFramesExactly) {
    for (const Format& f : allFormats) {
        SCOPED_TRACE(formatName(f));
        auto clip = makeClip(movingFrames(f.colorspace, f.width, f.height, 5, 1, 1, 10.0));
        auto filter = makeFilter(clip, iterations(0));
        // Includes a repeat, a step back and numbers outside the clip: 7 is served as frame 4 and
        // -3 as frame 0.
        for (int n : {0, 1, 2, 3, 4, 4, 1, 7, -3}) {
            const FrameBuffer out = request(*filter, n);
            EXPECT_TRUE(samplesEqual(out, clip->frameBuffer(clip->clampFrameNumber(n)))) << n;
        }
    }
}

TEST(Pipeline, InOrderRequestsFollowTheRecursionFromFrameZero) {
    for (const Format& f : allFormats) {
        SCOPED_TRACE(formatName(f));
        auto clip = makeClip(unevenMotion(f.colorspace, f.width, f.height, 6, 6.0));
        for (int32_t r : {1, 2, 3}) {
            SCOPED_TRACE(r);
            auto filter = makeFilter(clip, iterations(r));
            // Frame 0 is the first request and so the only rebuild; all later frames slide, and
            // one reference anchored at 0 serves them all.
            ReferenceDenoiser reference(*filter, *clip, 0);
            for (int n = 0; n < 8; ++n) {  // two past the end
                const FrameBuffer out = request(*filter, n);
                // The number is kept as requested, not clamped to the last frame 5. After 6 the
                // request for 7 is thus still a successor.
                EXPECT_EQ(inspect(*filter).lastFrameNumber(), n);
                EXPECT_TRUE(samplesEqual(out, reference.output(n))) << n;
            }
        }
    }
}

TEST(Pipeline, RebuildsFollowTheRecursionFromTheRequestedFrame) {
    auto clip = makeClip(unevenMotion(Colorspace::YV12, 48, 40, 10, 8.0));
    auto filter = makeFilter(clip, iterations(3));
    // 7, 2 and 5 rebuild; 3 and 6 slide from the rebuild before them.
    const struct {
        int n;
        int anchor;
    } requests[] = {{7, 7}, {2, 2}, {3, 2}, {5, 5}, {6, 5}, {5, 5}};
    for (const auto& r : requests) {
        // Stored states are valid for one anchor only, so each request gets its own reference.
        // Frame 3 anchored at 2 uses an iterated frame 2, while anchored at 3 it would use frame 2
        // as it came from the source.
        ReferenceDenoiser reference(*filter, *clip, r.anchor);
        EXPECT_TRUE(samplesEqual(request(*filter, r.n), reference.output(r.n))) << r.n;
    }
}

TEST(Pipeline, TheFirstCallRebuildsWhateverTheFrame) {
    auto clip = makeClip(unevenMotion(Colorspace::YV12, 48, 32, 10, 8.0));
    for (int n : {-1, 0, 1, 4, 9, 12}) {
        SCOPED_TRACE(n);
        auto fresh = makeFilter(clip, iterations(3));
        // The value -2 marks a window that holds nothing. A request for -1 is the delicate case,
        // as it is one more than the marker and would pass for a slide if the numbers alone
        // decided.
        EXPECT_EQ(inspect(*fresh).lastFrameNumber(), -2);
        clip->resetCounters();
        const FrameBuffer first = request(*fresh, n);
        // A rebuild reads the frame before n; a slide would not.
        EXPECT_GT(clip->fetchCountOf(clip->clampFrameNumber(n - 1)), 0);
        auto other = makeFilter(clip, iterations(3));
        // Fills the second filter's window at another place first. Going back three frames must
        // then rebuild and give the same samples, so nothing of the old window may leak in.
        request(*other, n + 3);
        EXPECT_TRUE(samplesEqual(first, request(*other, n)));
    }
}

TEST(Pipeline, TheSameFrameTwiceRebuildsBothTimesWithEqualOutputs) {
    auto clip = makeClip(unevenMotion(Colorspace::YV12, 48, 32, 10, 8.0));
    auto filter = makeFilter(clip, iterations(3));
    const FrameBuffer first = request(*filter, 4);
    // Cleared between the two calls, so a fetch of frame 3 can only come from the second one,
    // which shows that it rebuilt.
    clip->resetCounters();
    const FrameBuffer second = request(*filter, 4);
    EXPECT_GT(clip->fetchCountOf(3), 0);
    EXPECT_TRUE(samplesEqual(first, second));
}

TEST(Pipeline, SlidingDiffersFromAFreshRequestWhileARebuildEqualsIt) {
    auto clip = makeClip(unevenMotion(Colorspace::YV12, 64, 48, 10, 8.0));
    auto fresh = makeFilter(clip, iterations(3));
    const FrameBuffer alone = request(*fresh, 5);

    auto sliding = makeFilter(clip, iterations(3));
    // Rebuilding at 4 and sliding to 5 feeds the iterated frame 4 into frame 5. The lone request
    // for 5 took frame 4 unfiltered, hence the different samples.
    request(*sliding, 4);
    clip->resetCounters();
    const FrameBuffer slid = request(*sliding, 5);
    // A slide fetches only what enters the window: frames 6 to 8.
    EXPECT_EQ(clip->fetchCountOf(4), 0);
    EXPECT_EQ(clip->fetchCountOf(5), 0);
    EXPECT_GT(clip->fetchCountOf(8), 0);
    EXPECT_FALSE(samplesEqual(slid, alone));

    auto rebuilding = makeFilter(clip, iterations(3));
    request(*rebuilding, 4);
    // Moves the window away, so that the request for 5 is a jump and not the successor of 4.
    request(*rebuilding, 9);
    EXPECT_TRUE(samplesEqual(request(*rebuilding, 5), alone));
}

TEST(Pipeline, FrameZeroIsItsOwnPreviousNeighbour) {
    // Frame -1 is served as frame 0, so frame 0 of a clip denoises like frame 1 of the same clip with
    // frame 0 doubled at its start.
    std::vector<FrameBuffer> frames = unevenMotion(Colorspace::YV12, 48, 32, 8, 8.0);
    std::vector<FrameBuffer> doubled;
    doubled.reserve(frames.size() + 1);
    // Real copies are needed, because the originals are moved into the first clip below.
    doubled.push_back(QuillixTest::copyFrame(frames[0]));
    for (const FrameBuffer& frame : frames) {
        doubled.push_back(QuillixTest::copyFrame(frame));
    }
    auto clip = makeClip(std::move(frames));
    auto doubledClip = makeClip(std::move(doubled));
    for (int32_t r : {1, 3}) {
        auto a = makeFilter(clip, iterations(r));
        auto b = makeFilter(doubledClip, iterations(r));
        EXPECT_TRUE(samplesEqual(request(*a, 0), request(*b, 1))) << r;
    }
    // Frame 0 matched against itself: zero displacement, cost and offset everywhere. With one
    // iteration the field of frame 0 stays at position 0 after the call.
    auto filter = makeFilter(clip, iterations(1));
    request(*filter, 0);
    // Guards the loop below, which would pass without checking anything if the field were empty. A
    // 48x32 frame has 6 blocks.
    ASSERT_GT(inspect(*filter).motionFieldRecords(), 0u);
    for (std::size_t i = 0; i < inspect(*filter).motionFieldRecords(); ++i) {
        const BlockMotion& m = inspect(*filter).backMotionField(0)[i];
        EXPECT_EQ(m.dx, 0);
        EXPECT_EQ(m.dy, 0);
        EXPECT_EQ(m.cost, 0);
        EXPECT_EQ(m.offset[0], 0);
    }
}

TEST(Pipeline, FramesPastTheEndRepeatTheLastFrame) {
    const int32_t count = 6;
    const int32_t r = 3;
    std::vector<FrameBuffer> frames = unevenMotion(Colorspace::YV12, 48, 32, count, 8.0);
    std::vector<FrameBuffer> extended;
    extended.reserve(frames.size() + r + 6);
    for (const FrameBuffer& frame : frames) {
        extended.push_back(QuillixTest::copyFrame(frame));
    }
    // Adds nine copies, so the longer clip ends at frame 14. The furthest request is 8 and reaches
    // 3 frames ahead, to 11, so the longer clip never has to repeat its own last frame.
    for (int i = 0; i < r + 6; ++i) {
        extended.push_back(QuillixTest::copyFrame(frames.back()));
    }
    auto clip = makeClip(std::move(frames));
    auto extendedClip = makeClip(std::move(extended));
    for (int n : {count - 2, count - 1, count, count + 2}) {
        auto a = makeFilter(clip, iterations(r));
        auto b = makeFilter(extendedClip, iterations(r));
        EXPECT_TRUE(samplesEqual(request(*a, n), request(*b, n))) << n;
    }
    // In order as well.
    auto a = makeFilter(clip, iterations(r));
    auto b = makeFilter(extendedClip, iterations(r));
    for (int n = 0; n < count + 3; ++n) {
        EXPECT_TRUE(samplesEqual(request(*a, n), request(*b, n))) << n;
    }
}

TEST(Pipeline, OneIterationMeasuresMotionAnewInEveryCall) {
    auto clip = makeClip(unevenMotion(Colorspace::YV12, 64, 48, 8, 0.0));
    auto filter = makeFilter(clip, iterations(1));
    // Mixes successors with jumps, to 5 and back to 2. At 7, the last frame, the forward field
    // matches the frame against itself, since frame 8 is served as frame 7.
    for (int n : {0, 1, 2, 3, 5, 6, 7, 2}) {
        request(*filter, n);
        EXPECT_TRUE(sameFields(inspect(*filter).backMotionField(0), directMotion(*clip, n, n - 1))) << n;
        EXPECT_TRUE(sameFields(inspect(*filter).foreMotionField(0), directMotion(*clip, n, n + 1))) << n;
    }
    // The content moves, so the fields of neighbouring frames differ: the check above has teeth.
    EXPECT_FALSE(sameFields(directMotion(*clip, 3, 2).data(), directMotion(*clip, 4, 3)));
}

TEST(Pipeline, SlidMotionFieldsEqualThoseOfTheFramesAhead) {
    auto clip = makeClip(unevenMotion(Colorspace::YV12, 64, 48, 12, 4.0));
    const int32_t r = 4;
    auto filter = makeFilter(clip, iterations(r));
    // After the call for n, position i holds the fields of frame n + 1 + i for i up to R - 2.
    for (int n : {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 4}) {
        request(*filter, n);
        // For n = 3 and R = 4, positions 0, 1 and 2 must hold the fields of frames 4, 5 and 6.
        // After a slide these were measured in earlier calls and moved along, so a wrong shift
        // shows up here.
        for (int i = 0; i <= r - 2; ++i) {
            const int m = n + 1 + i;
            EXPECT_TRUE(sameFields(inspect(*filter).backMotionField(i), directMotion(*clip, m, m - 1)))
                << n << " " << i;
            EXPECT_TRUE(sameFields(inspect(*filter).foreMotionField(i), directMotion(*clip, m, m + 1)))
                << n << " " << i;
        }
    }
}

// Without differences in space or time nothing may flow, so the output must equal the source
// exactly. A border sample not taken from its plane, or a rounding loss between source and working
// samples, would break this.
TEST(Pipeline, AConstantClipStaysConstant) {
    for (const Format& f : allFormats) {
        SCOPED_TRACE(formatName(f));
        std::vector<FrameBuffer> frames;
        frames.reserve(5);
        for (int n = 0; n < 5; ++n) {
            frames.push_back(QuillixTest::constantFrame(f.colorspace, f.width, f.height, 90));
            // Each chroma plane gets its own value, so that mixed-up planes cannot go unnoticed.
            for (int k = 1; k < Filtering::planeCount(f.colorspace); ++k) {
                const Filtering::Plane8 plane = frames.back().frame().planes[k];
                for (int32_t y = 0; y < plane.height; ++y) {
                    std::fill(plane.row(y), plane.row(y) + plane.width,
                              static_cast<uint8_t>(k == 1 ? 40 : 230));
                }
            }
        }
        auto clip = makeClip(std::move(frames));
        auto filter =
            makeFilter(clip, {{"iterations", Value(3)}, {"edge", Value(8.0f)}, {"motion", Value(8.0f)}});
        for (int n : {0, 1, 2, 3, 4, 5, 2, 0}) {
            EXPECT_TRUE(samplesEqual(request(*filter, n), clip->frameBuffer(clip->clampFrameNumber(n)))) << n;
        }
    }
}

TEST(Pipeline, NoisyMovingContentGetsCloserToTheCleanContent) {
    const int32_t width = 96;
    const int32_t height = 80;
    const int32_t count = 10;
    const double sigma = 6.0;
    const std::vector<FrameBuffer> clean = movingFrames(Colorspace::YV12, width, height, count, 2, 1);
    auto clip = makeClip(movingFrames(Colorspace::YV12, width, height, count, 2, 1, sigma, 7));
    // Thresholds near the noise level: noise differences flow, the pattern's edges mostly do not.
    auto filter = makeFilter(clip, {{"edge", Value(6.0f)}, {"motion", Value(6.0f)}});
    const std::vector<FrameBuffer> denoised = runInOrder(*filter);
    // Fatal on purpose, because the loops below index denoised by frame number.
    ASSERT_EQ(denoised.size(), static_cast<std::size_t>(count));
    for (int plane = 0; plane < 3; ++plane) {
        double before = 0.0;
        double after = 0.0;
        for (int32_t n = 0; n < count; ++n) {
            // Errors are summed over all frames before comparing, so a single frame may do worse
            // than half. Each plane has to pass by itself, so a gain in luma cannot hide a loss in
            // chroma.
            before += QuillixTest::meanSquaredError(clip->frameBuffer(n), clean[n], plane);
            after += QuillixTest::meanSquaredError(denoised[n], clean[n], plane);
        }
        EXPECT_LT(after, 0.5 * before)
            << "plane " << plane << ": " << before / count << " -> " << after / count;
    }
}

TEST(Pipeline, ASourceThatThrowsLeavesTheDenoiserUsable) {
    auto clip = makeClip(unevenMotion(Colorspace::YV12, 48, 32, 12, 8.0));
    const int32_t r = 3;
    auto filter = makeFilter(clip, iterations(r));
    request(*filter, 0);
    request(*filter, 1);
    request(*filter, 2);
    // The slide to frame 3 needs frame 6, in the middle of its pass.
    clip->failOnFrame(6);
    EXPECT_THROW(request(*filter, 3), MemoryClip::FetchFailure);
    // The failed pass stopped with the window partly moved, so it is marked as holding nothing.
    // Keeping 2 here would let the next request for 3 slide on a mixed window.
    EXPECT_EQ(inspect(*filter).lastFrameNumber(), -2);
    // A rebuild that fails part-way, too.
    EXPECT_THROW(request(*filter, 4), MemoryClip::FetchFailure);
    clip->failOnFrame(-1);
    clip->resetCounters();
    const FrameBuffer recovered = request(*filter, 3);
    EXPECT_GT(clip->fetchCountOf(2), 0);  // rebuilt, not slid
    // A filter that never failed gives the expected samples. Both filters are then asked for 3 and
    // 4 in the same order, so their windows have the same history.
    auto fresh = makeFilter(clip, iterations(r));
    EXPECT_TRUE(samplesEqual(recovered, request(*fresh, 3)));
    // And it slides again afterwards.
    EXPECT_TRUE(samplesEqual(request(*filter, 4), request(*fresh, 4)));
    EXPECT_EQ(inspect(*filter).lastFrameNumber(), 4);
}

// Declares one format and serves frames of another, as a broken source might.
class MismatchedClip : public Filtering::Clip {
public:
    // The declared size is set by hand to 64x48, while every fetch returns the same 32x32 buffer.
    // Code that relied on the declared size would read past the end of it.
    MismatchedClip() : served(Colorspace::YV12, 32, 32) {
        width = 64;
        height = 48;
        frameCount = 4;
        colorspace = Colorspace::YV12;
    }
    Frame8 getWritableFrame(int) override { return served.frame(); }
    Frame8 getFrame(int) override { return served.frame(); }
    void releaseFrames() override {}

private:
    FrameBuffer served;
};

TEST(Pipeline, FramesOfTheWrongFormatAreRefusedWithoutTouchingMemory) {
    Ref<Filtering::Clip> clip(new MismatchedClip());
    Filter filter(denoiserParameters(clip));
    // Construction succeeds because the declared format is valid; the mismatch can only be seen
    // once a frame is fetched.
    ASSERT_EQ(filter.error, "");
    FrameBuffer output(Colorspace::YV12, 64, 48);
    EXPECT_THROW(filter.process(0, output.frame()), std::out_of_range);
    EXPECT_EQ(inspect(filter).lastFrameNumber(), -2);

    auto good = makeClip(movingFrames(Colorspace::YV12, 64, 48, 3, 1, 0));
    auto g = makeFilter(good, iterations(1));
    FrameBuffer small(Colorspace::YV12, 32, 48);
    FrameBuffer gray(Colorspace::Gray, 64, 48);
    // Two separate mismatches are tried: the right colorspace at half the width, then the right
    // size without chroma.
    EXPECT_THROW(g->process(0, small.frame()), std::out_of_range);
    EXPECT_THROW(g->process(0, gray.frame()), std::out_of_range);
    request(*g, 0);
    // A refused output leaves the window as it was: the next frame still slides.
    EXPECT_THROW(g->process(1, small.frame()), std::out_of_range);
    // Still 0, so the output is checked before the window moves. Had the number gone to -2, frame
    // 1 would rebuild and give other samples than in an unbroken run.
    EXPECT_EQ(inspect(*g).lastFrameNumber(), 0);
}

TEST(Runner, RunsInOrderAndReleasesAfterEveryFrame) {
    auto clip = makeClip(unevenMotion(Colorspace::YV12, 48, 32, 7, 8.0));
    auto filter = makeFilter(clip, iterations(2));
    const std::vector<FrameBuffer> all = runInOrder(*filter);
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(clip->releaseCount(), 7);
    EXPECT_EQ(inspect(*filter).lastFrameNumber(), 6);

    auto again = makeFilter(clip, iterations(2));
    ReferenceDenoiser reference(*again, *clip, 0);
    int32_t seen = 0;
    // Stops after five of the seven frames. Frames are handed over in order from 0, and stopping
    // early must not change them: they equal both the full run and the reference anchored at 0.
    runInOrder(*again, 5, [&](int32_t n, const FrameBuffer& frame) {
        EXPECT_EQ(n, seen++);
        EXPECT_TRUE(samplesEqual(frame, all[n]));
        EXPECT_TRUE(samplesEqual(frame, reference.output(n)));
    });
    EXPECT_EQ(seen, 5);
}

TEST(Runner, ReleasesTheChildrenAlsoWhenTheSourceThrows) {
    auto clip = makeClip(unevenMotion(Colorspace::YV12, 48, 32, 7, 8.0));
    auto filter = makeFilter(clip, iterations(2));
    // The first request, for frame 1 with two iterations, reads frames 0 to 3, so the failure
    // comes on the last one it needs, when others have already been fetched.
    clip->failOnFrame(3);
    FrameBuffer output(Colorspace::YV12, 48, 32);
    EXPECT_THROW(processFrame(*filter, 1, output), MemoryClip::FetchFailure);
    EXPECT_EQ(clip->releaseCount(), 1);
}

}  // namespace
