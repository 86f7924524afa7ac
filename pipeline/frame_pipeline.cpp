/*
 * Turns a window of source frames into denoised frames, handed out in order by next(). The
 * constructor sizes the window from the plan and chains the stages, and start() sets the range
 * before the first next(). Each step reads ahead, showing new frames to the stages, then denoises
 * frame n; once n is delay frames past the next output, the stages complete the single output
 * frame that all calls share. When the source runs out, the frames still held back are given one
 * per call.
 */
#include "pipeline/frame_pipeline.h"

#include <algorithm>
#include <new>

#include "pipeline/stages.h"
#include "pipeline/warmup.h"

namespace Quillix::Pipeline {

using Filtering::Ref;

int64_t defaultWarmupFrames(int32_t iterations) {
    return warmupFrames(iterations);
}

FramePipeline::FramePipeline(const Ref<FrameWindow>& window, const PipelineSettings& settings,
                             Filtering::ThreadPool* pool,
                             Filtering::Quillix::Filters::Spatial::ConductionTableCache* tables)
    : source(window), pipelinePlan(planPipeline(window->format(), settings)), denoised(window->format()) {
    const VideoFormat& format = window->format();
    const StageNeeds& total = pipelinePlan.total();
    // Checked in 64 bits before the window is allocated. A saturated total of INT32_MAX frames is
    // refused here, since sceneHistory() adds more on top of it.
    if (pipelinePlan.sceneHistory() + 2 * Analysis::SceneCutDetector::reach + total.delay > INT32_MAX) {
        throw std::bad_alloc();
    }
    // The cast keeps the value: windowFrames() is smaller than sceneHistory(), which has just been
    // found to fit in 32 bits.
    source->allocateWindow(static_cast<int32_t>(pipelinePlan.windowFrames()));
    delay = total.delay;
    readAhead = total.framesAfter;
    iterations = settings.arguments.iterations;
    // Each stage reads the clip the one before it gives: the window, the current scene of it, its fields.
    std::vector<Ref<Filtering::Clip>> clips = {Ref<Filtering::Clip>(window.get())};
    if (settings.sceneCuts) {
        auto stage = std::make_unique<SceneSplitStage>(format, pipelinePlan, settings.cpu, clips.front(),
                                                       iterations > 0 ? iterations : 0);
        // The vector owns the stage; this plain pointer stays valid after the move because the
        // stage itself does not move.
        scenes = stage.get();
        clips = {stage->clip()};
        stages.push_back(std::move(stage));
    }
    if (settings.fields) {
        auto stage = std::make_unique<FieldsStage>(clips.front(), format.height);
        clips = stage->clips();
        stages.push_back(std::move(stage));
    }
    stages.push_back(std::make_unique<DenoiseStage>(settings, clips, pool, tables));
    if (settings.quality == Quality::High) {
        auto stage = std::make_unique<AverageStage>(format, settings, pool);
        average = stage.get();
        stages.push_back(std::move(stage));
    }
}

// Defined here because destroying the stages needs the full Stage type, which the header only
// declares.
FramePipeline::~FramePipeline() = default;

void FramePipeline::start(int64_t firstFrame, int64_t count, int64_t warmupFrames, WarmupObserver* observer) {
    first = firstFrame;
    limit = count;
    warmup = observer;
    const int64_t warm = warmupFrames >= 0 ? warmupFrames : defaultWarmupFrames(iterations);
    // Averaging needs the denoised frames up to delay frames on either side of each frame given.
    firstDenoised = std::max<int64_t>(0, first - std::max<int64_t>(delay, warm));
    n = firstDenoised;
    nextOutput = first;
    if (scenes != nullptr) {
        scenes->countCutsFrom(first);
    }
}

int64_t FramePipeline::framesWarmedUp() const {
    // The source may end before first: with firstDenoised 90 and first 100, a source of 95 frames
    // gives 5, and one of 80 frames gives 0 rather than -10.
    return std::max<int64_t>(0, std::min(first, source->framesRead()) - firstDenoised);
}

void FramePipeline::readThrough(int64_t last) {
    // One frame at a time, so that every stage sees each frame as it arrives.
    while (framesSeen <= last && !(source->ended() && framesSeen >= source->framesRead())) {
        // At the end of the input this adds no frame, so framesSeen equals framesRead() and the
        // loop condition stops the loop.
        source->readThrough(framesSeen);
        if (framesSeen < source->framesRead()) {
            for (const std::unique_ptr<Stage>& stage : stages) {
                stage->frameRead(framesSeen, source->frame(framesSeen));
            }
            ++framesSeen;
        }
    }
    if (source->ended() && !endSeen) {
        endSeen = true;
        for (const std::unique_ptr<Stage>& stage : stages) {
            stage->inputEnded();
        }
    }
}

void FramePipeline::denoiseFrame(int64_t frame) {
    FrameStep step;
    step.n = frame;
    // The cast fits because the window throws rather than count more than INT32_MAX frames.
    step.request = static_cast<int>(frame);
    step.source = &source->frame(frame);
    // With averaging, the average stage chooses where the denoised frame goes, as later outputs
    // still need it; otherwise it goes straight into the output frame.
    if (average != nullptr) {
        average->setTargets(step);
    } else {
        step.targets8[0] = denoised.framework();
        step.targets16[0] = denoised.framework16();
    }
    for (const std::unique_ptr<Stage>& stage : stages) {
        stage->denoise(step);
    }
    source->releaseFrames();
    // The delay frames just before first are not reported. With firstDenoised 90, first 100 and
    // delay 3, the reports run from 1 of 7 to 7 of 7.
    if (warmup != nullptr && frame < first - delay) {
        warmup->warmingUp(frame - firstDenoised + 1, first - delay - firstDenoised);
    }
}

const VideoFrame* FramePipeline::produce(int64_t frame, int64_t lastDenoised) {
    OutputStep step;
    step.n = frame;
    step.first = firstDenoised;
    step.last = lastDenoised;
    // Still held although denoising is up to delay frames ahead, because windowFrames() counts the
    // delay.
    step.source = &source->frame(frame);
    step.output = &denoised;
    // Without an average stage the output frame already holds the denoised samples here, so this
    // copy must leave them alone.
    copyMargins(*step.source, denoised);
    denoised.setParameters(step.source->parameters());
    for (const std::unique_ptr<Stage>& stage : stages) {
        stage->output(step);
    }
    ++given;
    return &denoised;
}

const VideoFrame* FramePipeline::next() {
    if (limit >= 0 && given >= limit) {
        return nullptr;
    }
    while (!draining) {
        if (limit >= 0 && n >= first + limit + delay) {
            draining = true;
            break;
        }
        // Reading comes before the test below because framesRead() is the clip's real length only
        // once the end has been met.
        readThrough(n + readAhead);
        if (n >= source->framesRead()) {
            draining = true;
            break;
        }
        denoiseFrame(n);
        ++n;
        // With delay 3 and first 0, frames 0 to 2 give nothing and denoising frame 3 releases
        // frame 0. Warmup frames go round this loop without returning.
        if (n - 1 - delay >= nextOutput) {
            return produce(nextOutput++, n - 1);
        }
    }
    // The last frames, whose later neighbours do not exist.
    if (nextOutput < n) {
        return produce(nextOutput++, n - 1);
    }
    return nullptr;
}

}  // namespace Quillix::Pipeline
