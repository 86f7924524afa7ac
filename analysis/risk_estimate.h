#pragma once

#include <cstdint>
#include <vector>

#include "framework/frame.h"

namespace Filtering::Quillix {

// An unbiased estimate of a denoiser's mean squared error against the unknown clean picture, from the
// noisy probe alone (Stein's unbiased risk estimate, with a Monte-Carlo divergence). For a candidate
// setting f, denoise the probe y and a copy y + d, d an independent +-1 level per sample; then per plane
//   risk = mean((f(y) - y)^2) - s^2 + 2 s^2 * sum(d * (f(y + d) - f(y))) / sum(d^2)
// with s the plane's noise sigma. Averaged over enough samples it tracks the true error of f, so the
// settings of lowest risk are the best ones for this clip. Its absolute value is trustworthy only on white
// Gaussian noise: rank candidates by it, never report it as a quality figure.

// The perturbation's step: levels 8-bit levels (1 to 16), at 9 to 16 bits levels << (bitDepth - 8) codes.
int32_t perturbationStep(int bitDepth, int32_t levels = 1);

// The seed the tool's search perturbs with, so that every run makes the same choice.
inline constexpr uint64_t defaultPerturbationSeed = 0x51a7e5eedull;

// Writes probe + d into perturbed (planes of the probe's sizes; perturbed may be the probe itself), d =
// +-perturbationStep independently per sample, clipped to the sample range: where the step would leave
// the range the sample keeps its value, so the applied step there is 0. The signs depend only on seed,
// frameIndex, the plane and the sample's position, not on the pitch or on the order frames come in.
// levels gives the step (perturbationStep): a longer one makes the outputs' rounding to whole codes a
// smaller part of the difference the divergence is read from.
void perturbFrame(const Frame8& probe, const Frame8& perturbed, uint64_t seed, int64_t frameIndex,
                  int32_t levels = 1);
void perturbFrame(const Frame16& probe, const Frame16& perturbed, int bitDepth, uint64_t seed,
                  int64_t frameIndex, int32_t levels = 1);

// A rectangle of a plane, in that plane's samples.
struct PlaneRegion {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The central part of a frame of width x height luma samples: fraction (0 to 1) of each dimension, so
// 0.5 is the central quarter of the area. Offsets and sizes are even, so that the same rectangle halves
// exactly onto subsampled chroma and a crop to it keeps the chroma aligned; at least 2x2 when the frame
// has that, empty for an empty frame.
PlaneRegion centralRegion(int32_t width, int32_t height, double fraction);
// The regions settings are tried on, of the central region's area in all: five tiles of equal size, one
// at the centre of each quarter of the frame and one at its centre, when each is at least
// smallestProbeTile; else the central region alone. The tiles see more of the picture than one region in
// the middle (where a fixed camera may show only floor), and each is denoised as a frame of its own, so
// that no seam between them is scored. Their width is the nearest multiple of probeTileWidthStep, so that
// the vector kernels cover whole rows of every plane; offsets and heights are even, as centralRegion's.
inline constexpr int probeTileCount = 5;
inline constexpr int32_t probeTileWidthStep = 32;
inline constexpr int32_t smallestProbeTileWidth = 64;
inline constexpr int32_t smallestProbeTileHeight = 48;
std::vector<PlaneRegion> probeRegions(int32_t width, int32_t height, double fraction);
// A luma rectangle as plane `plane` of colorspace c sees it (chroma halved where it is subsampled).
PlaneRegion planeRegion(const PlaneRegion& lumaRegion, Colorspace c, int plane);

// Where noise meets an end of the sample range it is clipped, no longer the Gaussian of sigma the estimate
// assumes: the residual there falls short of sigma^2 and the estimate favours smoothing too much (on a
// dark picture it goes below 0). markUnclipped writes 1 into scored (planes of the probe's sizes) for the
// samples of each unclippedBlock-square block whose mean lies at least unclippedMargin sigma from both
// ends, 0 for the others; a block mean hardly depends on one sample's noise, so the choice of samples
// keeps the estimate nearly unbiased. A plane with less than 1 / unclippedLeastShare of its samples so
// marked is marked whole.
inline constexpr int32_t unclippedBlock = 8;
inline constexpr double unclippedMargin = 2.0;
inline constexpr int64_t unclippedLeastShare = 10;
void markUnclipped(const Frame8& probe, const double sigma[3], const Frame8& scored);
void markUnclipped(const Frame16& probe, int bitDepth, const double sigma[3], const Frame8& scored);

// Exact sums of one plane over the frames added so far, in codes of the plane's depth.
struct PlaneRiskSums {
    int64_t samples = 0;
    // sum (f(y) - y)^2
    __int128 squaredResidual = 0;
    // sum d * (f(y + d) - f(y))
    __int128 divergence = 0;
    // sum d^2
    __int128 squaredStep = 0;
};

// The risk of one plane from its sums, in squared 8-bit levels; sigma in 8-bit levels. Without samples,
// or with no step applied (every sample clipped), it is NaN: there is nothing to rank by.
double planeRisk(const PlaneRiskSums& sums, int bitDepth, double sigma);

// Adds frames as a search produces them: each call takes one probe frame y, its perturbed copy y + d
// (the applied d is read as their difference, so clipping is accounted for exactly), and a candidate's
// output for both, all four of the same colorspace and sizes. Only the samples in region (luma
// samples, see planeRegion; clipped to the planes) are scored. Allocates nothing.
class RiskAccumulator {
public:
    // roundedDepth (8 to bitDepth): the depth the real run's output has, when the probe runs at a finer
    // one. The residual then reads the output rounded to it, as the real run writes it, while the
    // divergence reads the finer output, free of most of the rounding that makes it noisy.
    explicit RiskAccumulator(int bitDepth = 8, int roundedDepth = 0);

    void addFrame(const Frame8& probe, const Frame8& perturbed, const Frame8& output,
                  const Frame8& perturbedOutput, const PlaneRegion& lumaRegion);
    void addFrame(const Frame16& probe, const Frame16& perturbed, const Frame16& output,
                  const Frame16& perturbedOutput, const PlaneRegion& lumaRegion);
    // The same over the whole frame.
    void addFrame(const Frame8& probe, const Frame8& perturbed, const Frame8& output,
                  const Frame8& perturbedOutput);
    void addFrame(const Frame16& probe, const Frame16& perturbed, const Frame16& output,
                  const Frame16& perturbedOutput);

    // The two halves of addFrame, for runs of the probe and of the perturbed probe that happen apart (on
    // other threads, in any order): the candidate's output f(y) for the probe, and f(y + d) for the
    // perturbed probe. Accumulators that saw the two halves of the same frames, merged, hold exactly the
    // sums addFrame gives: the sums are integers.
    // scored (planes of the probe's sizes), when given, leaves out the samples it marks 0 (markUnclipped);
    // both halves of a frame must be given the same.
    void addOutput(const Frame8& probe, const Frame8& perturbed, const Frame8& output,
                   const Frame8* scored = nullptr);
    void addOutput(const Frame16& probe, const Frame16& perturbed, const Frame16& output,
                   const Frame8* scored = nullptr);
    void addPerturbedOutput(const Frame8& probe, const Frame8& perturbed, const Frame8& perturbedOutput,
                            const Frame8* scored = nullptr);
    void addPerturbedOutput(const Frame16& probe, const Frame16& perturbed, const Frame16& perturbedOutput,
                            const Frame8* scored = nullptr);
    // Adds the sums of another accumulator of the same depth and planes (or of none yet).
    void merge(const RiskAccumulator& other);

    // Planes scored so far: the colorspace's of the first frame added (0 before it).
    int planeCount() const { return planes; }
    const PlaneRiskSums& sums(int plane) const { return planeSums[plane]; }
    // The risk of plane `plane` (0 to 2) for noise of sigma 8-bit levels; NaN for a plane not scored.
    double risk(int plane, double sigma) const;
    int bitDepth() const { return depth; }
    void clear();

private:
    // What a pass over the samples adds: the residual of the probe's output and the steps, or the
    // perturbed output's part of the divergence.
    enum class Part { Output, PerturbedOutput };
    template <typename Sample>
    void add(Part part, const Frame<Sample>& probe, const Frame<Sample>& perturbed,
             const Frame<Sample>& output, const PlaneRegion& lumaRegion, const Frame8* scored = nullptr);

    int depth;
    // Low bits the residual's output drops, rounding to nearest: 0 when it is read as it is.
    int roundedBits = 0;
    int planes = 0;
    PlaneRiskSums planeSums[3];
};

}  // namespace Filtering::Quillix
