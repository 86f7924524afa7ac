#pragma once

#include <cstdint>

#include "framework/frame.h"

namespace Quillix::Cli {

// Peak signal-to-noise ratio of 8-bit frames against a reference, summed over a whole clip.
class PsnrMeter {
public:
    // Adds every sample of every plane of frame against the same plane of reference (same sizes).
    void add(const Filtering::Frame8& reference, const Filtering::Frame8& frame);
    // 10 log10(255^2 / mean squared error), of one plane or of all samples; infinite when equal.
    double plane(int index) const;
    double overall() const;

private:
    uint64_t squaredErrors[3] = {0, 0, 0};
    uint64_t samples[3] = {0, 0, 0};
};

double psnrFromError(uint64_t squaredError, uint64_t sampleCount);

}  // namespace Quillix::Cli
