#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "framework/ref.h"
#include "framework/thread_pool.h"
#include "pipeline/frame_window.h"
#include "pipeline/plan.h"
#include "pipeline/settings.h"
#include "pipeline/video_frame.h"

namespace Filtering::Quillix::Filters::Spatial {
class ConductionTableCache;
}

namespace Quillix::Pipeline {

class Stage;
class SceneSplitStage;
class AverageStage;

// The denoiser refused its arguments; the message is the text a script would see ("qx_denoise : ...").
class DenoiserRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Told of the frames denoised before the first output frame.
class WarmupObserver {
public:
    virtual ~WarmupObserver() = default;
    virtual void warmingUp(int64_t done, int64_t count) = 0;
};

// The frames before the first output frame that are denoised in order, unwritten, unless the caller says
// otherwise. Each output frame reads the previous output, kept at the working precision, so a difference
// at a chunk's start fades to at most one level within a few frames but vanishes only much later (the
// README's "Chunked runs" has the measurements). No iterations: the output is the source.
int64_t defaultWarmupFrames(int32_t iterations);

// The denoising of a clip as a chain of stages (scene split, fields, denoise, average), read from a frame
// window and given out frame by frame in order. Knows nothing of files: the caller's window reads the
// source, and the caller writes what next() gives.
class FramePipeline {
public:
    // Builds the stages of planPipeline(window's format, settings) and allocates the window they need.
    // pool (may be null) must outlive the pipeline. Throws DenoiserRefused.
    // tables (may be null) share conduction tables between pipelines built one after another.
    FramePipeline(const Filtering::Ref<FrameWindow>& window, const PipelineSettings& settings,
                  Filtering::ThreadPool* pool,
                  Filtering::Quillix::Filters::Spatial::ConductionTableCache* tables = nullptr);
    ~FramePipeline();
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    const PipelinePlan& plan() const { return pipelinePlan; }

    // Gives output frames first to first + count - 1 (count < 0: to the end of the source); the warmup
    // frames before first (< 0: defaultWarmupFrames) are denoised in order and not given, so that the
    // output equals that of a run from frame 0. Call once, before next().
    void start(int64_t first, int64_t count, int64_t warmup, WarmupObserver* observer = nullptr);
    // The next output frame, or null when there is none: valid until the next call. Errors of the window's
    // reading pass through.
    const VideoFrame* next();
    // The number of the frame that next() gave last, and how many it gave.
    int64_t frameNumber() const { return nextOutput - 1; }
    int64_t framesGiven() const { return given; }
    // Frames denoised before first and not given.
    int64_t framesWarmedUp() const;
    // The scene split, when scene cuts are on (null otherwise).
    const SceneSplitStage* sceneSplit() const { return scenes; }

private:
    void readThrough(int64_t last);
    void denoiseFrame(int64_t n);
    const VideoFrame* produce(int64_t n, int64_t lastDenoised);

    Filtering::Ref<FrameWindow> source;
    PipelinePlan pipelinePlan;
    std::vector<std::unique_ptr<Stage>> stages;
    SceneSplitStage* scenes = nullptr;
    AverageStage* average = nullptr;
    VideoFrame denoised;
    int32_t delay = 0;
    int32_t readAhead = 0;
    int32_t iterations = 0;
    int64_t first = 0;
    int64_t limit = -1;
    int64_t firstDenoised = 0;
    int64_t n = 0;
    int64_t nextOutput = 0;
    int64_t given = 0;
    int64_t framesSeen = 0;
    bool endSeen = false;
    bool draining = false;
    WarmupObserver* warmup = nullptr;
};

}  // namespace Quillix::Pipeline
