#pragma once

#include <cstdint>

namespace Filtering {

// Plane 0 is always luma; for three-plane colorspaces plane 1 is U (Cb) and plane 2 is V (Cr).
enum class Colorspace : int32_t {
    None = 0,
    Gray = 1,
    YV12 = 2,
    I420 = 3,
    YUY2 = 4,  // planar 4:2:2 carried side by side in each row of a packed frame
    YV16 = 5,
    YV24 = 6,
    Planar444 = 7,
};

inline constexpr int32_t colorspaceCount = 8;

// Indexed by colorspace value; the divisor tables also by plane. A divisor of 0 marks a missing plane.
inline constexpr int32_t planeCountTable[colorspaceCount] = {0, 1, 3, 3, 3, 3, 3, 3};
inline constexpr int32_t widthDivisorTable[3][colorspaceCount] = {
    {0, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 2, 2, 2, 2, 1, 1},
    {0, 0, 2, 2, 2, 2, 1, 1},
};
inline constexpr int32_t heightDivisorTable[3][colorspaceCount] = {
    {0, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 2, 2, 1, 1, 1, 1},
    {0, 0, 2, 2, 1, 1, 1, 1},
};

// Host plane identifiers of planes 0, 1 and 2 (luma, U, V).
inline constexpr int32_t hostPlaneId[3] = {1, 2, 4};

constexpr bool isKnownColorspace(Colorspace c) {
    return static_cast<int32_t>(c) >= 0 && static_cast<int32_t>(c) < colorspaceCount;
}

// Lookups answer 0 for values outside the tables, so a corrupt colorspace reads as "no planes".
// The count is also capped at the three plane slots of a frame, which lets the compiler see that loops
// over planes stay inside them.
constexpr int32_t planeCount(Colorspace c) {
    const int32_t count = isKnownColorspace(c) ? planeCountTable[static_cast<int32_t>(c)] : 0;
    return count < 3 ? count : 3;
}
constexpr int32_t widthDivisor(Colorspace c, int plane) {
    return isKnownColorspace(c) && plane >= 0 && plane < 3 ? widthDivisorTable[plane][static_cast<int32_t>(c)]
                                                           : 0;
}
constexpr int32_t heightDivisor(Colorspace c, int plane) {
    return isKnownColorspace(c) && plane >= 0 && plane < 3
               ? heightDivisorTable[plane][static_cast<int32_t>(c)]
               : 0;
}

// Base-2 logarithm of a divisor (1 -> 0, 2 -> 1): the chroma subsampling shift of a plane.
constexpr int32_t subsamplingShift(int32_t divisor) {
    return divisor == 2 ? 1 : 0;
}

// Samples per row and rows of a plane for a clip of width x height pixels; 0 for a missing plane.
constexpr int32_t planeWidth(Colorspace c, int plane, int32_t width) {
    const int32_t d = widthDivisor(c, plane);
    return d > 0 ? width / d : 0;
}
constexpr int32_t planeHeight(Colorspace c, int plane, int32_t height) {
    const int32_t d = heightDivisor(c, plane);
    return d > 0 ? height / d : 0;
}

}  // namespace Filtering
