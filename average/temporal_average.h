#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "average/local_noise.h"
#include "denoiser/cpu.h"
#include "denoiser/kernels.h"
#include "denoiser/motion.h"
#include "framework/colorspace.h"
#include "framework/frame.h"
#include "framework/frame_buffer.h"
#include "framework/thread_pool.h"

namespace Filtering::Quillix::Filters::Spatial {

// A motion-compensated weighted average of each denoised frame with its neighbours up to `radius` frames
// away on either side. Every 16x16 luma block of a neighbour is matched against the frame by the block
// motion search (on the denoised luma, where a match cost measures the mismatch rather than the noise);
// the match is weighed by its cost, full at cost 0 and none from `threshold` up, so a block that moved
// or changed keeps its own samples. The diffusion leaves low-frequency noise that its one-frame reach
// cannot remove; averaging matched blocks of several frames takes most of it out.

// Weights are in units of 1/averageWeightOne; the frame itself always weighs averageWeightOne.
inline constexpr int32_t averageWeightOne = 256;
// The weights of a block are rescaled to sum exactly to 1 << averageWeightBits before averaging.
inline constexpr int32_t averageWeightBits = 12;
inline constexpr int32_t maximumAverageRadius = 4;
inline constexpr int32_t maximumAverageFrames = 2 * maximumAverageRadius + 1;

// Weight of a match of cost c against threshold t: averageWeightOne * (t^2 - c^2) / (t^2 + c^2) rounded
// down while c < t, else 0 (also for t <= 0). Negative costs count as 0.
int32_t matchWeight(int32_t cost, int32_t threshold);

// Rescales count raw weights (raw[centre] = averageWeightOne, the others in [0, averageWeightOne]) to
// integers that sum to exactly 1 << averageWeightBits: each other weight becomes
// (raw * 4096 + total / 2) / total, total being the raw sum, and the centre takes the rest.
void normalizeWeights(const int32_t* raw, int32_t count, int32_t centre, int32_t* normalized);

// Normalized weights of every block of a field set: record r's weights are
// weights[r * weightStride + 0] for the centre and weights[r * weightStride + 1 + k] for neighbour k, from
// matchWeight of each field's cost against threshold (0 for a null field), rescaled by normalizeWeights.
void blockWeights(int32_t* weights, int32_t weightStride, const BlockMotion* const* fields,
                  int32_t fieldCount, std::size_t recordBegin, std::size_t recordEnd, int32_t threshold);
// The same with a threshold per record: record r's from thresholds[r].
void blockWeights(int32_t* weights, int32_t weightStride, const BlockMotion* const* fields,
                  int32_t fieldCount, std::size_t recordBegin, std::size_t recordEnd,
                  const int32_t* thresholds);

// One plane of the average: the frame itself, its neighbours, their motion fields and block weights.
// Sample is uint8_t for 8-bit video and uint16_t for 9 to 16 bits.
template <typename Sample>
struct BasicAverageArguments {
    Plane<Sample> destination;
    Plane<Sample> centre;
    // Neighbours in any order; a null field (or an empty plane) leaves that neighbour out.
    Plane<Sample> neighbours[maximumAverageFrames - 1];
    const BlockMotion* fields[maximumAverageFrames - 1] = {};
    int32_t neighbourCount = 0;
    const int32_t* weights = nullptr;  // as blockWeights writes them, weightStride = neighbourCount + 1
    int32_t blockColumns = 0;          // the luma block grid, W / 16 by H / 16
    int32_t blockRows = 0;
    int32_t horizontalShift = 0;  // log2 of the plane's width and height divisors
    int32_t verticalShift = 0;
    // Output samples above it are written as it (2^b - 1 for b-bit video); any input sample is exact.
    int32_t maximumSample = (1 << (8 * sizeof(Sample))) - 1;
};
using AverageArguments = BasicAverageArguments<uint8_t>;
using AverageArguments16 = BasicAverageArguments<uint16_t>;

// Destination rows [rowBegin, rowEnd) of the plane, with overlapped blocks so that block edges do not
// show: each block's weighted average of the centre and its matches, P_b(y, x) = w_b,centre centre(y, x) +
// sum over neighbours k of w_b,k neighbour_k(y + (dy_b,k >> vs), x + (dx_b,k >> hs)), is blended between
// the four block centres around the sample with bilinear windows. With bw x bh the plane's block size, the
// block columns left and right of x are L = floor((2x + 1 - bw) / 2bw) and L + 1 with windows 2bw - r and r,
// r = 2x + 1 - bw - 2bw L (the same for rows); blocks outside the grid are the nearest grid block.
// destination = min((sum of window_h window_v P_b + 2^(s-1)) >> s, maximumSample), s = 12 + log2(4 bw bh),
// computed exactly for every sample value. Displaced reads are clamped into the plane. An empty block grid
// copies the centre (clamped to maximumSample).
void averageRows(const AverageArguments& arguments, int32_t rowBegin, int32_t rowEnd);
void averageRows(const AverageArguments16& arguments, int32_t rowBegin, int32_t rowEnd);

// The samples one block contributes to a row: each frame taking part (the centre first) with its weight,
// its row (vertical displacement applied) and its column displacement.
template <typename Sample>
struct BasicAverageBlockTerms {
    const Sample* rows[maximumAverageFrames];
    int32_t columnOffset[maximumAverageFrames];
    int32_t weight[maximumAverageFrames];
    int32_t count = 0;
    int32_t minimumOffset = 0;
    int32_t maximumOffset = 0;
};
using AverageBlockTerms = BasicAverageBlockTerms<uint8_t>;
using AverageBlockTerms16 = BasicAverageBlockTerms<uint16_t>;

// Samples [xBegin, xEnd) of one row between the centres of block columns segment and segment + 1, whose
// terms (upper left, upper right, lower left, lower right) read inside their rows without clamping:
// the inner loop of averageRows, which faster versions replace with the same results. The weights of
// each term set are those of blockWeights (each in 0 .. 4096, summing to 4096).
using BlendSegmentFunction = void (*)(uint8_t* out, const AverageBlockTerms* terms, int32_t xBegin,
                                      int32_t xEnd, int32_t segment, int32_t blockWidth, int32_t windowTop,
                                      int32_t windowBottom, int32_t shift);
void blendSegmentPortable(uint8_t* out, const AverageBlockTerms* terms, int32_t xBegin, int32_t xEnd,
                          int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                          int32_t shift);
// The same for 16-bit samples, whose results above maximum are written as maximum.
using BlendSegment16Function = void (*)(uint16_t* out, const AverageBlockTerms16* terms, int32_t xBegin,
                                        int32_t xEnd, int32_t segment, int32_t blockWidth, int32_t windowTop,
                                        int32_t windowBottom, int32_t shift, int32_t maximum);
void blendSegment16Portable(uint16_t* out, const AverageBlockTerms16* terms, int32_t xBegin, int32_t xEnd,
                            int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                            int32_t shift, int32_t maximum);
// averageRows with another inner loop.
void averageRowsWith(BlendSegmentFunction blendInside, const AverageArguments& arguments, int32_t rowBegin,
                     int32_t rowEnd);
void averageRowsWith(BlendSegment16Function blendInside, const AverageArguments16& arguments,
                     int32_t rowBegin, int32_t rowEnd);
// The average's inner loops, each with the signature and the exact results of its portable reference
// (blendSegmentPortable, blendSegment16Portable), in one table as the diffusion's kernels are.
struct AverageKernelTable {
    CpuLevel level = CpuLevel::None;  // the highest rung whose loops the table holds
    BlendSegmentFunction blendSegment = nullptr;
    BlendSegment16Function blendSegment16 = nullptr;
};

// The loops of the rungs from the reference up to min(cap, detectedCpuLevel()), each taken from the
// highest of them that has it. Filled once per cap; safe to call from any thread.
const AverageKernelTable& averageKernelTable(CpuLevel cap = highestCpuLevel);

// Holds the last 2 * radius + 1 denoised frames and averages each over its neighbours. Frames go in
// by number in order (frameSlot, or deepFrameSlot for 9 to 16 bits); frame n can be averaged once frame
// n + radius (or the last frame) is in. The motion search runs on 8-bit luma: for deeper video on the
// luma narrowed to its top 8 bits, as the denoiser's own search does, so that the match costs and the
// threshold are in 8-bit units at every depth. Everything is allocated by the constructor.
class TemporalAverager {
public:
    // radius in [1, maximumAverageRadius]; threshold is the match cost at which a neighbour's weight
    // reaches 0; bitDepth 8, or 9 to 16 for frames of uint16_t samples.
    TemporalAverager(Colorspace colorspace, int32_t width, int32_t height, int32_t radius, int32_t threshold,
                     int32_t bitDepth = 8);

    // The bytes an averager of these arguments allocates (its frames, their 8-bit luma for deeper video,
    // the motion fields, the weights and the local thresholds once enabled), saturated.
    static uint64_t memoryNeeded(Colorspace colorspace, int32_t width, int32_t height, int32_t radius,
                                 int32_t bitDepth);

    int32_t radius() const { return frameRadius; }
    int32_t threshold() const { return costThreshold; }
    int32_t bitDepth() const { return depth; }

    // The buffer that frame n goes into; it replaces frame n - 2 * radius - 1. frameSlot is for 8-bit
    // video, deepFrameSlot for deeper video (the other gives an empty frame).
    Frame8 frameSlot(int64_t n) const;
    Frame16 deepFrameSlot(int64_t n) const;
    // Writes the average of frame n over the frames first..last within radius of it (all of them must
    // still be held) into output, a frame of the averager's colorspace, size and depth.
    void average(int64_t n, int64_t first, int64_t last, const Frame8& output);
    void average(int64_t n, int64_t first, int64_t last, const Frame16& output);

    // Per-block thresholds from a local noise estimate (LocalNoiseThresholds), for noise that varies
    // across the frame: the threshold rises where the noisy source is noisier than its quieter part.
    // Then setSourceLuma gives the noisy luma of each frame before it is averaged; without it (or when
    // not enabled) every block takes the threshold.
    void enableLocalThresholds();
    bool localThresholds() const { return localNoise != nullptr; }
    void setSourceLuma(const Plane8& luma);
    void setSourceLuma(const Plane16& luma);

    void setThreadPool(ThreadPool* pool) { threadPool = pool; }
    void setCpuLimit(CpuLevel cap) {
        kernels = &kernelTable(cap);
        averageKernels = &averageKernelTable(cap);
    }

private:
    std::size_t slotOf(int64_t n) const;
    // The motion fields and block weights of frame n against its held neighbours; luma(m) is frame m's
    // 8-bit luma.
    template <typename Luma>
    void measure(int64_t n, int64_t first, int64_t last, const Luma& luma);
    template <typename Sample, typename Blend>
    void blend(int64_t n, int64_t first, int64_t last, const Frame<Sample>& own, const Frame<Sample>& output,
               Blend blendRows);

    Colorspace colorspace;
    int32_t frameRadius;
    int32_t costThreshold;
    int32_t depth;
    int32_t blockColumns;
    int32_t blockRows;
    std::vector<FrameBuffer> ring;        // 8-bit frames
    std::vector<uint16_t> deepStore;      // deeper frames, one after another
    std::vector<Frame16> deepRing;        // views of them
    std::vector<uint8_t> narrowedLuma;    // the 8-bit luma of each deeper frame
    std::vector<BlockMotion> fieldStore;  // 2 * radius fields of blockColumns * blockRows records
    std::vector<int32_t> weightStore;     // 2 * radius + 1 weights per record
    std::unique_ptr<LocalNoiseThresholds> localNoise;
    std::vector<int32_t> thresholdStore;  // one per record, with local thresholds
    bool sourceGiven = false;
    ThreadPool* threadPool = nullptr;
    const KernelTable* kernels = &kernelTable();
    const AverageKernelTable* averageKernels = &averageKernelTable();
};

}  // namespace Filtering::Quillix::Filters::Spatial
