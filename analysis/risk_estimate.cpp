/*
 * Estimates the mean squared error of a filter's output against the unknown clean picture, by
 * Stein's unbiased risk estimate. perturbFrame moves the probe's samples up or down by a small
 * step, the caller filters both frames, and RiskAccumulator sums the output's residual and how the
 * output's change follows the step. planeRisk turns those sums into the error. Both outputs must
 * be added, with the same probe, perturbed frame and mask, before a risk is read. Luma regions and
 * the masks of markUnclipped limit the samples that count.
 */
#include "analysis/risk_estimate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Filtering::Quillix {
namespace {

// The SplitMix64 finaliser: a well-mixed 64-bit value from any key, so that each row's signs come from
// its own position alone.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Being odd, it has distinct multiples for distinct 64-bit counters. Added to small keys, it also
// keeps them off 0, which mix maps to itself.
constexpr uint64_t golden = 0x9e3779b97f4a7c15ull;

// Chains seed, frame, plane and row through the mixer, so a row's signs do not depend on the order
// in which rows or frames are processed.
uint64_t rowKey(uint64_t seed, int64_t frameIndex, int plane, int32_t row) {
    uint64_t key = mix(seed + golden);
    key = mix(key ^ (static_cast<uint64_t>(frameIndex) + golden));
    key = mix(key ^ (static_cast<uint64_t>(plane) * golden + static_cast<uint64_t>(row) + 1));
    return key;
}

// Keeps the shifts by depth - 8 from going negative and the largest code within 16 bits.
int usableDepth(int bitDepth) {
    return std::clamp(bitDepth, 8, 16);
}

// Writes the probe plus or minus one step into perturbed, whose samples are writable although the
// frame is passed as const. The same seed and frame index reproduce the same signs.
template <typename Sample>
void perturbPlanes(const Frame<Sample>& probe, const Frame<Sample>& perturbed, int bitDepth, uint64_t seed,
                   int64_t frameIndex, int32_t levels) {
    if (perturbed.planeCount() != probe.planeCount()) {
        throw std::invalid_argument("perturbFrame: the frames have different colorspaces");
    }
    const int32_t step = perturbationStep(bitDepth, levels);
    const int32_t largest = (1 << usableDepth(bitDepth)) - 1;
    for (int p = 0; p < probe.planeCount(); ++p) {
        const Plane<Sample>& in = probe[p];
        const Plane<Sample>& out = perturbed[p];
        if (out.width != in.width || out.height != in.height) {
            throw std::invalid_argument("perturbFrame: the planes have different sizes");
        }
        for (int32_t y = 0; y < in.height; ++y) {
            const Sample* source = in.row(y);
            Sample* target = out.row(y);
            const uint64_t key = rowKey(seed, frameIndex, p, y);
            uint64_t bits = 0;
            for (int32_t x = 0; x < in.width; ++x) {
                // One mixed word gives the signs of 64 columns, lowest bit first: column 130 takes
                // bit 2 of the word made from counter 3. A sign depends on the column and the row
                // key, not on the plane's width.
                if (x % 64 == 0) {
                    bits = mix(key + golden * static_cast<uint64_t>(x / 64 + 1));
                }
                const int32_t value = source[x];
                const int32_t moved = (bits & 1u) != 0 ? value + step : value - step;
                bits >>= 1;
                // A move past either end is dropped rather than cut short: 254 + 2 in 8 bits stays
                // 254. The step read back there is 0, so the sample adds nothing to the divergence
                // or to its divisor.
                target[x] = static_cast<Sample>(moved < 0 || moved > largest ? value : moved);
            }
        }
    }
}

// Cuts off what lies outside the plane without shifting the rest: left -10 and width 30 become
// left 0 and width 20. The ends are summed in 64 bits so that they cannot overflow, and a negative
// size counts as empty.
PlaneRegion clippedRegion(const PlaneRegion& region, int32_t width, int32_t height) {
    PlaneRegion r;
    const int64_t left = std::clamp<int64_t>(region.left, 0, width);
    const int64_t top = std::clamp<int64_t>(region.top, 0, height);
    const int64_t right = std::clamp<int64_t>(int64_t{region.left} + std::max(region.width, 0), left, width);
    const int64_t bottom = std::clamp<int64_t>(int64_t{region.top} + std::max(region.height, 0), top, height);
    r.left = static_cast<int32_t>(left);
    r.top = static_cast<int32_t>(top);
    r.width = static_cast<int32_t>(right - left);
    r.height = static_cast<int32_t>(bottom - top);
    return r;
}

template <typename A, typename B>
bool sameSize(const Plane<A>& a, const Plane<B>& b) {
    return a.width == b.width && a.height == b.height;
}

// Refuses a frame that does not match the probe (or the planes already scored) before anything is added.
template <typename A, typename B>
void requireMatching(const Frame<A>& probe, const Frame<B>& other, int planesScored) {
    const int count = probe.planeCount();
    // A planesScored of 0 means nothing has been added yet and accepts any plane count. After that
    // the count is fixed, since the sums are kept by plane index.
    if (other.planeCount() != count || (planesScored != 0 && planesScored != count)) {
        throw std::invalid_argument("RiskAccumulator: the frames have different colorspaces");
    }
    for (int p = 0; p < count; ++p) {
        if (!sameSize(probe[p], other[p])) {
            throw std::invalid_argument("RiskAccumulator: the planes have different sizes");
        }
    }
}

}  // namespace

// Converts 8-bit levels, held to 1 to 16, into codes of the depth: 2 levels at 10 bits are 2 << 2
// = 8 codes. With levels at 1 it is the number of codes per 8-bit level, which markUnclippedPlanes
// and planeRisk use as their scale.
int32_t perturbationStep(int bitDepth, int32_t levels) {
    return std::clamp(levels, 1, 16) << (usableDepth(bitDepth) - 8);
}

void perturbFrame(const Frame8& probe, const Frame8& perturbed, uint64_t seed, int64_t frameIndex,
                  int32_t levels) {
    perturbPlanes(probe, perturbed, 8, seed, frameIndex, levels);
}

void perturbFrame(const Frame16& probe, const Frame16& perturbed, int bitDepth, uint64_t seed,
                  int64_t frameIndex, int32_t levels) {
    perturbPlanes(probe, perturbed, bitDepth, seed, frameIndex, levels);
}

// The fraction applies to each side, so 0.5 keeps about a quarter of the area. A non-finite
// fraction takes the whole frame.
PlaneRegion centralRegion(int32_t width, int32_t height, double fraction) {
    const double share = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 1.0;
    const auto span = [share](int32_t size) {
        if (size < 2) {
            return std::max(size, 0);
        }
        const int32_t wanted = static_cast<int32_t>(std::floor(size * share));
        // Even sizes, and even offsets below, keep the region on whole chroma samples where a
        // plane is halved. A side of 10 at 0.5 gives 5, cut to 4, and its offset (10 - 4) / 2 = 3
        // becomes 2.
        return std::max(wanted & ~1, 2);
    };
    PlaneRegion r;
    r.width = span(width);
    r.height = span(height);
    r.left = ((std::max(width, 0) - r.width) / 2) & ~1;
    r.top = ((std::max(height, 0) - r.height) / 2) & ~1;
    return r;
}

std::vector<PlaneRegion> probeRegions(int32_t width, int32_t height, double fraction) {
    const PlaneRegion central = centralRegion(width, height, fraction);
    // probeTileCount tiles of the central region's area: each side over the root of their count.
    const double side = std::sqrt(static_cast<double>(probeTileCount));
    // Widths a multiple of probeTileWidthStep, so that the vector kernels cover whole rows of every
    // plane (a tail of a row goes through the portable code, several times slower).
    const int32_t tileWidth =
        static_cast<int32_t>(std::lround(central.width / side / probeTileWidthStep)) * probeTileWidthStep;
    const int32_t tileHeight = static_cast<int32_t>(central.height / side) & ~1;
    // When the frame or the fraction leaves tiles too small, the single central region is used
    // instead.
    if (tileWidth < smallestProbeTileWidth || tileHeight < smallestProbeTileHeight) {
        return {central};
    }
    // Centres in quarters of the sides: the four quarters' centres and the frame's.
    static constexpr int centres[probeTileCount][2] = {{1, 1}, {3, 1}, {2, 2}, {1, 3}, {3, 3}};
    std::vector<PlaneRegion> tiles;
    for (const auto& [x, y] : centres) {
        PlaneRegion tile;
        tile.width = tileWidth;
        tile.height = tileHeight;
        // The product is taken in 64 bits, and clearing the lowest bit rounds down to an even
        // start. For a width of 1918 and a tile of 64, the first centre is 479 and the start 447,
        // moved to 446.
        tile.left = static_cast<int32_t>((int64_t{width} * x / 4 - tileWidth / 2) & ~int64_t{1});
        tile.top = static_cast<int32_t>((int64_t{height} * y / 4 - tileHeight / 2) & ~int64_t{1});
        tiles.push_back(tile);
    }
    return tiles;
}

// Scales a luma region to a plane's own samples: 960x540 at (480, 270) becomes 480x270 at (240,
// 135) where both sides are halved. The divisions truncate, which even regions avoid at a divisor
// of 2. The floor of 1 rules out a division by zero.
PlaneRegion planeRegion(const PlaneRegion& lumaRegion, Colorspace c, int plane) {
    const int32_t dx = std::max(widthDivisor(c, plane), 1);
    const int32_t dy = std::max(heightDivisor(c, plane), 1);
    PlaneRegion r;
    r.left = lumaRegion.left / dx;
    r.top = lumaRegion.top / dy;
    r.width = lumaRegion.width / dx;
    r.height = lumaRegion.height / dy;
    return r;
}

// Writes a mask the size of the probe: 1 where a block's mean keeps its distance from both ends of
// the code range, 0 elsewhere. Judging the block's mean matters, because picking samples by their
// own noisy values would also pick their noise and bias the risk.
template <typename Sample>
void markUnclippedPlanes(const Frame<Sample>& probe, int bitDepth, const double sigma[3],
                         const Frame8& scored) {
    requireMatching(probe, scored, 0);
    const double level = perturbationStep(bitDepth, 1);
    const double top = std::ldexp(1.0, usableDepth(bitDepth)) - 1.0;
    for (int p = 0; p < probe.planeCount(); ++p) {
        const Plane<Sample>& plane = probe[p];
        const Plane8& marks = scored[p];
        const double s = std::isfinite(sigma[p]) && sigma[p] > 0.0 ? sigma[p] : 0.0;
        // In codes of this depth: sigma 5 at 10 bits gives 20 * unclippedMargin. An unusable sigma
        // gives a margin of 0, which keeps blocks right up to the ends of the range.
        const double margin = unclippedMargin * s * level;
        int64_t kept = 0;
        for (int32_t by = 0; by < plane.height; by += unclippedBlock) {
            const int32_t rows = std::min(unclippedBlock, plane.height - by);
            for (int32_t bx = 0; bx < plane.width; bx += unclippedBlock) {
                const int32_t columns = std::min(unclippedBlock, plane.width - bx);
                int64_t sum = 0;
                for (int32_t y = by; y < by + rows; ++y) {
                    for (int32_t x = bx; x < bx + columns; ++x) {
                        sum += plane.row(y)[x];
                    }
                }
                // Blocks at the right and bottom edges may be smaller, so the divisor is the
                // block's actual sample count.
                const double mean = static_cast<double>(sum) / (int64_t{rows} * columns);
                const uint8_t keep = mean >= margin && mean <= top - margin ? 1 : 0;
                kept += keep * int64_t{rows} * columns;
                for (int32_t y = by; y < by + rows; ++y) {
                    std::fill(marks.row(y) + bx, marks.row(y) + bx + columns, keep);
                }
            }
        }
        // A plane that is nearly all near an end is scored whole: a biased estimate ranks better than
        // one from a handful of samples.
        if (kept * unclippedLeastShare < int64_t{plane.width} * plane.height) {
            for (int32_t y = 0; y < plane.height; ++y) {
                std::fill(marks.row(y), marks.row(y) + plane.width, uint8_t{1});
            }
        }
    }
}

void markUnclipped(const Frame8& probe, const double sigma[3], const Frame8& scored) {
    markUnclippedPlanes(probe, 8, sigma, scored);
}

void markUnclipped(const Frame16& probe, int bitDepth, const double sigma[3], const Frame8& scored) {
    markUnclippedPlanes(probe, bitDepth, sigma, scored);
}

// Residual minus variance plus twice the variance times the divergence, in squared 8-bit levels. A
// filter that changes nothing has residual 0 and divergence 1, which gives sigma^2, the noise
// itself. With sigma 4, a mean square of 12 and a divergence of 0.3 the result is 12 - 16 + 9.6 =
// 5.6. Being an estimate, it can fall below 0.
double planeRisk(const PlaneRiskSums& sums, int bitDepth, double sigma) {
    if (sums.samples <= 0 || sums.squaredStep <= 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double step = perturbationStep(bitDepth, 1);  // codes per 8-bit level
    const double meanSquare =
        static_cast<double>(sums.squaredResidual) / static_cast<double>(sums.samples) / (step * step);
    // Numerator and divisor are both in squared codes, so the ratio needs no scaling by depth.
    const double divergence = static_cast<double>(sums.divergence) / static_cast<double>(sums.squaredStep);
    const double variance = sigma * sigma;
    return meanSquare - variance + 2.0 * variance * divergence;
}

// A roundedDepth of 0 or less turns rounding off; 10 within a depth of 16 drops 6 bits.
// roundedBits is computed from the clamped depth, so depth must stay declared before it in the
// class.
RiskAccumulator::RiskAccumulator(int bitDepth, int roundedDepth)
    : depth(usableDepth(bitDepth)),
      roundedBits(roundedDepth <= 0 ? 0 : depth - std::clamp(roundedDepth, 8, depth)) {}

void RiskAccumulator::clear() {
    // With no planes scored, the next frame may have another plane count; the depths stay as
    // constructed.
    planes = 0;
    for (PlaneRiskSums& s : planeSums) {
        s = PlaneRiskSums();
    }
}

double RiskAccumulator::risk(int plane, double sigma) const {
    // Also covers an accumulator that has received no frame.
    if (plane < 0 || plane >= planes) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return planeRisk(planeSums[plane], depth, sigma);
}

// Adds one half of the sums. The divergence is the sum of step * (perturbed output - output), so
// the Output part subtracts its products and the other part adds its own, in either order. The
// checks run before any member changes, so a refused frame leaves the sums as they were.
template <typename Sample>
void RiskAccumulator::add(Part part, const Frame<Sample>& probe, const Frame<Sample>& perturbed,
                          const Frame<Sample>& output, const PlaneRegion& lumaRegion, const Frame8* scored) {
    const int count = probe.planeCount();
    requireMatching(probe, perturbed, planes);
    requireMatching(probe, output, planes);
    if (scored != nullptr) {
        requireMatching(probe, *scored, planes);
    }
    planes = count;
    // Row sums stay in 64 bits for this many samples (16-bit squares are below 2^32), then join the
    // 128-bit totals, so the sums are exact for any frame size and any number of frames.
    constexpr int32_t chunk = int32_t{1} << 24;
    // The output as the residual reads it: rounded to the real run's depth when the probe runs finer.
    const int64_t half = roundedBits > 0 ? int64_t{1} << (roundedBits - 1) : 0;
    // The largest code on the coarser grid: 65535 with 6 bits dropped is 65472. Without this limit
    // an output of 65530 would round up to 65536, beyond the real run's range.
    const int64_t largest = ((int64_t{1} << depth) - 1) >> roundedBits << roundedBits;
    for (int p = 0; p < count; ++p) {
        const PlaneRegion r =
            clippedRegion(planeRegion(lumaRegion, probe.colorspace, p), probe[p].width, probe[p].height);
        PlaneRiskSums& sums = planeSums[p];
        for (int32_t y = r.top; y < r.top + r.height; ++y) {
            const Sample* noisy = probe[p].row(y);
            const Sample* moved = perturbed[p].row(y);
            const Sample* f = output[p].row(y);
            const uint8_t* kept = scored != nullptr ? (*scored)[p].row(y) : nullptr;
            for (int32_t start = r.left; start < r.left + r.width; start += chunk) {
                const int32_t end =
                    static_cast<int32_t>(std::min<int64_t>(int64_t{start} + chunk, r.left + r.width));
                int64_t squaredResidual = 0;
                int64_t divergence = 0;
                int64_t squaredStep = 0;
                int64_t samples = 0;
                // Rounding by 0 bits leaves the output as it is: (f + 0) >> 0 << 0, at most the largest code.
                if (part == Part::Output) {
                    for (int32_t x = start; x < end; ++x) {
                        if (kept != nullptr && kept[x] == 0) {
                            continue;
                        }
                        // Read back from the frames rather than assumed, so samples that
                        // perturbPlanes left in place count with a step of 0.
                        const int64_t step = int64_t{moved[x]} - noisy[x];
                        const int64_t written =
                            std::min((f[x] + half) >> roundedBits << roundedBits, largest);
                        const int64_t residual = written - noisy[x];
                        squaredResidual += residual * residual;
                        // Uses the output before rounding, since rounding could swallow the small
                        // change that the step causes.
                        divergence -= step * f[x];
                        squaredStep += step * step;
                        ++samples;
                    }
                } else {
                    // Residual, squared step and sample count belong to the Output part; adding
                    // them here too would count them twice.
                    for (int32_t x = start; x < end; ++x) {
                        if (kept == nullptr || kept[x] != 0) {
                            divergence += (int64_t{moved[x]} - noisy[x]) * f[x];
                        }
                    }
                }
                sums.squaredResidual += squaredResidual;
                sums.squaredStep += squaredStep;
                sums.samples += samples;
                sums.divergence += divergence;
            }
        }
    }
}

void RiskAccumulator::addFrame(const Frame8& probe, const Frame8& perturbed, const Frame8& output,
                               const Frame8& perturbedOutput, const PlaneRegion& lumaRegion) {
    // Checked ahead of both parts, so that a mismatch in the second output cannot leave the first
    // half added on its own.
    requireMatching(probe, perturbedOutput, planes);
    add(Part::Output, probe, perturbed, output, lumaRegion);
    add(Part::PerturbedOutput, probe, perturbed, perturbedOutput, lumaRegion);
}

void RiskAccumulator::addFrame(const Frame16& probe, const Frame16& perturbed, const Frame16& output,
                               const Frame16& perturbedOutput, const PlaneRegion& lumaRegion) {
    requireMatching(probe, perturbedOutput, planes);
    add(Part::Output, probe, perturbed, output, lumaRegion);
    add(Part::PerturbedOutput, probe, perturbed, perturbedOutput, lumaRegion);
}

void RiskAccumulator::addFrame(const Frame8& probe, const Frame8& perturbed, const Frame8& output,
                               const Frame8& perturbedOutput) {
    addFrame(probe, perturbed, output, perturbedOutput, PlaneRegion{0, 0, probe[0].width, probe[0].height});
}

void RiskAccumulator::addFrame(const Frame16& probe, const Frame16& perturbed, const Frame16& output,
                               const Frame16& perturbedOutput) {
    addFrame(probe, perturbed, output, perturbedOutput, PlaneRegion{0, 0, probe[0].width, probe[0].height});
}

// Needs a matching addPerturbedOutput, here or in an accumulator merged later, before risk is
// read: alone it yields a finite number whose divergence lacks its other half.
void RiskAccumulator::addOutput(const Frame8& probe, const Frame8& perturbed, const Frame8& output,
                                const Frame8* scored) {
    add(Part::Output, probe, perturbed, output, PlaneRegion{0, 0, probe[0].width, probe[0].height}, scored);
}

void RiskAccumulator::addOutput(const Frame16& probe, const Frame16& perturbed, const Frame16& output,
                                const Frame8* scored) {
    add(Part::Output, probe, perturbed, output, PlaneRegion{0, 0, probe[0].width, probe[0].height}, scored);
}

// Changes nothing but the divergence, so an accumulator holding this half alone has no samples and
// its risk is NaN.
void RiskAccumulator::addPerturbedOutput(const Frame8& probe, const Frame8& perturbed,
                                         const Frame8& perturbedOutput, const Frame8* scored) {
    add(Part::PerturbedOutput, probe, perturbed, perturbedOutput,
        PlaneRegion{0, 0, probe[0].width, probe[0].height}, scored);
}

void RiskAccumulator::addPerturbedOutput(const Frame16& probe, const Frame16& perturbed,
                                         const Frame16& perturbedOutput, const Frame8* scored) {
    add(Part::PerturbedOutput, probe, perturbed, perturbedOutput,
        PlaneRegion{0, 0, probe[0].width, probe[0].height}, scored);
}

// Adding integer totals gives the same result as one accumulator fed with everything, so frames,
// or the two halves of one frame, can be summed separately.
void RiskAccumulator::merge(const RiskAccumulator& other) {
    if (other.planes == 0) {
        return;
    }
    // An empty accumulator on this side takes over the other's plane count, but its depth and
    // rounding must still agree, because the sums are in codes of that depth.
    if (other.depth != depth || other.roundedBits != roundedBits || (planes != 0 && planes != other.planes)) {
        throw std::invalid_argument("RiskAccumulator: merging sums of other planes or depth");
    }
    planes = other.planes;
    for (int p = 0; p < planes; ++p) {
        planeSums[p].samples += other.planeSums[p].samples;
        planeSums[p].squaredResidual += other.planeSums[p].squaredResidual;
        planeSums[p].divergence += other.planeSums[p].divergence;
        planeSums[p].squaredStep += other.planeSums[p].squaredStep;
    }
}

}  // namespace Filtering::Quillix
