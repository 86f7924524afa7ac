/*
 * Works out what a pipeline will need before any of it is built. planPipeline() lists the enabled
 * stages in running order with their needs, and PipelinePlan adds these up; the window size and
 * the scene history are derived from the sums. The additions saturate instead of wrapping, so
 * extreme settings show as a huge need that the caller can refuse, not as a small one.
 */
#include "pipeline/plan.h"

#include <utility>

#include "analysis/scene_cuts.h"
#include "average/temporal_average.h"
#include "denoiser/denoiser.h"

namespace Quillix::Pipeline {
namespace {

using Filtering::Quillix::saturatingAdd;

// Only the upper end is limited, which suits frame counts that are not negative: INT32_MAX plus 3
// stays INT32_MAX.
int32_t saturatingSum(int32_t a, int32_t b) {
    const int64_t sum = int64_t{a} + b;
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

// Added member by member, so a member new to DenoiserMemory has to be added here too, or the total
// leaves it out.
Filtering::Quillix::DenoiserMemory operator+(const Filtering::Quillix::DenoiserMemory& a,
                                             const Filtering::Quillix::DenoiserMemory& b) {
    Filtering::Quillix::DenoiserMemory sum;
    sum.workStoreReserved = saturatingAdd(a.workStoreReserved, b.workStoreReserved);
    sum.workStoreUsed = saturatingAdd(a.workStoreUsed, b.workStoreUsed);
    sum.motionFields = saturatingAdd(a.motionFields, b.motionFields);
    sum.tables = saturatingAdd(a.tables, b.tables);
    sum.records = saturatingAdd(a.records, b.records);
    sum.narrowedLuma = saturatingAdd(a.narrowedLuma, b.narrowedLuma);
    return sum;
}

}  // namespace

PipelinePlan::PipelinePlan(std::vector<StageNeeds> stages) : stageNeeds(std::move(stages)) {
    sum.name = "total";
    for (const StageNeeds& stage : stageNeeds) {
        // The reaches add up because the stages are chained: the frame a later stage needs in
        // advance has itself to pass the earlier stages, with their own read-ahead.
        sum.framesBefore = saturatingSum(sum.framesBefore, stage.framesBefore);
        sum.framesAfter = saturatingSum(sum.framesAfter, stage.framesAfter);
        sum.delay = saturatingSum(sum.delay, stage.delay);
        sum.denoiser = sum.denoiser + stage.denoiser;
        sum.otherBytes = saturatingAdd(sum.otherBytes, stage.otherBytes);
    }
}

int64_t PipelinePlan::windowFrames() const {
    // With 1 frame before, 5 after and a delay of 3, this is 1 + 1 + 5 + 3 = 10. The 64-bit start
    // keeps saturated sums from overflowing.
    return int64_t{sum.framesBefore} + 1 + sum.framesAfter + sum.delay;
}

int64_t PipelinePlan::sceneHistory() const {
    // For the same needs the first three terms give 1 + 5 + 6 = 12; the delay counts twice here
    // and once in the window.
    return int64_t{sum.framesBefore} + sum.framesAfter + 2 * int64_t{sum.delay} +
           Analysis::SceneCutDetector::reach + 5;
}

PipelinePlan planPipeline(const VideoFormat& format, const PipelineSettings& settings) {
    std::vector<StageNeeds> stages;
    if (settings.sceneCuts) {
        // A boundary is decided once the frames up to reach - 1 beyond it have been read.
        StageNeeds scenes;
        scenes.name = "scene split";
        scenes.framesAfter = Analysis::SceneCutDetector::reach - 1;
        stages.push_back(scenes);
    }
    if (settings.fields) {
        // This stage asks for no extra frames or memory of its own, but is still listed so that
        // stages() shows the whole chain.
        StageNeeds fields;
        fields.name = "fields";
        stages.push_back(fields);
    }
    const int32_t iterations = settings.arguments.iterations;
    StageNeeds denoise;
    denoise.name = "denoise";
    denoise.framesBefore = Filtering::Quillix::Denoiser::framesBeforeRequest;
    // One later source frame for each iteration; zero or negative counts need none.
    denoise.framesAfter = iterations > 0 ? iterations : 0;
    // A negative count never reaches memoryNeeded(), and the denoiser's memory then keeps its
    // initial value.
    if (iterations >= 0) {
        denoise.denoiser = Filtering::Quillix::Denoiser::memoryNeeded(
            format.colorspace, format.width, format.height, iterations, format.bitDepth);
    }
    stages.push_back(denoise);
    if (settings.quality == Quality::High) {
        StageNeeds average;
        average.name = "average";
        // A delay and not framesAfter, because the average reads denoised frames: frame 10 can be
        // given only once frame 13 has been denoised, and its source must stay held until then.
        average.delay = qualityAverageRadius;
        average.otherBytes = Filtering::Quillix::Filters::Spatial::TemporalAverager::memoryNeeded(
            format.colorspace, format.width, format.height, qualityAverageRadius, format.bitDepth);
        stages.push_back(average);
    }
    return PipelinePlan(std::move(stages));
}

}  // namespace Quillix::Pipeline
