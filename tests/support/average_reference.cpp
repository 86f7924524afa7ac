/*
 * Computes a motion-compensated temporal average one sample at a time, in plain integer sums, so
 * that each result can be followed by hand. The frame-level entry points gather 8-bit luma for the
 * frames, measure block motion from frame n to its neighbours once, then average each plane with
 * those same fields. The plane-level entry points skip the measuring and take the caller's fields.
 * Both routes end in one template that blends the averages of the four nearest blocks and rounds
 * once at the end.
 */
#include "support/average_reference.h"

#include <algorithm>
#include <cmath>

#include "framework/colorspace.h"

namespace QuillixTest {

using Filtering::Plane8;
using Filtering::Quillix::Filters::Spatial::BlockMotion;

namespace {

// 256 (t^2 - c^2) / (t^2 + c^2), rounded down, for 0 <= c < t; else 0.
int64_t weightOf(int32_t cost, int32_t threshold) {
    // 128 bits because 256 t^2 passes the 64-bit range for large thresholds. A negative cost
    // counts as 0 and so gets the full weight of 256. With t = 100 and c = 50 the result is 256 *
    // 7500 / 12500 = 153.6, given as 153.
    const __int128 c = cost < 0 ? 0 : cost;
    const __int128 t = threshold;
    if (t <= 0 || c >= t) {
        return 0;
    }
    return static_cast<int64_t>(256 * (t * t - c * c) / (t * t + c * c));
}

// The neighbours and centre must be at least as large as destination, whose size bounds all sample
// positions. neighbours and fields run in parallel, and each non-null field holds blockColumns *
// blockRows records, row by row.
template <typename Sample>
void averagePlane(const Filtering::Plane<Sample>& destination, const Filtering::Plane<Sample>& centre,
                  const std::vector<Filtering::Plane<Sample>>& neighbours,
                  const std::vector<const BlockMotion*>& fields, int32_t blockColumns, int32_t blockRows,
                  int32_t horizontalShift, int32_t verticalShift, int32_t threshold, int64_t maximum) {
    // Motion blocks are 16x16 in luma, so a plane halved by a shift of 1 has blocks of 8 samples
    // and keeps the same block count.
    const int32_t blockWidth = 16 >> horizontalShift;
    const int32_t blockHeight = 16 >> verticalShift;
    // The weighted average of block (bx, by) at sample (y, x), in units of 1/4096.
    auto blockAverage = [&](int32_t bx, int32_t by, int32_t y, int32_t x) {
        const int32_t record = by * blockColumns + bx;
        // The centre enters with 256, the weight of a perfect match, which also keeps the divisor
        // above zero when no neighbour counts.
        int64_t total = 256;
        for (const BlockMotion* field : fields) {
            if (field != nullptr) {
                total += weightOf(field[record].cost, threshold);
            }
        }
        // The centre takes what the rounded shares leave, so the weights sum to exactly 4096 and
        // flat areas keep their value. Two perfect matches give total 768 and shares of 1365 each,
        // leaving 1366 for the centre.
        int64_t centreWeight = 4096;
        int64_t sum = 0;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k] == nullptr) {
                continue;
            }
            const BlockMotion& m = fields[k][record];
            const int64_t share = (weightOf(m.cost, threshold) * 4096 + total / 2) / total;
            centreWeight -= share;
            // Arithmetic shifts: odd negative luma displacements round down in chroma.
            const int32_t sy = std::clamp(y + (m.dy >> verticalShift), 0, destination.height - 1);
            // A position outside the plane takes the nearest edge sample: at x = 1 with dx = -3
            // and a shift of 1, 1 - 2 = -1 becomes 0.
            const int32_t sx = std::clamp(x + (m.dx >> horizontalShift), 0, destination.width - 1);
            sum += share * neighbours[k].row(sy)[sx];
        }
        return sum + centreWeight * centre.row(y)[x];
    };
    for (int32_t y = 0; y < destination.height; ++y) {
        for (int32_t x = 0; x < destination.width; ++x) {
            // A luma plane under 16 samples wide or high has no whole block, hence no motion
            // record to read; the centre is copied, capped at maximum.
            if (blockColumns == 0 || blockRows == 0) {
                destination.row(y)[x] = static_cast<Sample>(std::min<int64_t>(centre.row(y)[x], maximum));
                continue;
            }
            // Block centres lie at (bw - 1) / 2 + bw * i; the sample sits between centres i0 and i0 + 1 at
            // distance fraction f, in units of 1 / (2 bw).
            const double cx = (x + 0.5) / blockWidth - 0.5;
            const double cy = (y + 0.5) / blockHeight - 0.5;
            const int32_t i0 = static_cast<int32_t>(std::floor(cx));
            const int32_t j0 = static_cast<int32_t>(std::floor(cy));
            // For a block width of 16, x = 8 gives cx = 0.03125, i0 = 0 and fx = 1, so the left
            // block weighs 31 and the right one 1. At x = 0, i0 is -1 and fx is 17.
            const int64_t fx =
                std::clamp<int64_t>(std::llround((cx - i0) * 2 * blockWidth), 0, 2 * blockWidth);
            const int64_t fy =
                std::clamp<int64_t>(std::llround((cy - j0) * 2 * blockHeight), 0, 2 * blockHeight);
            int64_t sum = 0;
            for (int dj = 0; dj < 2; ++dj) {
                for (int di = 0; di < 2; ++di) {
                    // Beyond the outermost block centres both candidates clamp to the same edge
                    // block, which then gets the whole weight. This also serves samples right of
                    // or below the last whole block.
                    const int32_t bx = std::clamp(i0 + di, 0, blockColumns - 1);
                    const int32_t by = std::clamp(j0 + dj, 0, blockRows - 1);
                    const int64_t wx = di == 0 ? 2 * blockWidth - fx : fx;
                    const int64_t wy = dj == 0 ? 2 * blockHeight - fy : fy;
                    sum += wx * wy * blockAverage(bx, by, y, x);
                }
            }
            // The four products wx * wy sum to 4 * blockWidth * blockHeight, and each block
            // average carries a factor of 4096. Adding half the scale rounds to nearest in this
            // single division.
            const int64_t scale = 4096 * 4 * static_cast<int64_t>(blockWidth) * blockHeight;
            destination.row(y)[x] = static_cast<Sample>(std::min((sum + scale / 2) / scale, maximum));
        }
    }
}

// The fields of frame n against each neighbour within radius among first..last, from its 8-bit luma
// lumas[n] and theirs; numbers says which frames they are.
void measureFields(const std::vector<Plane8>& lumas, int64_t n, int64_t first, int64_t last, int32_t radius,
                   std::vector<std::vector<BlockMotion>>& store, std::vector<int64_t>& numbers) {
    const Plane8& own = lumas[static_cast<std::size_t>(n)];
    // Rounds down, so a partial block at the right or bottom edge gets no record of its own.
    const int32_t columns = own.width / 16;
    const int32_t rows = own.height / 16;
    for (int64_t m = n - radius; m <= n + radius; ++m) {
        if (m != n && m >= first && m <= last) {
            // numbers and store grow together, in ascending frame order, so entry i of both
            // describes the same neighbour. With n = 0, radius 2 and first = 0, frames 1 and 2 are
            // used if last allows.
            numbers.push_back(m);
            store.emplace_back(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
            const Plane8& reference = lumas[static_cast<std::size_t>(m)];
            if (columns > 0 && rows > 0) {
                Filtering::Quillix::Filters::Spatial::estimateMotion(
                    store.back().data(), columns, rows, own.data, own.pitch, reference.data, reference.pitch);
            }
        }
    }
}

// first..last must be valid indices into both frames and lumas, which are indexed by the same
// frame number.
template <typename Sample>
void averageFrame(const Filtering::Frame<Sample>& destination,
                  const std::vector<Filtering::Frame<Sample>>& frames, const std::vector<Plane8>& lumas,
                  int64_t n, int64_t first, int64_t last, int32_t radius, int32_t threshold,
                  int64_t maximum) {
    const Filtering::Frame<Sample>& own = frames[static_cast<std::size_t>(n)];
    // Owns the motion records that the fields pointers below refer to, so it must stay unchanged
    // while the planes are averaged.
    std::vector<std::vector<BlockMotion>> store;
    std::vector<int64_t> numbers;
    measureFields(lumas, n, first, last, radius, store, numbers);
    for (int p = 0; p < own.planeCount(); ++p) {
        std::vector<Filtering::Plane<Sample>> neighbours;
        std::vector<const BlockMotion*> fields;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            neighbours.push_back(frames[static_cast<std::size_t>(numbers[i])].planes[p]);
            fields.push_back(store[i].data());
        }
        // Block counts come from plane 0 for chroma too, since the records are laid out by luma
        // blocks; the shifts scale block size and displacements to the plane.
        averagePlane(destination.planes[p], own.planes[p], neighbours, fields, own.planes[0].width / 16,
                     own.planes[0].height / 16,
                     Filtering::subsamplingShift(Filtering::widthDivisor(own.colorspace, p)),
                     Filtering::subsamplingShift(Filtering::heightDivisor(own.colorspace, p)), threshold,
                     maximum);
    }
}

}  // namespace

void referenceAveragePlane(const Plane8& destination, const Plane8& centre,
                           const std::vector<Plane8>& neighbours,
                           const std::vector<const BlockMotion*>& fields, int32_t blockColumns,
                           int32_t blockRows, int32_t horizontalShift, int32_t verticalShift,
                           int32_t threshold) {
    averagePlane(destination, centre, neighbours, fields, blockColumns, blockRows, horizontalShift,
                 verticalShift, threshold, 255);
}

// The cap follows from the depth: 10 bits give 1023.
void referenceAveragePlane(const Filtering::Plane16& destination, const Filtering::Plane16& centre,
                           const std::vector<Filtering::Plane16>& neighbours,
                           const std::vector<const BlockMotion*>& fields, int32_t blockColumns,
                           int32_t blockRows, int32_t horizontalShift, int32_t verticalShift,
                           int32_t threshold, int32_t bitDepth) {
    averagePlane(destination, centre, neighbours, fields, blockColumns, blockRows, horizontalShift,
                 verticalShift, threshold, (int64_t{1} << bitDepth) - 1);
}

void referenceAverageFrame(const Filtering::Frame8& destination, const std::vector<Filtering::Frame8>& frames,
                           int64_t n, int64_t first, int64_t last, int32_t radius, int32_t threshold) {
    std::vector<Plane8> lumas;
    for (const Filtering::Frame8& frame : frames) {
        lumas.push_back(frame.planes[0]);
    }
    averageFrame(destination, frames, lumas, n, first, last, radius, threshold, 255);
}

void referenceAverageFrame(const Filtering::Frame16& destination,
                           const std::vector<Filtering::Frame16>& frames, int64_t n, int64_t first,
                           int64_t last, int32_t radius, int32_t threshold, int32_t bitDepth) {
    // The luma's top 8 bits, each frame's in a store of its own.
    const int64_t maximum = (int64_t{1} << bitDepth) - 1;
    // Sized before the loop and kept until averageFrame returns, because lumas holds pointers into
    // these buffers.
    std::vector<std::vector<uint8_t>> narrowed(frames.size());
    std::vector<Plane8> lumas;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Filtering::Plane16& luma = frames[i].planes[0];
        narrowed[i].resize(static_cast<std::size_t>(luma.width) * static_cast<std::size_t>(luma.height));
        for (int32_t y = 0; y < luma.height; ++y) {
            for (int32_t x = 0; x < luma.width; ++x) {
                // Capping comes before the shift: a 10-bit sample of 1500 becomes 1023 and then
                // 255, whereas 1500 >> 2 = 375 would wrap to 119 in a byte.
                const int64_t s = std::min<int64_t>(luma.row(y)[x], maximum);
                narrowed[i][static_cast<std::size_t>(y) * static_cast<std::size_t>(luma.width) +
                            static_cast<std::size_t>(x)] = static_cast<uint8_t>(s >> (bitDepth - 8));
            }
        }
        // Rows are packed without padding, so the pitch equals the width.
        lumas.emplace_back(narrowed[i].data(), luma.width, luma.width, luma.height);
    }
    // The narrowed luma serves only the motion search; the averaging reads the full-depth samples
    // in frames.
    averageFrame(destination, frames, lumas, n, first, last, radius, threshold, maximum);
}

}  // namespace QuillixTest
