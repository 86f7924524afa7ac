/*
 * Pools squared 8-bit differences and sample counts per plane over the frames passed to add and
 * takes the logarithm only on reading, so the result rates the clip's total error rather than
 * averaging per-frame ratios.
 */
#include "analysis/psnr.h"

#include <cmath>
#include <limits>

namespace Quillix::Cli {

double psnrFromError(uint64_t squaredError, uint64_t sampleCount) {
    // Tested before the division: no samples count as equal. Otherwise a mean squared error of 1
    // gives 10 log10(65025), about 48.13.
    if (sampleCount == 0 || squaredError == 0) {
        return std::numeric_limits<double>::infinity();
    }
    const double meanSquaredError = static_cast<double>(squaredError) / static_cast<double>(sampleCount);
    return 10.0 * std::log10(255.0 * 255.0 / meanSquaredError);
}

void PsnrMeter::add(const Filtering::Frame8& reference, const Filtering::Frame8& frame) {
    for (int i = 0; i < reference.planeCount() && i < frame.planeCount(); ++i) {
        const Filtering::Plane8& a = reference.planes[i];
        const Filtering::Plane8& b = frame.planes[i];
        for (int32_t y = 0; y < a.height && y < b.height; ++y) {
            const uint8_t* p = a.row(y);
            const uint8_t* q = b.row(y);
            uint64_t sum = 0;
            for (int32_t x = 0; x < a.width && x < b.width; ++x) {
                const int32_t d = p[x] - q[x];
                sum += static_cast<uint64_t>(d * d);
            }
            squaredErrors[i] += sum;
            samples[i] += static_cast<uint64_t>(a.width < b.width ? a.width : b.width);
        }
    }
}

double PsnrMeter::plane(int index) const {
    return psnrFromError(squaredErrors[index], samples[index]);
}

double PsnrMeter::overall() const {
    // Planes weigh by their sample counts, so with 4:2:0 subsampling luma counts four times as
    // much as one chroma plane.
    return psnrFromError(squaredErrors[0] + squaredErrors[1] + squaredErrors[2],
                         samples[0] + samples[1] + samples[2]);
}

}  // namespace Quillix::Cli
