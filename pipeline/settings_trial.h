#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/risk_estimate.h"
#include "analysis/settings_search.h"
#include "denoiser/conduction_tables.h"
#include "framework/thread_pool.h"
#include "pipeline/settings.h"
#include "pipeline/video_frame.h"

namespace Quillix::Pipeline {

// The denoiser values with the settings set where the values leave them undefined (a plane's threshold
// also stays when the general one was given), as the printed command line sets them.
std::vector<Filtering::Value> valuesWithSettings(std::vector<Filtering::Value> values,
                                                 const Filtering::Quillix::NoiseSettings& settings);

// A region of a frame as a frame of its own (the region's offsets and sizes even, as centralRegion gives
// them, so that subsampled chroma crops exactly).
VideoFormat croppedFormat(const VideoFormat& format, const Filtering::Quillix::PlaneRegion& region);
void cropFrame(const VideoFrame& frame, const VideoFormat& format,
               const Filtering::Quillix::PlaneRegion& region, VideoFrame& crop);

// Scores candidate settings on probe frames held in memory by the risk estimate: each candidate runs
// through the same stages as the real run (fields, scene cuts, quality) on the probe and on a copy
// perturbed from a fixed seed, and every plane's risk comes from both outputs. The scores do not depend
// on the thread count or the instruction set.
class SettingsTrial {
public:
    // run: the real run's settings (its given denoiser values, fields, scene cuts, quality, CPU cap);
    // pool may be null and must outlive the trial.
    SettingsTrial(const VideoFormat& format, std::vector<VideoFrame> probe, const PipelineSettings& run,
                  Filtering::ThreadPool* pool);

    Filtering::Quillix::PlaneRisks score(const Filtering::Quillix::NoiseSettings& candidate,
                                         const double sigma[3]);
    int64_t frameCount() const { return static_cast<int64_t>(frames.size()); }

private:
    // The pipeline's output for these frames, into outputs.
    void denoise(const std::vector<VideoFrame>& source, const PipelineSettings& settings,
                 std::vector<VideoFrame>& outputs);

    VideoFormat videoFormat;
    std::vector<VideoFrame> frames;
    std::vector<VideoFrame> perturbed;
    std::vector<VideoFrame> outputs;
    std::vector<VideoFrame> perturbedOutputs;
    PipelineSettings runSettings;
    Filtering::ThreadPool* threadPool;
    // The probe and its perturbed copy, and candidates that differ in a plane's threshold alone, share
    // their conduction tables.
    std::unique_ptr<Filtering::Quillix::Filters::Spatial::ConductionTableCache> tables;
};

}  // namespace Quillix::Pipeline
