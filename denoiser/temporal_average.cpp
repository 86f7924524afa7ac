/*
 * Denoises a frame by averaging it with up to R frames on either side, each displaced by per-block
 * motion and weighted by how well its block matches. TemporalAverager keeps 2R + 1 frames in a
 * ring indexed by frame number and one motion field per neighbour. A call to average first
 * estimates those fields on plane 0, then describes each plane in an AverageArguments and has
 * averageRows blend bands of rows in parallel. The frames from first to last must be in their ring
 * slots before that call, and the blending reads the fields the estimation wrote, so the two
 * passes cannot be merged.
 */
#include "denoiser/temporal_average.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Filtering::Quillix::Filters::Spatial {

// The weight falls from averageWeightOne at cost 0 to 0 at the threshold, following (t² - c²) /
// (t² + c²). With threshold 400, cost 200 and a unit of 256 it is 256 x 120000 / 200000, truncated
// to 153.
int32_t matchWeight(int32_t cost, int32_t threshold) {
    if (threshold <= 0) {
        return 0;
    }
    // Squares of 31-bit values times 256 need more than 64 bits.
    const __int128 c = std::max<int32_t>(cost, 0);
    const __int128 t = threshold;
    if (c >= t) {
        return 0;
    }
    return static_cast<int32_t>(averageWeightOne * (t * t - c * c) / (t * t + c * c));
}

// Scales the raw weights so that they add up to exactly 1 << averageWeightBits. The total must be
// positive, which averageRows ensures by giving the centre a full raw weight.
void normalizeWeights(const int32_t* raw, int32_t count, int32_t centre, int32_t* normalized) {
    int32_t total = 0;
    for (int32_t k = 0; k < count; ++k) {
        total += raw[k];
    }
    const int32_t one = 1 << averageWeightBits;
    int32_t rest = one;
    for (int32_t k = 0; k < count; ++k) {
        if (k != centre) {
            normalized[k] = (raw[k] * one + total / 2) / total;
            rest -= normalized[k];
        }
    }
    // The centre absorbs the rounding error of the others. With 8 weight bits, raw weights 256
    // (centre) and 153 total 409: the neighbour gets 96 and the centre 160.
    normalized[centre] = rest;
}

// Rows do not depend on each other, so a plane can be split at any row. The destination must not
// overlap the centre or a neighbour, since displaced reads reach rows that other bands handle.
void averageRows(const AverageArguments& a, int32_t rowBegin, int32_t rowEnd) {
    const Plane8& out = a.destination;
    const Plane8& centre = a.centre;
    // Without a block grid there are no motion records, so the centre is copied unchanged.
    if (a.blockColumns <= 0 || a.blockRows <= 0) {
        for (int32_t y = rowBegin; y < rowEnd; ++y) {
            std::memcpy(out.row(y), centre.row(y), static_cast<std::size_t>(out.width));
        }
        return;
    }
    // Taking part: the centre first, then every neighbour with a field.
    const uint8_t* planes[maximumAverageFrames];
    int32_t pitches[maximumAverageFrames];
    const BlockMotion* fields[maximumAverageFrames];
    int32_t count = 1;
    // Slot 0 belongs to the centre, which leaves room for maximumAverageFrames - 1 neighbours.
    for (int32_t k = 0; k < a.neighbourCount && k < maximumAverageFrames - 1; ++k) {
        if (a.fields[k] != nullptr && a.neighbours[k].data != nullptr) {
            planes[count] = a.neighbours[k].data;
            pitches[count] = a.neighbours[k].pitch;
            fields[count] = a.fields[k];
            ++count;
        }
    }
    const int32_t blockWidth = blockSize >> a.horizontalShift;
    const int32_t blockHeight = blockSize >> a.verticalShift;
    const int32_t lastX = out.width - 1;
    const int32_t lastY = out.height - 1;
    constexpr int32_t half = 1 << (averageWeightBits - 1);
    int32_t raw[maximumAverageFrames];
    int32_t weight[maximumAverageFrames];
    int32_t rowOffset[maximumAverageFrames];
    int32_t columnOffset[maximumAverageFrames];
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        // Rows below the last whole block reuse the last row of records.
        const int32_t by = std::min(y / blockHeight, a.blockRows - 1);
        uint8_t* destination = out.row(y);
        const uint8_t* own = centre.row(y);
        for (int32_t bx = 0; bx < a.blockColumns; ++bx) {
            const int32_t xBegin = bx * blockWidth;
            // The last block column stretches to the plane's edge, covering the columns that the
            // division by blockSize left out.
            const int32_t xEnd = bx + 1 == a.blockColumns ? out.width : xBegin + blockWidth;
            const std::size_t record =
                static_cast<std::size_t>(by) * static_cast<std::size_t>(a.blockColumns) +
                static_cast<std::size_t>(bx);
            raw[0] = averageWeightOne;
            for (int32_t k = 1; k < count; ++k) {
                const BlockMotion& m = fields[k][record];
                raw[k] = matchWeight(m.cost, a.threshold);
                // Vectors are measured on plane 0, so they are scaled down for subsampled planes.
                rowOffset[k] = m.dy >> a.verticalShift;
                columnOffset[k] = m.dx >> a.horizontalShift;
            }
            normalizeWeights(raw, count, 0, weight);
            for (int32_t x = xBegin; x < xEnd; ++x) {
                // As the weights add up to one, the sum is at most 255 times one plus half, and
                // the shifted result fits a byte without clamping.
                int32_t sum = weight[0] * own[x] + half;
                for (int32_t k = 1; k < count; ++k) {
                    // Displaced positions outside the plane read its nearest edge sample.
                    const int32_t sy = std::clamp(y + rowOffset[k], 0, lastY);
                    const int32_t sx = std::clamp(x + columnOffset[k], 0, lastX);
                    sum += weight[k] * planes[k][static_cast<std::ptrdiff_t>(sy) * pitches[k] + sx];
                }
                destination[x] = static_cast<uint8_t>(sum >> averageWeightBits);
            }
        }
    }
}

TemporalAverager::TemporalAverager(Colorspace c, int32_t frameWidth, int32_t frameHeight, int32_t radius,
                                   int32_t threshold)
    : colorspace(c),
      width(frameWidth),
      height(frameHeight),
      frameRadius(radius),
      costThreshold(threshold),
      blockColumns(frameWidth / blockSize),
      blockRows(frameHeight / blockSize) {
    // Checked before the radius sizes the ring and the field store.
    if (radius < 1 || radius > maximumAverageRadius) {
        throw std::invalid_argument("temporal average radius out of range");
    }
    ring.reserve(static_cast<std::size_t>(2 * radius + 1));
    for (int32_t i = 0; i < 2 * radius + 1; ++i) {
        ring.emplace_back(c, frameWidth, frameHeight);
    }
    fieldStore.resize(static_cast<std::size_t>(2 * radius) * static_cast<std::size_t>(blockColumns) *
                      static_cast<std::size_t>(blockRows));
}

Frame8 TemporalAverager::frameSlot(int64_t n) const {
    // The second addition keeps negative frame numbers in range: with 5 slots, frame -1 maps to
    // slot 4. Frames n - R to n + R are 2R + 1 consecutive numbers, so they never share a slot.
    const int64_t size = static_cast<int64_t>(ring.size());
    return ring[static_cast<std::size_t>(((n % size) + size) % size)].frame();
}

void TemporalAverager::average(int64_t n, int64_t first, int64_t last, const Frame8& output) {
    const Frame8 own = frameSlot(n);
    const std::size_t records = static_cast<std::size_t>(blockColumns) * static_cast<std::size_t>(blockRows);
    // Neighbour k (0 .. 2R - 1) is frame n - R + k, skipping n itself.
    const int32_t neighbourCount = 2 * frameRadius;
    // With R = 2 and n = 10, k = 0..3 gives frames 8, 9, 11 and 12.
    auto neighbourFrame = [&](int32_t k) { return n - frameRadius + k + (k >= frameRadius ? 1 : 0); };
    auto held = [&](int32_t k) {
        const int64_t m = neighbourFrame(k);
        return m >= first && m <= last && records > 0;
    };
    // Each task writes only its own slice of fieldStore, so the tasks need no locking.
    parallelFor(threadPool, neighbourCount, [&](int k) {
        if (held(k)) {
            const Plane8 current = own.planes[0];
            const Plane8 reference = frameSlot(neighbourFrame(k)).planes[0];
            kernels->estimateMotion(fieldStore.data() + static_cast<std::size_t>(k) * records, blockColumns,
                                    blockRows, current.data, current.pitch, reference.data, reference.pitch);
        }
    });
    const int32_t planes = Filtering::planeCount(colorspace);
    AverageArguments arguments[3];
    for (int p = 0; p < planes; ++p) {
        AverageArguments& a = arguments[p];
        a.destination = output.planes[p];
        a.centre = own.planes[p];
        a.neighbourCount = neighbourCount;
        for (int32_t k = 0; k < neighbourCount; ++k) {
            // The same test as in the estimation pass, so a field is handed on only if this call
            // has just written it; averageRows skips null entries.
            if (held(k)) {
                a.neighbours[k] = frameSlot(neighbourFrame(k)).planes[p];
                a.fields[k] = fieldStore.data() + static_cast<std::size_t>(k) * records;
            }
        }
        a.blockColumns = blockColumns;
        a.blockRows = blockRows;
        a.horizontalShift = subsamplingShift(widthDivisor(colorspace, p));
        a.verticalShift = subsamplingShift(heightDivisor(colorspace, p));
        a.threshold = costThreshold;
    }
    // Bands of one block row per plane.
    int bandStart[4] = {0, 0, 0, 0};
    int32_t bandRows[3] = {1, 1, 1};
    for (int p = 0; p < planes; ++p) {
        bandRows[p] = blockSize >> arguments[p].verticalShift;
        const int32_t rows = arguments[p].destination.height;
        bandStart[p + 1] = bandStart[p] + (rows + bandRows[p] - 1) / bandRows[p];
    }
    // Absent planes get no bands, so the search below never stops at one.
    for (int p = planes; p < 3; ++p) {
        bandStart[p + 1] = bandStart[p];
    }
    parallelFor(threadPool, bandStart[3], [&](int band) {
        int p = 0;
        while (band >= bandStart[p + 1]) {
            ++p;
        }
        const int32_t begin = (band - bandStart[p]) * bandRows[p];
        // A plane's last band may be short: with 1080 rows, band 67 covers 1072 to 1079.
        const int32_t end = std::min(begin + bandRows[p], arguments[p].destination.height);
        averageRows(arguments[p], begin, end);
    });
}

}  // namespace Filtering::Quillix::Filters::Spatial
