/*
 * Scores candidate settings by running the pipeline on probe frames and on perturbed copies of
 * them, and turning both outputs into a risk for each plane. The constructor brings the probe to
 * the trial's depth, perturbs it and divides the threads into lanes. score marks the samples that
 * count, fills each candidate's settings in around the given values, then lets the lanes draw runs
 * from a shared counter. Each run adds to an accumulator of its own, so the sums need no lock, and
 * they are merged for each candidate once the lanes are done.
 */
#include "pipeline/settings_trial.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "analysis/scene_cuts.h"
#include "denoiser/denoiser.h"
#include "framework/text.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/frame_window.h"

namespace Quillix::Pipeline {
namespace {

using Filtering::Value;

// Tables the trial keeps (256 KiB each): those of a few candidates.
constexpr std::size_t trialTables = 48;

// Sets the named entry to value unless it was given.
void setUnlessGiven(std::vector<Value>& values, const Filtering::Signature& signature, std::string_view name,
                    const Value& value) {
    // values is indexed by signature position, so it must reach at least as far as the named
    // entry. A name the signature lacks changes nothing.
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        if (Filtering::equalIgnoringAsciiCase(signature.parameters.at(i).name, name)) {
            Value& entry = values[static_cast<std::size_t>(i)];
            if (!entry.defined) {
                entry = value;
            }
            return;
        }
    }
}

// A name the signature does not have counts as not given.
bool given(const std::vector<Value>& values, const Filtering::Signature& signature, std::string_view name) {
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        if (Filtering::equalIgnoringAsciiCase(signature.parameters.at(i).name, name)) {
            return values[static_cast<std::size_t>(i)].defined;
        }
    }
    return false;
}

// Cuts the region out of every plane. planeRegion converts the region to each plane's own
// coordinates, so that subsampled chroma is taken from the place that matches the luma.
template <typename Sample>
void cropPlanes(const Filtering::Frame<Sample>& from, const Filtering::Frame<Sample>& to,
                const Filtering::Quillix::PlaneRegion& region) {
    for (int p = 0; p < from.planeCount(); ++p) {
        const Filtering::Quillix::PlaneRegion r = Filtering::Quillix::planeRegion(region, from.colorspace, p);
        const Filtering::Plane<Sample>& source = from.planes[p];
        const Filtering::Plane<Sample>& destination = to.planes[p];
        // Rows stop where either plane ends, but the width is the destination's alone: r.left plus
        // that width must lie within the source row.
        for (int32_t y = 0; y < destination.height && r.top + y < source.height; ++y) {
            std::memcpy(destination.row(y), source.row(r.top + y) + r.left,
                        static_cast<std::size_t>(destination.width) * sizeof(Sample));
        }
    }
}

// Lets the single-region constructor delegate to the general one. The frames are moved in with
// push_back because the elements of an initializer list could only be copied.
std::vector<std::vector<VideoFrame>> oneRegion(std::vector<VideoFrame> frames) {
    std::vector<std::vector<VideoFrame>> regions;
    regions.push_back(std::move(frames));
    return regions;
}

// Only 8-bit video changes depth: 8 becomes 16, while 10 stays 10. The rest of the trial can then
// read its frames through framework16 alone.
VideoFormat trialFormatOf(const VideoFormat& format) {
    VideoFormat trial = format;
    if (format.bitDepth == 8) {
        trial.bitDepth = 16;
    }
    return trial;
}

}  // namespace

std::vector<Value> valuesWithSettings(std::vector<Value> values,
                                      const Filtering::Quillix::NoiseSettings& settings) {
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    static const char* const planeSuffix[3] = {"y", "u", "v"};
    for (const char* stem : {"edge", "motion"}) {
        // A given general threshold already covers the three planes. Filling in the planes' own
        // entries as well could override it, since planeValue prefers them.
        if (given(values, signature, stem)) {
            continue;
        }
        // The string_view makes this a comparison of characters; comparing stem with the literal
        // directly would compare pointers.
        const double* chosen = std::string_view(stem) == "edge" ? settings.edge : settings.motion;
        for (int p = 0; p < 3; ++p) {
            setUnlessGiven(values, signature, std::string(stem) + planeSuffix[p],
                           Value(static_cast<float>(chosen[p])));
        }
    }
    setUnlessGiven(values, signature, "sstep", Value(static_cast<float>(settings.spatialStep)));
    setUnlessGiven(values, signature, "tstep", Value(static_cast<float>(settings.temporalStep)));
    setUnlessGiven(values, signature, "iterations", Value(settings.iterations));
    setUnlessGiven(values, signature, "center", Value(settings.center));
    return values;
}

// Colorspace and bit depth carry over, so a frame of this format fits what cropFrame writes.
VideoFormat croppedFormat(const VideoFormat& format, const Filtering::Quillix::PlaneRegion& region) {
    VideoFormat crop = format;
    crop.width = region.width;
    crop.height = region.height;
    return crop;
}

void cropFrame(const VideoFrame& frame, const VideoFormat& /*format*/,
               const Filtering::Quillix::PlaneRegion& region, VideoFrame& crop) {
    // The source frame's depth picks the accessor for both frames, so crop must be of the same
    // kind: both 8-bit or both deeper.
    if (frame.bitDepth() > 8) {
        cropPlanes(frame.framework16(), crop.framework16(), region);
    } else {
        cropPlanes(frame.framework(), crop.framework(), region);
    }
}

SettingsTrial::SettingsTrial(const VideoFormat& format, std::vector<VideoFrame> probe,
                             const PipelineSettings& run, int threads, int threadsPerRun,
                             int64_t unscoredFirst)
    : SettingsTrial(format, oneRegion(std::move(probe)), run, threads, threadsPerRun, unscoredFirst) {}

// The order of the steps matters: the regions are filled first, because anyCut scans them,
// frameCount reads the first one and lanesFor needs their number.
SettingsTrial::SettingsTrial(const VideoFormat& format, std::vector<std::vector<VideoFrame>> probe,
                             const PipelineSettings& run, int threads, int threadsPerRun,
                             int64_t unscoredFirst)
    : videoFormat(trialFormatOf(format)),
      outputDepth(format.bitDepth),
      runSettings(run),
      tables(std::make_unique<Filtering::Quillix::Filters::Spatial::ConductionTableCache>(trialTables)) {
    int64_t drawn = 0;  // frames perturbed so far: each region's draw is its own
    for (std::vector<VideoFrame>& part : probe) {
        Region& region = regions.emplace_back();
        for (VideoFrame& frame : part) {
            if (format.bitDepth == 8) {
                // Perturbed at 8 bits, so that the steps and their clipping are those of 8-bit samples.
                VideoFrame moved(format);
                Filtering::Quillix::perturbFrame(frame.framework(), moved.framework(),
                                                 Filtering::Quillix::defaultPerturbationSeed, drawn);
                copyMargins(frame, moved);
                region.frames.emplace_back(videoFormat);
                widenToSixteenBits(frame, region.frames.back());
                region.perturbed.emplace_back(videoFormat);
                widenToSixteenBits(moved, region.perturbed.back());
            } else {
                region.perturbed.emplace_back(format);
                Filtering::Quillix::perturbFrame(frame.framework16(), region.perturbed.back().framework16(),
                                                 format.bitDepth, Filtering::Quillix::defaultPerturbationSeed,
                                                 drawn);
                // Moved only after perturbFrame has read it. Deeper video is kept as it came,
                // since the trial's format is then the video's own.
                region.frames.push_back(std::move(frame));
            }
            // Not reset for each region: with two regions of 5 frames, the first draws with 0 to 4
            // and the second with 5 to 9.
            ++drawn;
        }
    }
    // A scene detector costs every run a pass over its frames: when the probe has no cut in any region,
    // nor in its perturbed copy, runs without one give the same output.
    if (runSettings.sceneCuts && !runSettings.fields && !anyCut()) {
        // Changes the trial's own copy of the settings, from which score builds every candidate's;
        // the caller's stay as they were.
        runSettings.sceneCuts = false;
    }
    // With 10 frames, an unscoredFirst of 3 scores frames 3 to 9, while one of 10 or more would
    // leave none, so all 10 are scored.
    scoredFrom = unscoredFirst > 0 && unscoredFirst < frameCount() ? unscoredFirst : 0;
    const int all = std::max(threads, 1);
    const int laneCount = lanesFor(all, regionCount());
    // The threads are split evenly, rounding down: 16 threads and one region make 4 lanes of 4
    // threads each, or fewer if threadsPerRun is lower. With 3 threads there are 3 lanes of one.
    // lanesFor gives at least 1, so the division is defined.
    const int perLane = std::clamp(all / laneCount, 1, std::max(threadsPerRun, 1));
    lanes.resize(static_cast<std::size_t>(laneCount));
    for (Lane& lane : lanes) {
        if (perLane > 1) {
            lane.pool = std::make_unique<Filtering::ThreadPool>(perLane);
        }
    }
    if (laneCount > 1) {
        lanePool = std::make_unique<Filtering::ThreadPool>(laneCount);
    }
}

SettingsTrial::~SettingsTrial() = default;

// Each region's frames and each perturbed copy go through a detector of their own, so that the
// step from one clip to the next is not taken for a cut. The first cut found ends the search.
bool SettingsTrial::anyCut() const {
    for (const Region& region : regions) {
        for (const std::vector<VideoFrame>* frames : {&region.frames, &region.perturbed}) {
            if (frames->empty()) {
                continue;
            }
            const int32_t width = videoFormat.width;
            const int32_t height = videoFormat.height;
            // The detector's history is as long as the clip, because the cuts are asked for only
            // after the last frame is in.
            Analysis::SceneCutDetector detector(width, height, static_cast<int32_t>(frames->size()));
            std::vector<uint8_t> luma(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
            // A view of the luma buffer with its rows packed; every frame of the clip is narrowed
            // into the same memory in turn.
            const Filtering::Plane8 narrowed(luma.data(), width, width, height);
            for (const VideoFrame& frame : *frames) {
                Filtering::Quillix::narrowToEightBits(frame.framework16().planes[0], narrowed,
                                                      videoFormat.bitDepth, runSettings.cpu);
                detector.addFrame(narrowed);
            }
            detector.finish();
            // A cut lies between m and m + 1, so the last frame, which has no successor, is not
            // asked about.
            for (int64_t m = 0; m + 1 < static_cast<int64_t>(frames->size()); ++m) {
                if (detector.cutAfter(m)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// With 16 threads, one region gets 4 lanes and two get 8; with 3 threads, one region gets 3. No
// regions count as one, and zero or fewer threads still give one lane.
int SettingsTrial::lanesFor(int threads, int regionCount) {
    return std::clamp(std::min(threads, mostLanesPerRegion * std::max(regionCount, 1)), 1,
                      std::max(threads, 1));
}

// Sends one clip through a pipeline of its own. Whichever clip goes in, the sums take the plain
// probe, the perturbed probe and the output together, so the region must have all its frames, and
// markScored must have filled its marks.
void SettingsTrial::run(const PipelineSettings& settings, const Region& region, bool perturbedProbe,
                        Lane& lane, Filtering::Quillix::RiskAccumulator& sums) {
    const std::vector<VideoFrame>& source = perturbedProbe ? region.perturbed : region.frames;
    const Filtering::Ref<FrameWindow> window(new MemoryFrameWindow(videoFormat, source));
    // The lane's pool belongs to this run alone while it lasts, but the tables are shared with the
    // runs on other lanes at the same time.
    FramePipeline pipeline(window, settings, lane.pool.get(), tables.get());
    pipeline.start(0, -1, 0);
    int64_t n = 0;
    while (const VideoFrame* frame = pipeline.next()) {
        // Thrown before n could index past the end of the region's vectors below.
        if (n >= static_cast<int64_t>(source.size())) {
            throw std::logic_error("SettingsTrial: the pipeline gave more frames than the probe holds");
        }
        // n pairs the nth output with the nth probe frame, so frames that are not scored still
        // have to be pulled and counted.
        if (n >= scoredFrom) {
            const VideoFrame& probe = region.frames[static_cast<std::size_t>(n)];
            const VideoFrame& moved = region.perturbed[static_cast<std::size_t>(n)];
            const Filtering::Frame8& kept = region.scored[static_cast<std::size_t>(n)].framework();
            if (perturbedProbe) {
                sums.addPerturbedOutput(probe.framework16(), moved.framework16(), frame->framework16(),
                                        &kept);
            } else {
                sums.addOutput(probe.framework16(), moved.framework16(), frame->framework16(), &kept);
            }
        }
        ++n;
    }
}

void SettingsTrial::markScored(const double sigma[3]) {
    // The marks depend only on the probe and sigma, so repeated calls with one sigma reuse them.
    // markedSigma starts at -1, so the first call with non-negative values always marks.
    if (std::equal(sigma, sigma + 3, markedSigma)) {
        return;
    }
    VideoFormat marks = videoFormat;
    marks.bitDepth = 8;
    for (Region& region : regions) {
        region.scored.resize(region.frames.size());
        for (std::size_t n = 0; n < region.frames.size(); ++n) {
            // Allocated at the first marking; a later sigma overwrites the same frames.
            if (region.scored[n].size() == 0) {
                region.scored[n] = VideoFrame(marks);
            }
            Filtering::Quillix::markUnclipped(region.frames[n].framework16(), videoFormat.bitDepth, sigma,
                                              region.scored[n].framework());
        }
    }
    std::copy(sigma, sigma + 3, markedSigma);
}

// The marks must be complete before the lanes start, since the runs read them from several threads
// without a lock. An empty candidate list gives an empty result.
std::vector<Filtering::Quillix::PlaneRisks> SettingsTrial::score(
    const std::vector<Filtering::Quillix::NoiseSettings>& candidates, const double sigma[3],
    const std::function<void()>& oneScored) {
    markScored(sigma);
    std::vector<PipelineSettings> settings;
    for (const Filtering::Quillix::NoiseSettings& candidate : candidates) {
        PipelineSettings s = runSettings;
        // Each candidate starts again from the real run's values, so nothing carries over from the
        // one before. The arguments copied with runSettings do not know the filled-in values and
        // are resolved anew.
        s.denoiserValues = valuesWithSettings(runSettings.denoiserValues, candidate);
        s.arguments = resolveDenoiserArguments(Filtering::Quillix::Denoiser::signature(), s.denoiserValues);
        settings.push_back(std::move(s));
    }
    // Two runs a candidate and region, the probe's and the perturbed probe's, each adding its half of the
    // sums on its own: the merged integer sums do not depend on which lane ran which, nor in what order.
    const int runsPerCandidate = static_cast<int>(2 * regions.size());
    const int runs = static_cast<int>(candidates.size()) * runsPerCandidate;
    std::vector<Filtering::Quillix::RiskAccumulator> halves(
        static_cast<std::size_t>(runs),
        Filtering::Quillix::RiskAccumulator(videoFormat.bitDepth, outputDepth));
    // A shared counter instead of fixed shares: a lane whose runs are short takes more of them.
    // Each number is handed out once, so no two lanes write to the same accumulator.
    std::atomic<int> nextRun{0};
    // Runs done of each candidate; the lane that finishes its last tells oneScored.
    std::vector<std::atomic<int>> runsDone(candidates.size());
    std::mutex telling;
    auto lane = [&](int laneIndex) {
        for (int r = nextRun.fetch_add(1); r < runs; r = nextRun.fetch_add(1)) {
            // With 3 regions a candidate has 6 runs. Run 9 is then of candidate 9 / 6 = 1 and
            // region 9 % 6 / 2 = 1, and being odd it takes the perturbed probe.
            const std::size_t candidate = static_cast<std::size_t>(r / runsPerCandidate);
            const Region& region = regions[static_cast<std::size_t>(r % runsPerCandidate / 2)];
            run(settings[candidate], region, r % 2 == 1, lanes[static_cast<std::size_t>(laneIndex)],
                halves[static_cast<std::size_t>(r)]);
            // fetch_add returns the count before this run: of 6 runs, only the one that sees 5 is
            // the last, so each candidate is told once.
            if (runsDone[candidate].fetch_add(1) == runsPerCandidate - 1 && oneScored) {
                const std::lock_guard<std::mutex> lock(telling);
                oneScored();
            }
        }
    };
    // Never more lanes than runs, and at least one even without runs, which then finds nothing to
    // do. The merge below relies on every lane having finished when this returns.
    Filtering::parallelFor(lanePool.get(), std::min(laneCount(), std::max(runs, 1)), lane);
    std::vector<Filtering::Quillix::PlaneRisks> risks;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        Filtering::Quillix::RiskAccumulator sums(videoFormat.bitDepth, outputDepth);
        for (int r = 0; r < runsPerCandidate; ++r) {
            // A candidate's runs lie side by side: with 6 runs each, candidate 1 has accumulators
            // 6 to 11.
            sums.merge(halves[c * static_cast<std::size_t>(runsPerCandidate) + static_cast<std::size_t>(r)]);
        }
        Filtering::Quillix::PlaneRisks r{};
        for (int p = 0; p < 3; ++p) {
            // Taken from the merged sums, as a risk needs both probes' outputs over all the
            // regions.
            r.plane[p] = sums.risk(p, sigma[p]);
        }
        risks.push_back(r);
    }
    return risks;
}

Filtering::Quillix::PlaneRisks SettingsTrial::score(const Filtering::Quillix::NoiseSettings& candidate,
                                                    const double sigma[3]) {
    // One candidate in gives exactly one result, so front is there to take.
    return score(std::vector<Filtering::Quillix::NoiseSettings>{candidate}, sigma).front();
}

}  // namespace Quillix::Pipeline
