#pragma once

#include <cstdint>
#include <vector>

#include "denoiser/memory_estimate.h"
#include "pipeline/settings.h"
#include "pipeline/video_frame.h"

namespace Quillix::Pipeline {

// What one stage of the pipeline needs of the source frames around the frame it works on, and what it
// allocates.
struct StageNeeds {
    const char* name = "";
    // Source frames before and after the frame that the stage reads (after: that must have been read
    // before it can work on the frame).
    int32_t framesBefore = 0;
    int32_t framesAfter = 0;
    // Frames by which the stage's output lags its input: the source of each frame stays held that long.
    int32_t delay = 0;
    // The denoiser's own allocations (the denoise stage's), and what else the stage allocates.
    Filtering::Quillix::DenoiserMemory denoiser;
    uint64_t otherBytes = 0;
};

// The stages' needs summed once: the window of source frames, the memory and the scene detector's
// history all come from this one sum.
class PipelinePlan {
public:
    explicit PipelinePlan(std::vector<StageNeeds> stages);

    const std::vector<StageNeeds>& stages() const { return stageNeeds; }
    // Every stage's needs added up.
    const StageNeeds& total() const { return sum; }
    // Source frames held at once: those read around a frame, the frame itself, and those the delays keep.
    int64_t windowFrames() const;
    // Boundaries that the scene detector keeps answerable: every frame of the window, the delay again
    // (the output asks about the cuts around a frame written that much later) and the detector's reach.
    int64_t sceneHistory() const;

private:
    std::vector<StageNeeds> stageNeeds;
    StageNeeds sum;
};

// The stages of a pipeline with these settings on video of this format, in order (scene split, fields,
// denoise, average; a stage that is off is left out), and what each needs. Nothing is built.
PipelinePlan planPipeline(const VideoFormat& format, const PipelineSettings& settings);

// Frames averaged on either side of each denoised frame at Quality::High.
inline constexpr int32_t qualityAverageRadius = 3;

}  // namespace Quillix::Pipeline
