#pragma once

#include <cstdint>

#include "framework/frame.h"

namespace Filtering::Quillix::Filters::Spatial {

// Samples of 9 to 16 bits enter the same working scale as 8-bit ones (an 8-bit level times 128), so every
// threshold keeps its meaning in 8-bit levels and the diffusion runs unchanged.
inline constexpr int32_t lowestHighBitDepth = 9;
inline constexpr int32_t highestBitDepth = 16;

constexpr bool isHighBitDepth(int32_t bitDepth) {
    return bitDepth >= lowestHighBitDepth && bitDepth <= highestBitDepth;
}

// The plane kernels below take bitDepth in 9..16 (other values are treated as the nearest of them).
// A source sample above 2^bitDepth - 1 counts as 2^bitDepth - 1.

// Working sample of a b-bit sample s: s << (15 - b) for b <= 15; (s + 1) >> 1, at most 32767, for b = 16
// (the lowest bit is lost).
void importHighDepthPlane(const uint16_t* source, int32_t sourcePitch, WorkSample* destination,
                          int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth);
// b-bit sample of a working sample x: (x + 2^(14 - b)) >> (15 - b) for b <= 14, x for b = 15 and 2x for
// b = 16, each clamped to 0 .. 2^b - 1. For b = 8 the same rule is the 8-bit (x + 64) >> 7.
void exportHighDepthPlane(const WorkSample* source, int32_t sourcePitch, uint16_t* destination,
                          int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth);
// The 8-bit luma that the motion search reads: s >> (b - 8).
void narrowHighDepthPlane(const uint16_t* source, int32_t sourcePitch, uint8_t* destination,
                          int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth);

// The same for one sample.
constexpr int32_t clampedBitDepth(int32_t bitDepth) {
    return bitDepth < lowestHighBitDepth ? lowestHighBitDepth
                                         : (bitDepth > highestBitDepth ? highestBitDepth : bitDepth);
}
constexpr int32_t highDepthMaximum(int32_t bitDepth) {
    return (1 << clampedBitDepth(bitDepth)) - 1;
}
constexpr WorkSample importHighDepthSample(uint16_t sample, int32_t bitDepth) {
    const int32_t b = clampedBitDepth(bitDepth);
    const int32_t s = sample < highDepthMaximum(b) ? sample : highDepthMaximum(b);
    if (b == 16) {
        const int32_t halved = (s + 1) >> 1;
        return static_cast<WorkSample>(halved < 32767 ? halved : 32767);
    }
    return static_cast<WorkSample>(s << (15 - b));
}
constexpr uint16_t exportHighDepthSample(WorkSample x, int32_t bitDepth) {
    const int32_t b = bitDepth < 8 ? 8 : (bitDepth > highestBitDepth ? highestBitDepth : bitDepth);
    int32_t value = 0;
    if (b <= 14) {
        value = (x + (1 << (14 - b))) >> (15 - b);
    } else if (b == 15) {
        value = x;
    } else {
        value = 2 * x;
    }
    const int32_t maximum = (1 << b) - 1;
    return static_cast<uint16_t>(value < 0 ? 0 : (value > maximum ? maximum : value));
}
constexpr uint8_t narrowHighDepthSample(uint16_t sample, int32_t bitDepth) {
    const int32_t b = clampedBitDepth(bitDepth);
    const int32_t s = sample < highDepthMaximum(b) ? sample : highDepthMaximum(b);
    return static_cast<uint8_t>(s >> (b - 8));
}

}  // namespace Filtering::Quillix::Filters::Spatial
