#pragma once

#include <cstdint>
#include <functional>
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
// perturbed from a fixed seed, and every plane's risk comes from both outputs. The runs of several
// candidates go side by side on lanes of their own, since the probe's small frames keep few threads busy
// within one run. The scores do not depend on the thread count or the instruction set.
class SettingsTrial {
public:
    // Runs at most this many pipelines a region at once: each holds the state of a run on one region,
    // and the regions together are a quarter of the frame, so all lanes together hold about what the
    // real run will.
    static constexpr int mostLanesPerRegion = 4;
    // The lanes for a probe of regionCount regions and threads threads in all.
    static int lanesFor(int threads, int regionCount);

    // run: the real run's settings (its given denoiser values, fields, scene cuts, quality, CPU cap);
    // threads: how many the trial may use in all. threadsPerRun caps each run's own threads (its frames
    // are small: more threads than their bands keep busy only wait on each other). unscoredFirst: the
    // probe's first frames that are denoised for their neighbours' sake but not scored (all are scored
    // when it would leave none): they have no frames before them, so settings that lean on the temporal
    // term would be judged there as a long clip never sees them.
    SettingsTrial(const VideoFormat& format, std::vector<VideoFrame> probe, const PipelineSettings& run,
                  int threads, int threadsPerRun, int64_t unscoredFirst = 0);
    // A probe of several regions of the same frames (probe[region][frame], all of format and of as many
    // frames), each denoised as a clip of its own and scored together.
    SettingsTrial(const VideoFormat& format, std::vector<std::vector<VideoFrame>> probe,
                  const PipelineSettings& run, int threads, int threadsPerRun, int64_t unscoredFirst = 0);
    ~SettingsTrial();

    Filtering::Quillix::PlaneRisks score(const Filtering::Quillix::NoiseSettings& candidate,
                                         const double sigma[3]);
    // The risks of several candidates, in their order, their runs spread over the lanes; oneScored (if
    // any) is called as each candidate's two runs are done, from a lane's thread, one call at a time.
    std::vector<Filtering::Quillix::PlaneRisks> score(
        const std::vector<Filtering::Quillix::NoiseSettings>& candidates, const double sigma[3],
        const std::function<void()>& oneScored = {});
    int64_t frameCount() const {
        return regions.empty() ? 0 : static_cast<int64_t>(regions.front().frames.size());
    }
    int64_t scoredFrameCount() const { return frameCount() - scoredFrom; }
    int regionCount() const { return static_cast<int>(regions.size()); }
    int laneCount() const { return static_cast<int>(lanes.size()); }

private:
    struct Lane {
        std::unique_ptr<Filtering::ThreadPool> pool;  // null: the run goes on the lane's own thread
    };
    // One region's frames and their perturbed copies, at the trial's depth.
    struct Region {
        std::vector<VideoFrame> frames;
        std::vector<VideoFrame> perturbed;
        // 8-bit marks of the samples scored (markUnclipped), for the sigma of markedSigma.
        std::vector<VideoFrame> scored;
    };
    // Whether the scene detector finds a cut in any region of the probe or of its perturbed copy.
    bool anyCut() const;
    // Marks the samples scored for noise of sigma, unless they are marked for it already.
    void markScored(const double sigma[3]);
    // Runs one candidate on a region of the probe (or of the perturbed probe) on a lane and adds its half
    // of the sums.
    void run(const PipelineSettings& settings, const Region& region, bool perturbedProbe, Lane& lane,
             Filtering::Quillix::RiskAccumulator& sums);

    // The probe's format, 16 bits when the video has 8 (see widenToSixteenBits), and the video's own depth.
    VideoFormat videoFormat;
    int outputDepth;
    std::vector<Region> regions;
    // The first frame scored.
    int64_t scoredFrom = 0;
    double markedSigma[3] = {-1.0, -1.0, -1.0};
    PipelineSettings runSettings;
    std::vector<Lane> lanes;
    // Runs the lanes side by side; null with one lane.
    std::unique_ptr<Filtering::ThreadPool> lanePool;
    // The probe and its perturbed copy, and candidates that differ in a plane's threshold alone, share
    // their conduction tables.
    std::unique_ptr<Filtering::Quillix::Filters::Spatial::ConductionTableCache> tables;
};

}  // namespace Quillix::Pipeline
