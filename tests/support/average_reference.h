#pragma once

#include <cstdint>
#include <vector>

#include "denoiser/motion.h"
#include "framework/frame.h"

namespace QuillixTest {

// The motion-compensated weighted temporal average written out sample by sample, for comparison with the
// library's row kernel and averager. fields[k] (null: neighbour k left out) matches frame centre to
// neighbours[k]; threshold is the match cost at which a neighbour's weight reaches 0.
void referenceAveragePlane(
    const Filtering::Plane8& destination, const Filtering::Plane8& centre,
    const std::vector<Filtering::Plane8>& neighbours,
    const std::vector<const Filtering::Quillix::Filters::Spatial::BlockMotion*>& fields, int32_t blockColumns,
    int32_t blockRows, int32_t horizontalShift, int32_t verticalShift, int32_t threshold);

// Frame n of frames averaged over the frames first..last within radius of it, the fields measured with
// the portable block motion search on the luma of frames (frame n against each neighbour).
void referenceAverageFrame(const Filtering::Frame8& destination, const std::vector<Filtering::Frame8>& frames,
                           int64_t n, int64_t first, int64_t last, int32_t radius, int32_t threshold);

// The same for samples of bitDepth (9 to 16) bits: results above 2^bitDepth - 1 are written as it, and the
// fields are measured on the luma's top 8 bits (samples above 2^bitDepth - 1 counting as it).
void referenceAveragePlane(
    const Filtering::Plane16& destination, const Filtering::Plane16& centre,
    const std::vector<Filtering::Plane16>& neighbours,
    const std::vector<const Filtering::Quillix::Filters::Spatial::BlockMotion*>& fields, int32_t blockColumns,
    int32_t blockRows, int32_t horizontalShift, int32_t verticalShift, int32_t threshold, int32_t bitDepth);
void referenceAverageFrame(const Filtering::Frame16& destination,
                           const std::vector<Filtering::Frame16>& frames, int64_t n, int64_t first,
                           int64_t last, int32_t radius, int32_t threshold, int32_t bitDepth);

}  // namespace QuillixTest
