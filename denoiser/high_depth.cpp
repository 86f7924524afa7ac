/*
 * Converts whole planes between samples of 9 to 16 bits and the working scale, and narrows them to
 * 8-bit luma. The three public functions share one row-by-row loop and differ only in the
 * per-sample rule they hand to it, so a plane always agrees with the constexpr sample functions.
 */
#include "denoiser/high_depth.h"

#include <cstddef>

namespace Filtering::Quillix::Filters::Spatial {
namespace {

// pitch counts samples of T, not bytes. Widening y before the product keeps the offset of a large
// plane from overflowing 32 bits.
template <typename T>
T* rowAt(T* plane, int32_t pitch, int32_t y) {
    return plane + static_cast<std::ptrdiff_t>(y) * pitch;
}

// to = convert(from, bitDepth) for every sample of a width x height plane.
template <typename From, typename To, typename Convert>
void convertPlane(const From* source, int32_t sourcePitch, To* destination, int32_t destinationPitch,
                  int32_t width, int32_t height, int32_t bitDepth, Convert convert) {
    for (int32_t y = 0; y < height; ++y) {
        const From* from = rowAt(source, sourcePitch, y);
        To* to = rowAt(destination, destinationPitch, y);
        // Stops at width, so the padding up to the pitch keeps its contents.
        for (int32_t x = 0; x < width; ++x) {
            to[x] = convert(from[x], bitDepth);
        }
    }
}

}  // namespace

void importHighDepthPlane(const uint16_t* source, int32_t sourcePitch, WorkSample* destination,
                          int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    convertPlane(source, sourcePitch, destination, destinationPitch, width, height, bitDepth,
                 importHighDepthSample);
}

void exportHighDepthPlane(const WorkSample* source, int32_t sourcePitch, uint16_t* destination,
                          int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    // At 10 bits a working 8191 becomes (8191 + 16) >> 5 = 256.
    convertPlane(source, sourcePitch, destination, destinationPitch, width, height, bitDepth,
                 exportHighDepthSample);
}

void narrowHighDepthPlane(const uint16_t* source, int32_t sourcePitch, uint8_t* destination,
                          int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    convertPlane(source, sourcePitch, destination, destinationPitch, width, height, bitDepth,
                 narrowHighDepthSample);
}

}  // namespace Filtering::Quillix::Filters::Spatial
