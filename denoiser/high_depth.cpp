#include "denoiser/high_depth.h"

#include <cstddef>

namespace Filtering::Quillix::Filters::Spatial {
namespace {

template <typename T>
T* rowAt(T* plane, int32_t pitch, int32_t y) {
    return plane + static_cast<std::ptrdiff_t>(y) * pitch;
}

}  // namespace

void importHighDepthPlane(const uint16_t* source, int32_t sourcePitch, WorkSample* destination,
                          int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* from = rowAt(source, sourcePitch, y);
        WorkSample* to = rowAt(destination, destinationPitch, y);
        for (int32_t x = 0; x < width; ++x) {
            to[x] = importHighDepthSample(from[x], bitDepth);
        }
    }
}

void exportHighDepthPlane(const WorkSample* source, int32_t sourcePitch, uint16_t* destination,
                          int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    for (int32_t y = 0; y < height; ++y) {
        const WorkSample* from = rowAt(source, sourcePitch, y);
        uint16_t* to = rowAt(destination, destinationPitch, y);
        for (int32_t x = 0; x < width; ++x) {
            to[x] = exportHighDepthSample(from[x], bitDepth);
        }
    }
}

void narrowHighDepthPlane(const uint16_t* source, int32_t sourcePitch, uint8_t* destination,
                          int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* from = rowAt(source, sourcePitch, y);
        uint8_t* to = rowAt(destination, destinationPitch, y);
        for (int32_t x = 0; x < width; ++x) {
            to[x] = narrowHighDepthSample(from[x], bitDepth);
        }
    }
}

}  // namespace Filtering::Quillix::Filters::Spatial
