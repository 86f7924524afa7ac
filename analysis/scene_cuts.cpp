/*
 * Turns a stream of luma planes into per-boundary cut decisions and answers which scene a frame
 * belongs to. Each added frame fills one slot of a thumbnail ring and is scored against its
 * predecessor; once enough later frames are in, the boundary behind them is decided. A decision
 * writes three parallel rings, indexed by boundary number modulo the history size, and the scene
 * queries read those rings and never the pictures. Frames must come in order, and finish comes
 * after the last one to settle the boundaries still waiting.
 */
#include "analysis/scene_cuts.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quillix::Analysis {
namespace {

constexpr int32_t thumbnailColumns = 96;
constexpr int32_t groupCells = 4;
// At 1920 luma columns a cell is 20 samples wide, so a shift of 3 cells follows motion of up to 60
// samples.
constexpr int32_t shiftCells = 3;
// A decision compares up to reach frames on each side of a boundary, so the ring must hold both
// sides at once.
constexpr int framesKept = 2 * SceneCutDetector::reach;
// Consecutive scores before a boundary that set its motion level.
constexpr int levelBoundaries = 8;

// n must not be negative: the remainder would be too, and the cast would make it a huge index.
std::size_t slotOf(int64_t n, int64_t size) {
    return static_cast<std::size_t>(n % size);
}

}  // namespace

SceneCutDetector::SceneCutDetector(int32_t lumaWidth, int32_t lumaHeight, int32_t history) {
    const int32_t width = std::max(lumaWidth, 0);
    const int32_t height = std::max(lumaHeight, 0);
    // Rounded up so that there are at most 96 columns: 1920 gives 20 and 96 columns, while 100
    // gives the minimum of 4 and 25 columns. Samples right of or below the last whole cell are
    // ignored.
    cellSize = std::max(4, (width + thumbnailColumns - 1) / thumbnailColumns);
    cellColumns = width / cellSize;
    cellRows = height / cellSize;
    groupColumns = cellColumns / groupCells;
    groupRows = cellRows / groupCells;
    historySize = std::max(history, levelBoundaries + 1);
    thumbnails.assign(static_cast<std::size_t>(framesKept) * cellColumns * cellRows, 0.0f);
    cutFlags.assign(static_cast<std::size_t>(historySize), 0);
    cutsThrough.assign(static_cast<std::size_t>(historySize), 0);
    startAfter.assign(static_cast<std::size_t>(historySize), 0);
    medianScratch.reserve(levelBoundaries);
}

const float* SceneCutDetector::thumbnail(int64_t n) const {
    return thumbnails.data() + slotOf(n, framesKept) * static_cast<std::size_t>(cellColumns) * cellRows;
}

float* SceneCutDetector::thumbnail(int64_t n) {
    return thumbnails.data() + slotOf(n, framesKept) * static_cast<std::size_t>(cellColumns) * cellRows;
}

void SceneCutDetector::addFrame(const Filtering::Plane8& luma) {
    const int64_t n = added;
    float* cells = thumbnail(n);
    double total = 0.0;
    const double area = static_cast<double>(cellSize) * cellSize;
    for (int32_t cy = 0; cy < cellRows; ++cy) {
        for (int32_t cx = 0; cx < cellColumns; ++cx) {
            // 32 bits hold the sum of 8-bit samples for cells up to 4104 samples a side.
            uint32_t sum = 0;
            for (int32_t y = cy * cellSize; y < (cy + 1) * cellSize; ++y) {
                const uint8_t* row = luma.row(y) + static_cast<std::ptrdiff_t>(cx) * cellSize;
                for (int32_t x = 0; x < cellSize; ++x) {
                    sum += row[x];
                }
            }
            const double mean = sum / area;
            cells[static_cast<std::size_t>(cy) * cellColumns + cx] = static_cast<float>(mean);
            total += mean;
        }
    }
    const std::size_t cellCount = static_cast<std::size_t>(cellColumns) * cellRows;
    if (cellCount > 0) {
        const float mean = static_cast<float>(total / static_cast<double>(cellCount));
        for (std::size_t i = 0; i < cellCount; ++i) {
            cells[i] -= mean;
        }
    }
    if (n >= 1) {
        consecutive[slotOf(n - 1, consecutiveKept)] = compare(thumbnail(n - 1), cells);
    }
    // Counted before deciding, because score returns 0 for a frame not yet below added, and the
    // newest frame is needed here. Adding frame 10 decides boundary 6 from frames 3 to 10, exactly
    // the 8 kept.
    ++added;
    if (n - reach >= 0) {
        decide(n - reach);
    }
}

void SceneCutDetector::finish() {
    // decide moves decidedCount on, which ends the loop. The last boundary decided is added - 2,
    // the one before the final frame.
    while (decidedCount < added - 1) {
        decide(decidedCount);
    }
}

double SceneCutDetector::score(int64_t a, int64_t b) const {
    if (a < 0 || a >= b || b >= added || a < added - framesKept) {
        return 0.0;
    }
    return b == a + 1 ? consecutive[slotOf(a, consecutiveKept)] : compare(thumbnail(a), thumbnail(b));
}

// The groups stay fixed in a while the window moves over b, so swapping the two can change the
// result. A picture too small for one group scores 0 and so never yields a cut.
double SceneCutDetector::compare(const float* a, const float* b) const {
    if (groupColumns == 0 || groupRows == 0) {
        return 0.0;
    }
    double total = 0.0;
    for (int32_t gy = 0; gy < groupRows; ++gy) {
        for (int32_t gx = 0; gx < groupColumns; ++gx) {
            const int32_t x0 = gx * groupCells;
            const int32_t y0 = gy * groupCells;
            float best = std::numeric_limits<float>::max();
            for (int32_t dy = -shiftCells; dy <= shiftCells; ++dy) {
                // Windows that would leave the thumbnail are skipped; the zero shift always fits,
                // so best is always set.
                if (y0 + dy < 0 || y0 + dy + groupCells > cellRows) {
                    continue;
                }
                for (int32_t dx = -shiftCells; dx <= shiftCells; ++dx) {
                    if (x0 + dx < 0 || x0 + dx + groupCells > cellColumns) {
                        continue;
                    }
                    float sum = 0.0f;
                    for (int32_t y = y0; y < y0 + groupCells; ++y) {
                        const float* rowA = a + static_cast<std::size_t>(y) * cellColumns;
                        const float* rowB = b + static_cast<std::size_t>(y + dy) * cellColumns + dx;
                        for (int32_t x = x0; x < x0 + groupCells; ++x) {
                            sum += std::fabs(rowA[x] - rowB[x]);
                        }
                    }
                    best = std::min(best, sum);
                }
            }
            total += best;
        }
    }
    return total / (static_cast<double>(groupColumns) * groupRows * groupCells * groupCells);
}

// Boundaries must be decided in ascending order, since cutCount and lastStart carry over from one
// to the next.
void SceneCutDetector::decide(int64_t m) {
    const int64_t lastAfter = std::min(added - 1, m + reach);
    bool cut = false;
    if (lastAfter > m) {
        // The motion level: the median score of the consecutive frames before the boundary.
        medianScratch.clear();
        for (int64_t k = std::max<int64_t>(0, m - levelBoundaries); k < m; ++k) {
            medianScratch.push_back(consecutive[slotOf(k, consecutiveKept)]);
        }
        double level = 0.0;
        if (!medianScratch.empty()) {
            // With 8 scores this picks the fifth smallest, the upper of the two middle ones. A
            // median keeps one earlier cut's high score from raising the level.
            const auto middle = medianScratch.begin() + static_cast<std::ptrdiff_t>(medianScratch.size() / 2);
            std::nth_element(medianScratch.begin(), middle, medianScratch.end());
            level = *middle;
        }
        // Every pair across the boundary must differ; the consecutive pair is one of them, and the others
        // are only compared when it passes (at few boundaries).
        const double threshold = std::max(minimumScore, contrast * level);
        cut = score(m, m + 1) > threshold;
        // Stops at the first pair that fails. Near the ends of the stream fewer pairs exist:
        // boundary 0 tests only frame 0 against frames 1 to 4.
        for (int64_t a = std::max<int64_t>(0, m - reach + 1); cut && a <= m; ++a) {
            for (int64_t b = m + 1; cut && b <= lastAfter; ++b) {
                cut = score(a, b) > threshold;
            }
        }
    }
    const std::size_t slot = slotOf(m, historySize);
    if (cut) {
        ++cutCount;
        lastStart = m + 1;
    }
    cutFlags[slot] = cut ? 1 : 0;
    cutsThrough[slot] = cutCount;
    startAfter[slot] = lastStart;
    decidedCount = m + 1;
}

bool SceneCutDetector::cutAfter(int64_t m) const {
    if (m < 0 || m >= decidedCount || m < decidedCount - historySize) {
        return false;
    }
    return cutFlags[slotOf(m, historySize)] != 0;
}

// Frame n's scene is settled by the boundary just before it: a first cut at boundary 6 gives 7 for
// frame 7, but 0 for frame 6. When that boundary is not held, the result is the latest decided
// scene's start.
int64_t SceneCutDetector::sceneStart(int64_t n) const {
    if (n <= 0) {
        return 0;
    }
    const int64_t m = n - 1;
    if (m >= decidedCount || m < decidedCount - historySize) {
        return lastStart;
    }
    return startAfter[slotOf(m, historySize)];
}

int64_t SceneCutDetector::sceneIndex(int64_t n) const {
    if (n <= 0) {
        return 0;
    }
    const int64_t m = n - 1;
    if (m >= decidedCount || m < decidedCount - historySize) {
        return cutCount;
    }
    return cutsThrough[slotOf(m, historySize)];
}

}  // namespace Quillix::Analysis
