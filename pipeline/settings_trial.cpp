#include "pipeline/settings_trial.h"

#include <cstring>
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
                             const PipelineSettings& run, Filtering::ThreadPool* pool)
    : videoFormat(format),
      frames(std::move(probe)),
      runSettings(run),
      threadPool(pool),
      tables(std::make_unique<Filtering::Quillix::Filters::Spatial::ConductionTableCache>(trialTables)) {
    for (std::size_t n = 0; n < frames.size(); ++n) {
        perturbed.emplace_back(format);
        outputs.emplace_back(format);
        perturbedOutputs.emplace_back(format);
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
}

void SettingsTrial::denoise(const std::vector<VideoFrame>& source, const PipelineSettings& settings,
                            std::vector<VideoFrame>& into) {
    const Filtering::Ref<FrameWindow> window(new MemoryFrameWindow(videoFormat, source));
    FramePipeline pipeline(window, settings, threadPool, tables.get());
    pipeline.start(0, -1, 0);
    std::size_t n = 0;
    while (const VideoFrame* frame = pipeline.next()) {
        std::memcpy(into[n].data(), frame->data(), frame->size());
        ++n;
    }
}

Filtering::Quillix::PlaneRisks SettingsTrial::score(const Filtering::Quillix::NoiseSettings& candidate,
                                                    const double sigma[3]) {
    PipelineSettings settings = runSettings;
    settings.denoiserValues = valuesWithSettings(runSettings.denoiserValues, candidate);
    settings.arguments =
        resolveDenoiserArguments(Filtering::Quillix::Denoiser::signature(), settings.denoiserValues);
    denoise(frames, settings, outputs);
    denoise(perturbed, settings, perturbedOutputs);
    Filtering::Quillix::RiskAccumulator risk(videoFormat.bitDepth);
    for (std::size_t n = 0; n < frames.size(); ++n) {
        if (videoFormat.bitDepth > 8) {
            risk.addFrame(frames[n].framework16(), perturbed[n].framework16(), outputs[n].framework16(),
                          perturbedOutputs[n].framework16());
        } else {
            risk.addFrame(frames[n].framework(), perturbed[n].framework(), outputs[n].framework(),
                          perturbedOutputs[n].framework());
        }
    }
    Filtering::Quillix::PlaneRisks risks{};
    for (int p = 0; p < 3; ++p) {
        risks.plane[p] = risk.risk(p, sigma[p]);
    }
    return risks;
}

}  // namespace Quillix::Pipeline
