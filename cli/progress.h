#pragma once

#include <chrono>
#include <cstdint>

#include "pipeline/frame_pipeline.h"

namespace Quillix::Cli {

double secondsSince(std::chrono::steady_clock::time_point start);

// Frames done and speed on standard error, with the total and time left when the length is known.
// Rewrites one line on a terminal; elsewhere prints a line every few seconds.
class ProgressMeter final : public Pipeline::WarmupObserver {
public:
    ProgressMeter(bool enabled, int64_t totalFrames);

    void update(int64_t done);
    // The frames denoised before --seek, which are not written: done of count.
    void warmingUp(int64_t done, int64_t count) override;
    // Replaces the progress line by what the run did: frames written, time and speed.
    void finish(int64_t written, int64_t warmup);

private:
    // Whether a line is due now (and takes the time).
    bool due();

    bool on;
    bool terminal;
    int64_t total;
    std::chrono::steady_clock::time_point start;
    double lastShown = -1.0e9;
    int64_t warmedUp = 0;
};

}  // namespace Quillix::Cli
