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
    const __int128 c = cost < 0 ? 0 : cost;
    const __int128 t = threshold;
    if (t <= 0 || c >= t) {
        return 0;
    }
    return static_cast<int64_t>(256 * (t * t - c * c) / (t * t + c * c));
}

}  // namespace

void referenceAveragePlane(const Plane8& destination, const Plane8& centre,
                           const std::vector<Plane8>& neighbours,
                           const std::vector<const BlockMotion*>& fields, int32_t blockColumns,
                           int32_t blockRows, int32_t horizontalShift, int32_t verticalShift,
                           int32_t threshold) {
    const int32_t blockWidth = 16 >> horizontalShift;
    const int32_t blockHeight = 16 >> verticalShift;
    // The weighted average of block (bx, by) at sample (y, x), in units of 1/4096.
    auto blockAverage = [&](int32_t bx, int32_t by, int32_t y, int32_t x) {
        const int32_t record = by * blockColumns + bx;
        int64_t total = 256;
        for (const BlockMotion* field : fields) {
            if (field != nullptr) {
                total += weightOf(field[record].cost, threshold);
            }
        }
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
            const int32_t sx = std::clamp(x + (m.dx >> horizontalShift), 0, destination.width - 1);
            sum += share * neighbours[k].row(sy)[sx];
        }
        return sum + centreWeight * centre.row(y)[x];
    };
    for (int32_t y = 0; y < destination.height; ++y) {
        for (int32_t x = 0; x < destination.width; ++x) {
            if (blockColumns == 0 || blockRows == 0) {
                destination.row(y)[x] = centre.row(y)[x];
                continue;
            }
            // Block centres lie at (bw - 1) / 2 + bw * i; the sample sits between centres i0 and i0 + 1 at
            // distance fraction f, in units of 1 / (2 bw).
            const double cx = (x + 0.5) / blockWidth - 0.5;
            const double cy = (y + 0.5) / blockHeight - 0.5;
            const int32_t i0 = static_cast<int32_t>(std::floor(cx));
            const int32_t j0 = static_cast<int32_t>(std::floor(cy));
            const int64_t fx =
                std::clamp<int64_t>(std::llround((cx - i0) * 2 * blockWidth), 0, 2 * blockWidth);
            const int64_t fy =
                std::clamp<int64_t>(std::llround((cy - j0) * 2 * blockHeight), 0, 2 * blockHeight);
            int64_t sum = 0;
            for (int dj = 0; dj < 2; ++dj) {
                for (int di = 0; di < 2; ++di) {
                    const int32_t bx = std::clamp(i0 + di, 0, blockColumns - 1);
                    const int32_t by = std::clamp(j0 + dj, 0, blockRows - 1);
                    const int64_t wx = di == 0 ? 2 * blockWidth - fx : fx;
                    const int64_t wy = dj == 0 ? 2 * blockHeight - fy : fy;
                    sum += wx * wy * blockAverage(bx, by, y, x);
                }
            }
            const int64_t scale = 4096 * 4 * static_cast<int64_t>(blockWidth) * blockHeight;
            destination.row(y)[x] = static_cast<uint8_t>((sum + scale / 2) / scale);
        }
    }
}

void referenceAverageFrame(const Filtering::Frame8& destination, const std::vector<Filtering::Frame8>& frames,
                           int64_t n, int64_t first, int64_t last, int32_t radius, int32_t threshold) {
    const Filtering::Frame8& own = frames[static_cast<std::size_t>(n)];
    const int32_t columns = own.planes[0].width / 16;
    const int32_t rows = own.planes[0].height / 16;
    std::vector<std::vector<BlockMotion>> store;
    std::vector<int64_t> numbers;
    for (int64_t m = n - radius; m <= n + radius; ++m) {
        if (m != n && m >= first && m <= last) {
            numbers.push_back(m);
            store.emplace_back(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
            const Plane8& reference = frames[static_cast<std::size_t>(m)].planes[0];
            if (columns > 0 && rows > 0) {
                Filtering::Quillix::Filters::Spatial::estimateMotion(store.back().data(), columns, rows,
                                                                     own.planes[0].data, own.planes[0].pitch,
                                                                     reference.data, reference.pitch);
            }
        }
    }
    for (int p = 0; p < own.planeCount(); ++p) {
        std::vector<Plane8> neighbours;
        std::vector<const BlockMotion*> fields;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            neighbours.push_back(frames[static_cast<std::size_t>(numbers[i])].planes[p]);
            fields.push_back(store[i].data());
        }
        referenceAveragePlane(destination.planes[p], own.planes[p], neighbours, fields, columns, rows,
                              Filtering::subsamplingShift(Filtering::widthDivisor(own.colorspace, p)),
                              Filtering::subsamplingShift(Filtering::heightDivisor(own.colorspace, p)),
                              threshold);
    }
}

}  // namespace QuillixTest
