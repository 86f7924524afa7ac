#include "pipeline/settings_trial.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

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

bool given(const std::vector<Value>& values, const Filtering::Signature& signature, std::string_view name) {
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        if (Filtering::equalIgnoringAsciiCase(signature.parameters.at(i).name, name)) {
            return values[static_cast<std::size_t>(i)].defined;
        }
    }
    return false;
}

template <typename Sample>
void cropPlanes(const Filtering::Frame<Sample>& from, const Filtering::Frame<Sample>& to,
                const Filtering::Quillix::PlaneRegion& region) {
    for (int p = 0; p < from.planeCount(); ++p) {
        const Filtering::Quillix::PlaneRegion r = Filtering::Quillix::planeRegion(region, from.colorspace, p);
        const Filtering::Plane<Sample>& source = from.planes[p];
        const Filtering::Plane<Sample>& destination = to.planes[p];
        for (int32_t y = 0; y < destination.height && r.top + y < source.height; ++y) {
            std::memcpy(destination.row(y), source.row(r.top + y) + r.left,
                        static_cast<std::size_t>(destination.width) * sizeof(Sample));
        }
    }
}

}  // namespace

std::vector<Value> valuesWithSettings(std::vector<Value> values,
                                      const Filtering::Quillix::NoiseSettings& settings) {
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    static const char* const planeSuffix[3] = {"y", "u", "v"};
    for (const char* stem : {"edge", "motion"}) {
        if (given(values, signature, stem)) {
            continue;
        }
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

VideoFormat croppedFormat(const VideoFormat& format, const Filtering::Quillix::PlaneRegion& region) {
    VideoFormat crop = format;
    crop.width = region.width;
    crop.height = region.height;
    return crop;
}

void cropFrame(const VideoFrame& frame, const VideoFormat& /*format*/,
               const Filtering::Quillix::PlaneRegion& region, VideoFrame& crop) {
    if (frame.bitDepth() > 8) {
        cropPlanes(frame.framework16(), crop.framework16(), region);
    } else {
        cropPlanes(frame.framework(), crop.framework(), region);
    }
}

SettingsTrial::SettingsTrial(const VideoFormat& format, std::vector<VideoFrame> probe,
                             const PipelineSettings& run, int threads, int threadsPerRun)
    : videoFormat(format),
      frames(std::move(probe)),
      runSettings(run),
      tables(std::make_unique<Filtering::Quillix::Filters::Spatial::ConductionTableCache>(trialTables)) {
    for (std::size_t n = 0; n < frames.size(); ++n) {
        perturbed.emplace_back(format);
        if (format.bitDepth > 8) {
            Filtering::Quillix::perturbFrame(frames[n].framework16(), perturbed[n].framework16(),
                                             format.bitDepth, Filtering::Quillix::defaultPerturbationSeed,
                                             static_cast<int64_t>(n));
        } else {
            Filtering::Quillix::perturbFrame(frames[n].framework(), perturbed[n].framework(),
                                             Filtering::Quillix::defaultPerturbationSeed,
                                             static_cast<int64_t>(n));
        }
    }
    const int all = std::max(threads, 1);
    const int laneCount = std::min(all, mostLanes);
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

void SettingsTrial::run(const PipelineSettings& settings, bool perturbedProbe, Lane& lane,
                        Filtering::Quillix::RiskAccumulator& sums) {
    const std::vector<VideoFrame>& source = perturbedProbe ? perturbed : frames;
    const Filtering::Ref<FrameWindow> window(new MemoryFrameWindow(videoFormat, source));
    FramePipeline pipeline(window, settings, lane.pool.get(), tables.get());
    pipeline.start(0, -1, 0);
    std::size_t n = 0;
    while (const VideoFrame* frame = pipeline.next()) {
        if (n >= frames.size()) {
            throw std::logic_error("SettingsTrial: the pipeline gave more frames than the probe holds");
        }
        if (videoFormat.bitDepth > 8) {
            if (perturbedProbe) {
                sums.addPerturbedOutput(frames[n].framework16(), perturbed[n].framework16(),
                                        frame->framework16());
            } else {
                sums.addOutput(frames[n].framework16(), perturbed[n].framework16(), frame->framework16());
            }
        } else if (perturbedProbe) {
            sums.addPerturbedOutput(frames[n].framework(), perturbed[n].framework(), frame->framework());
        } else {
            sums.addOutput(frames[n].framework(), perturbed[n].framework(), frame->framework());
        }
        ++n;
    }
}

std::vector<Filtering::Quillix::PlaneRisks> SettingsTrial::score(
    const std::vector<Filtering::Quillix::NoiseSettings>& candidates, const double sigma[3],
    const std::function<void()>& oneScored) {
    std::vector<PipelineSettings> settings;
    for (const Filtering::Quillix::NoiseSettings& candidate : candidates) {
        PipelineSettings s = runSettings;
        s.denoiserValues = valuesWithSettings(runSettings.denoiserValues, candidate);
        s.arguments = resolveDenoiserArguments(Filtering::Quillix::Denoiser::signature(), s.denoiserValues);
        settings.push_back(std::move(s));
    }
    // Two runs a candidate, the probe's and the perturbed probe's, each adding its half of the sums on
    // its own: the merged integer sums do not depend on which lane ran which, nor in what order.
    const int runs = static_cast<int>(2 * candidates.size());
    std::vector<Filtering::Quillix::RiskAccumulator> halves(
        static_cast<std::size_t>(runs), Filtering::Quillix::RiskAccumulator(videoFormat.bitDepth));
    std::atomic<int> nextRun{0};
    // Runs done of each candidate; the lane that finishes its second tells oneScored.
    std::vector<std::atomic<int>> runsDone(candidates.size());
    std::mutex telling;
    auto lane = [&](int laneIndex) {
        for (int r = nextRun.fetch_add(1); r < runs; r = nextRun.fetch_add(1)) {
            const std::size_t candidate = static_cast<std::size_t>(r / 2);
            run(settings[candidate], r % 2 == 1, lanes[static_cast<std::size_t>(laneIndex)],
                halves[static_cast<std::size_t>(r)]);
            if (runsDone[candidate].fetch_add(1) == 1 && oneScored) {
                const std::lock_guard<std::mutex> lock(telling);
                oneScored();
            }
        }
    };
    Filtering::parallelFor(lanePool.get(), std::min(laneCount(), std::max(runs, 1)), lane);
    std::vector<Filtering::Quillix::PlaneRisks> risks;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        Filtering::Quillix::RiskAccumulator sums(videoFormat.bitDepth);
        sums.merge(halves[2 * c]);
        sums.merge(halves[2 * c + 1]);
        Filtering::Quillix::PlaneRisks r{};
        for (int p = 0; p < 3; ++p) {
            r.plane[p] = sums.risk(p, sigma[p]);
        }
        risks.push_back(r);
    }
    return risks;
}

Filtering::Quillix::PlaneRisks SettingsTrial::score(const Filtering::Quillix::NoiseSettings& candidate,
                                                    const double sigma[3]) {
    return score(std::vector<Filtering::Quillix::NoiseSettings>{candidate}, sigma).front();
}

}  // namespace Quillix::Pipeline
