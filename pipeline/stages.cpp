/*
 * The steps that carry a frame through scene splitting, field splitting, denoising and averaging,
 * passing their state along in a FrameStep and then an OutputStep. The scene stage follows the
 * frames as they are read, then sets the scene and the request number that the denoisers use. The
 * fields stage turns the one target into two field views, and the denoise stage fills each target
 * with a denoiser of its own. Targets must therefore be set before the split, and scene and split
 * come before denoising.
 */
#include "pipeline/stages.h"

#include <algorithm>
#include <cmath>

#include "pipeline/fields.h"
#include "pipeline/frame_pipeline.h"

namespace Quillix::Pipeline {

using Filtering::Ref;
using Filtering::Quillix::Filters::Spatial::TemporalAverager;

// The detector takes its history as 32 bits, so a longer one from the plan is capped.
// denoiserReach is how far past frame n the denoiser reads, which bounds the search for a cut in
// denoise.
SceneSplitStage::SceneSplitStage(const VideoFormat& format, const PipelinePlan& plan,
                                 Filtering::Quillix::CpuLevel cpu, const Ref<Filtering::Clip>& source,
                                 int32_t denoiserReach)
    : detector(format.width, format.height,
               static_cast<int32_t>(std::min<int64_t>(plan.sceneHistory(), INT32_MAX))),
      sceneClip(new SceneClip(source)),
      scenes(sceneClip),
      reach(denoiserReach),
      cpuCap(cpu) {
    if (format.bitDepth > 8) {
        narrowedLuma.resize(static_cast<std::size_t>(format.width) * static_cast<std::size_t>(format.height));
    }
    listed.reserve(cutsListedAtMost);
}

// For deeper frames the result points into narrowedLuma and holds only until the next call; for
// 8-bit frames it is the frame's own plane.
Filtering::Plane8 SceneSplitStage::lumaOf(const VideoFrame& frame) {
    if (frame.bitDepth() == 8) {
        return frame.framework().planes[0];
    }
    const Filtering::Plane16& luma = frame.framework16().planes[0];
    const Filtering::Plane8 narrowed(narrowedLuma.data(), luma.width, luma.width, luma.height);
    Filtering::Quillix::narrowToEightBits(luma, narrowed, frame.bitDepth(), cpuCap);
    return narrowed;
}

// The detector gets no frame number and counts by arrival, so frames must come in order and
// without gaps.
void SceneSplitStage::frameRead(int64_t /*n*/, const VideoFrame& frame) {
    detector.addFrame(lumaOf(frame));
}

void SceneSplitStage::inputEnded() {
    detector.finish();
}

void SceneSplitStage::denoise(FrameStep& step) {
    // The scene of frame n, as far as the frames it reads (n - 1 to n + reach) go. Scenes alternate
    // between two numberings so that a scene's first request never follows the one before it: the
    // denoiser then starts afresh at the cut.
    const int64_t n = step.n;
    int64_t last = SceneClip::noEnd;
    // With n = 10 and reach = 2, the cuts after 10 and 11 are looked at. The first one found ends
    // the scene; without one the end stays open.
    for (int64_t m = n; m < n + reach; ++m) {
        if (detector.cutAfter(m)) {
            last = m;
            break;
        }
    }
    const int64_t offset = detector.sceneIndex(n) % 2;
    const int64_t sceneStart = detector.sceneStart(n);
    sceneClip->setScene(sceneStart, last, offset);
    // If scene 1 starts at 100, frame 99 asked for 99 and frame 100 asks for 101, which SceneClip
    // shifts back to 100. If scene 2 starts at 200, requests 200 and 200 meet at the cut.
    step.request = static_cast<int>(n + offset);
    // Frame 0 starts a scene without a cut. The count goes on when the list is full.
    if (sceneStart == n && n > 0 && n >= countFrom) {
        if (listed.size() < cutsListedAtMost) {
            listed.push_back(n);
        }
        ++cuts;
    }
}

// Only narrows the range: for n = 10, a range of 8 to 12 in a scene of 9 to 11 becomes 9 to 11.
void SceneSplitStage::output(OutputStep& step) {
    // Frames across a scene cut are no neighbours.
    step.first = std::max(step.first, detector.sceneStart(step.n));
    for (int64_t m = step.n; m < step.last; ++m) {
        if (detector.cutAfter(m)) {
            step.last = m;
            break;
        }
    }
}

// The clips are in order of parity, as are the targets that split sets.
FieldsStage::FieldsStage(const Ref<Filtering::Clip>& source, int32_t frameHeight) : height(frameHeight) {
    for (int parity = 0; parity < 2; ++parity) {
        fieldClips.push_back(Ref<Filtering::Clip>(new FieldClip(source, parity)));
    }
}

template <typename Sample>
void FieldsStage::split(FrameStep& step) const {
    Filtering::Frame<Sample>* targets = step.targets<Sample>();
    // Held apart because the loop replaces targets[0] with a field view, while the second field
    // still needs the whole frame.
    const Filtering::Frame<Sample> whole = targets[0];
    copySamples(step.source->frameworkAs<Sample>(), whole);  // rows that neither field covers keep the source
    for (int parity = 0; parity < 2; ++parity) {
        targets[parity] = fieldView(whole, parity, height);
    }
    step.targetCount = 2;
}

void FieldsStage::denoise(FrameStep& step) {
    if (step.source->bitDepth() > 8) {
        split<uint16_t>(step);
    } else {
        split<uint8_t>(step);
    }
}

DenoiseStage::DenoiseStage(const PipelineSettings& settings, const std::vector<Ref<Filtering::Clip>>& sources,
                           Filtering::ThreadPool* pool,
                           Filtering::Quillix::Filters::Spatial::ConductionTableCache* tables) {
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    for (const Ref<Filtering::Clip>& source : sources) {
        const Filtering::Parameters parameters =
            denoiserParameters(signature, settings.denoiserValues, source);
        denoisers.push_back(std::make_unique<Filtering::Quillix::Denoiser>(parameters, tables));
        // A refusal shows only in error(), so it is made an exception here, before a frame is
        // processed.
        if (!denoisers.back()->error().empty()) {
            throw DenoiserRefused(signature.name + " : " + denoisers.back()->error());
        }
        denoisers.back()->setCpuLimit(settings.cpu);
        denoisers.back()->setThreadPool(pool);
    }
}

template <typename Sample>
void DenoiseStage::process(FrameStep& step) {
    Filtering::Frame<Sample>* targets = step.targets<Sample>();
    // Target i goes to denoiser i, all with the same request, so there must be a denoiser for each
    // target: two after a split.
    for (int i = 0; i < step.targetCount; ++i) {
        denoisers[static_cast<std::size_t>(i)]->process(step.request, targets[i]);
    }
}

void DenoiseStage::denoise(FrameStep& step) {
    if (step.source->bitDepth() > 8) {
        process<uint16_t>(step);
    } else {
        process<uint8_t>(step);
    }
}

AverageStage::AverageStage(const VideoFormat& format, const PipelineSettings& settings,
                           Filtering::ThreadPool* pool)
    : averager(makeQualityAverager(format, settings.arguments)) {
    averager->setCpuLimit(settings.cpu);
    averager->setThreadPool(pool);
}

// Has the denoised frame written straight into the averager's slot for frame n. Both depths are
// set; later stages use the one that fits the source.
void AverageStage::setTargets(FrameStep& step) const {
    step.targets8[0] = averager->frameSlot(step.n);
    step.targets16[0] = averager->deepFrameSlot(step.n);
}

// The range must already be narrowed to the scene, or frames across a cut would be averaged in.
// The source luma is set first so that average works with this frame's.
void AverageStage::output(OutputStep& step) {
    if (step.source->bitDepth() > 8) {
        averager->setSourceLuma(step.source->framework16().planes[0]);
        averager->average(step.n, step.first, step.last, step.output->framework16());
    } else {
        averager->setSourceLuma(step.source->framework().planes[0]);
        averager->average(step.n, step.first, step.last, step.output->framework());
    }
}

std::unique_ptr<TemporalAverager> makeQualityAverager(const VideoFormat& format,
                                                      const DenoiserArguments& arguments) {
    const double motion = arguments.motion[0];
    // Only the first plane's motion counts, by its size. An infinite or NaN motion gives 0, and
    // the cap of 1.0e9 keeps the rounded threshold within int32_t.
    const double threshold =
        std::isfinite(motion) ? std::min(qualityThresholdPerMotionLevel * std::fabs(motion), 1.0e9) : 0.0;
    auto averager = std::make_unique<TemporalAverager>(
        format.colorspace, format.width, format.height, qualityAverageRadius,
        static_cast<int32_t>(std::lround(threshold)), format.bitDepth);
    averager->enableLocalThresholds();
    return averager;
}

}  // namespace Quillix::Pipeline
