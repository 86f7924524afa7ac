#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/scene_cuts.h"
#include "average/temporal_average.h"
#include "denoiser/denoiser.h"
#include "framework/ref.h"
#include "framework/thread_pool.h"
#include "pipeline/plan.h"
#include "pipeline/scene_clip.h"
#include "pipeline/settings.h"
#include "pipeline/video_frame.h"

namespace Quillix::Pipeline {

// Frame n on its way through the stages: the request the denoiser sees for it, its source, and where its
// denoised samples go (one target per denoiser: the whole frame, or its two fields). The targets of the
// video's sample type are the ones used.
struct FrameStep {
    int64_t n = 0;
    int request = 0;
    const VideoFrame* source = nullptr;
    int targetCount = 1;
    Filtering::Frame8 targets8[2];
    Filtering::Frame16 targets16[2];

    template <typename Sample>
    Filtering::Frame<Sample>* targets();
};

template <>
inline Filtering::Frame8* FrameStep::targets<uint8_t>() {
    return targets8;
}
template <>
inline Filtering::Frame16* FrameStep::targets<uint16_t>() {
    return targets16;
}

// Output frame n on its way out: its source, the frame that receives it (its denoised samples already
// there unless a stage makes them now), and the denoised frames first .. last that may serve as its
// temporal neighbours.
struct OutputStep {
    int64_t n = 0;
    int64_t first = 0;
    int64_t last = 0;
    const VideoFrame* source = nullptr;
    VideoFrame* output = nullptr;
};

// One stage of the pipeline. The pipeline calls every stage in order at each point of a frame's life:
// when the window reads a source frame, when a frame is denoised, when an output frame is made.
class Stage {
public:
    virtual ~Stage() = default;
    // Source frame n was read (frames come in order); ended: the source has no more.
    virtual void frameRead(int64_t /*n*/, const VideoFrame& /*frame*/) {}
    virtual void inputEnded() {}
    virtual void denoise(FrameStep& /*step*/) {}
    virtual void output(OutputStep& /*step*/) {}
};

// Treats each scene as its own clip: frames across a detected cut are no temporal neighbours, and the
// denoiser starts afresh at each cut.
class SceneSplitStage final : public Stage {
public:
    SceneSplitStage(const VideoFormat& format, const PipelinePlan& plan, Filtering::Quillix::CpuLevel cpu,
                    const Filtering::Ref<Filtering::Clip>& source, int32_t denoiserReach);

    // The clip the later stages read: the source held within the current scene.
    const Filtering::Ref<Filtering::Clip>& clip() const { return scenes; }
    // Cuts before frames from countFrom on are counted (the first few of them kept for a report).
    void countCutsFrom(int64_t first) { countFrom = first; }
    int64_t cutCount() const { return cuts; }
    const std::vector<int64_t>& cutsListed() const { return listed; }
    static constexpr std::size_t cutsListedAtMost = 20;

    void frameRead(int64_t n, const VideoFrame& frame) override;
    void inputEnded() override;
    void denoise(FrameStep& step) override;
    void output(OutputStep& step) override;

private:
    Filtering::Plane8 lumaOf(const VideoFrame& frame);

    Analysis::SceneCutDetector detector;
    SceneClip* sceneClip;
    Filtering::Ref<Filtering::Clip> scenes;
    int32_t reach;
    Filtering::Quillix::CpuLevel cpuCap;
    // Deep luma is measured at 8 bits, as the motion search sees it.
    std::vector<uint8_t> narrowedLuma;
    int64_t countFrom = 0;
    int64_t cuts = 0;
    std::vector<int64_t> listed;
};

// Denoises interlaced frames as two half-height clips, the top fields and the bottom fields.
class FieldsStage final : public Stage {
public:
    FieldsStage(const Filtering::Ref<Filtering::Clip>& source, int32_t frameHeight);
    const std::vector<Filtering::Ref<Filtering::Clip>>& clips() const { return fieldClips; }
    void denoise(FrameStep& step) override;

private:
    template <typename Sample>
    void split(FrameStep& step) const;

    std::vector<Filtering::Ref<Filtering::Clip>> fieldClips;
    int32_t height;
};

// The denoiser, one per clip it is given (the whole frames, or each field).
class DenoiseStage final : public Stage {
public:
    // Throws DenoiserRefused when the arguments are refused.
    DenoiseStage(const PipelineSettings& settings,
                 const std::vector<Filtering::Ref<Filtering::Clip>>& sources, Filtering::ThreadPool* pool,
                 Filtering::Quillix::Filters::Spatial::ConductionTableCache* tables);
    void denoise(FrameStep& step) override;
    int32_t framesAfter() const { return denoisers.front()->framesAfter(); }

private:
    template <typename Sample>
    void process(FrameStep& step);

    std::vector<std::unique_ptr<Filtering::Quillix::Denoiser>> denoisers;
};

// Averages each denoised frame with its motion-matched neighbours; the frames are denoised into its store.
class AverageStage final : public Stage {
public:
    AverageStage(const VideoFormat& format, const PipelineSettings& settings, Filtering::ThreadPool* pool);
    // Where frame n's denoised samples go.
    void setTargets(FrameStep& step) const;
    void output(OutputStep& step) override;

private:
    std::unique_ptr<Filtering::Quillix::Filters::Spatial::TemporalAverager> averager;
};

// The averager's match threshold: the cost per 16x16 block of denoised luma at which a neighbour stops
// counting, per level of the luma motion threshold (a block whose samples differ by more than about
// 0.28 x motion on average is taken for other content).
inline constexpr double qualityThresholdPerMotionLevel = 72.0;

// The averager of Quality::High for frames of this format, its threshold from the luma motion threshold
// (in 8-bit levels at every depth, as the motion threshold is).
std::unique_ptr<Filtering::Quillix::Filters::Spatial::TemporalAverager> makeQualityAverager(
    const VideoFormat& format, const DenoiserArguments& arguments);

}  // namespace Quillix::Pipeline
