// AVX2 kernels. Built with -mavx2 alone: only intrinsics, this file's own internal helpers and the
// internal-linkage glue of strip_walk.h are used, so that no inline or template function with external
// linkage is emitted here with AVX2 instructions.
//
// Vocabulary of the diffusion (see strip_walk.h for the driver):
// - strip: up to stripWidth columns of a plane, walked row by row with three guide rows in buffers;
// - row walk: one pass over a strip's row, sixteen samples (one luma block) at a time as two vectors of
//   eight 32-bit lanes: indices computed in registers and gathered from the tables at once;
// - run: the samples of a row that share one block record, so one displaced row and one brightness
//   offset per neighbouring frame; read once per run;
// - even table: a spatial table with entry[-d] == entry[d]; a neighbour pair then shares one look-up
//   (the conduction right of a sample is the one left of the next, the one below a row the one above
//   the next row), so four gathers remain per eight samples instead of six.

#include <immintrin.h>

#include <cstddef>

#include "denoiser/high_depth.h"
#include "denoiser/x86/strip_walk.h"
#include "denoiser/x86/x86_kernels.h"

namespace Filtering::Quillix::Filters::Spatial::X86 {
namespace {

__m128i load128(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
void store128(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}
__m128i load64(const void* p) {
    return _mm_loadl_epi64(static_cast<const __m128i*>(p));
}
__m256i load256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
void store256(void* p, __m256i v) {
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

// Eight samples widened to 32 bits.
__m256i widened(const WorkSample* p) {
    return _mm256_cvtepi16_epi32(load128(p));
}

// Eight 32-bit values saturated to 16 bits.
__m128i narrowed(__m256i v) {
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

__m256i twoRows(const uint8_t* p, int32_t pitch) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(p)), load128(p + pitch), 1);
}

int32_t horizontalSum64(__m256i v) {
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
    return _mm_cvtsi128_si32(s);
}

// Sum of absolute differences against zero: the plain sum of the block's samples.
int32_t blockSum(const uint8_t* p, int32_t pitch) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i sum = zero;
    for (int32_t y = 0; y < 16; y += 2) {
        sum = _mm256_add_epi64(sum, _mm256_sad_epu8(twoRows(rowOf(p, pitch, y), pitch), zero));
    }
    return horizontalSum64(sum);
}

}  // namespace

int32_t blockSadAvx2(const uint8_t* first, int32_t firstPitch, const uint8_t* second, int32_t secondPitch) {
    __m256i sum = _mm256_setzero_si256();
    for (int32_t y = 0; y < 16; y += 2) {
        const __m256i a = twoRows(rowOf(first, firstPitch, y), firstPitch);
        const __m256i b = twoRows(rowOf(second, secondPitch, y), secondPitch);
        sum = _mm256_add_epi64(sum, _mm256_sad_epu8(a, b));
    }
    return horizontalSum64(sum);
}

// Each block sum is at most 256 x 255, so the difference of the sums is exact.
int32_t blockDifferenceAvx2(const uint8_t* first, int32_t firstPitch, const uint8_t* second,
                            int32_t secondPitch) {
    return blockSum(first, firstPitch) - blockSum(second, secondPitch);
}

void importPlaneAvx2(const uint8_t* source, int32_t sourcePitch, WorkSample* destination,
                     int32_t destinationPitch, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* from = rowOf(source, sourcePitch, y);
        WorkSample* to = rowOf(destination, destinationPitch, y);
        int32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            store256(to + x, _mm256_slli_epi16(_mm256_cvtepu8_epi16(load128(from + x)), workingShift));
        }
        for (; x < width; ++x) {
            to[x] = static_cast<WorkSample>(from[x] << workingShift);
        }
    }
}

// (x + 64) >> 7 clamped to 0..255. The saturating add only changes sums above 32767, which export as 255
// either way.
void exportPlaneAvx2(const WorkSample* source, int32_t sourcePitch, uint8_t* destination,
                     int32_t destinationPitch, int32_t width, int32_t height) {
    const __m256i rounding = _mm256_set1_epi16(workingOne / 2);
    for (int32_t y = 0; y < height; ++y) {
        const WorkSample* from = rowOf(source, sourcePitch, y);
        uint8_t* to = rowOf(destination, destinationPitch, y);
        int32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m256i levels =
                _mm256_srai_epi16(_mm256_adds_epi16(load256(from + x), rounding), workingShift);
            store128(to + x,
                     _mm_packus_epi16(_mm256_castsi256_si128(levels), _mm256_extracti128_si256(levels, 1)));
        }
        for (; x < width; ++x) {
            const int32_t level = (from[x] + workingOne / 2) >> workingShift;
            to[x] = static_cast<uint8_t>(level < 0 ? 0 : (level > 255 ? 255 : level));
        }
    }
}

namespace {

// Up to this centre weight |S + (a + 8) / 2| < 2^24: it converts to float exactly, and a correctly rounded
// float division of an integer n by an integer d truncates to the exact quotient whenever |n| < 2^24 (a
// quotient that is not an integer lies at least 1/d from the next integer, farther than half an ulp).
// Above it the same holds in double precision, where |n| < 2^47 always.
constexpr int32_t floatGuideWeightLimit = 500;

// The eight-sample ring of the 3x3 neighbourhood of samples x..x+7, in 32 bits.
__m256i ringSum(const WorkSample* above, const WorkSample* centre, const WorkSample* below, int32_t x) {
    __m256i sum = _mm256_add_epi32(widened(above + x - 1), widened(above + x));
    sum = _mm256_add_epi32(sum, _mm256_add_epi32(widened(above + x + 1), widened(centre + x - 1)));
    sum = _mm256_add_epi32(sum, _mm256_add_epi32(widened(centre + x + 1), widened(below + x - 1)));
    return _mm256_add_epi32(sum, _mm256_add_epi32(widened(below + x), widened(below + x + 1)));
}

__m128i guideDouble(__m128i ring, __m128i centre, __m256d weight, __m256d rounding, __m256d divisor) {
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_cvtepi32_pd(ring), rounding),
                                      _mm256_mul_pd(_mm256_cvtepi32_pd(centre), weight));
    return _mm256_cvttpd_epi32(_mm256_div_pd(sum, divisor));
}

// The guide of samples [0, count) of one row, as smoothGuideSamples computes it.
void guideSpan(WorkSample* out, const WorkSample* above, const WorkSample* centre, const WorkSample* below,
               int32_t centerWeight, int32_t count) {
    const int64_t divisor = static_cast<int64_t>(centerWeight) + 8;
    const int64_t rounding = divisor / 2;
    int32_t x = 0;
    if (centerWeight <= floatGuideWeightLimit) {
        const __m256i weight = _mm256_set1_epi32(centerWeight);
        const __m256i round = _mm256_set1_epi32(static_cast<int32_t>(rounding));
        const __m256 divide = _mm256_set1_ps(static_cast<float>(divisor));
        for (; x + 8 <= count; x += 8) {
            const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(ringSum(above, centre, below, x), round),
                                                 _mm256_mullo_epi32(widened(centre + x), weight));
            const __m256i quotient = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(sum), divide));
            store128(out + x, narrowed(quotient));
        }
    } else {
        const __m256d weight = _mm256_set1_pd(static_cast<double>(centerWeight));
        const __m256d round = _mm256_set1_pd(static_cast<double>(rounding));
        const __m256d divide = _mm256_set1_pd(static_cast<double>(divisor));
        for (; x + 8 <= count; x += 8) {
            const __m256i ring = ringSum(above, centre, below, x);
            const __m256i middle = widened(centre + x);
            const __m128i low = guideDouble(_mm256_castsi256_si128(ring), _mm256_castsi256_si128(middle),
                                            weight, round, divide);
            const __m128i high = guideDouble(_mm256_extracti128_si256(ring, 1),
                                             _mm256_extracti128_si256(middle, 1), weight, round, divide);
            store128(out + x, _mm_packs_epi32(low, high));
        }
    }
    if (x < count) {
        smoothGuideSamples(out + x, above + x, centre + x, below + x, centerWeight, count - x);
    }
}

}  // namespace

namespace {

// The clamping bounds of the look-ups, [-limit - 1, limit] for each table, as vectors.
struct IndexBounds {
    int32_t edgeLimit;
    __m128i edgeLow16;
    __m128i edgeHigh16;
    __m256i motionLow;
    __m256i motionHigh;
};

IndexBounds indexBounds(const DiffusionArguments& a) {
    const int32_t edge = static_cast<int32_t>(clamped(a.edgeIndexLimit, 0, 32767));
    const int32_t motion = static_cast<int32_t>(clamped(a.motionIndexLimit, 0, 32767));
    IndexBounds bounds;
    bounds.edgeLimit = edge;
    bounds.edgeLow16 = _mm_set1_epi16(static_cast<int16_t>(-edge - 1));
    bounds.edgeHigh16 = _mm_set1_epi16(static_cast<int16_t>(edge));
    bounds.motionLow = _mm256_set1_epi32(-motion - 1);
    bounds.motionHigh = _mm256_set1_epi32(motion);
    return bounds;
}

// The index of a guide difference whose sign does not matter (an even table): min(|clamp(d)|, limit).
// Entry -limit - 1 equals entry limit + 1 by symmetry, and that equals entry limit (or, at limit 32767,
// entry -32768 equals entry 32767).
__m256i evenIndex(const WorkSample* neighbour, const WorkSample* centre, const IndexBounds& bounds) {
    const __m128i magnitude = _mm_abs_epi16(_mm_subs_epi16(load128(neighbour), load128(centre)));
    return _mm256_cvtepu16_epi32(_mm_min_epu16(magnitude, bounds.edgeHigh16));
}

// clamp(neighbour - centre, -limit - 1, limit): a saturating 16-bit subtraction, then the bounds.
__m256i clampedIndex(const WorkSample* neighbour, const WorkSample* centre, const IndexBounds& bounds) {
    const __m128i difference = _mm_subs_epi16(load128(neighbour), load128(centre));
    return _mm256_cvtepi16_epi32(
        _mm_min_epi16(_mm_max_epi16(difference, bounds.edgeLow16), bounds.edgeHigh16));
}

// The rounded Q15 flow from one neighbour: (wrapping (n - c) x e + 16384) >> 15.
__m256i flow(__m256i neighbour, __m256i centre, __m256i conduction) {
    const __m256i product = _mm256_mullo_epi32(_mm256_sub_epi32(neighbour, centre), conduction);
    return _mm256_srai_epi32(_mm256_add_epi32(product, _mm256_set1_epi32(conductionRounding)),
                             conductionShift);
}

// clamp(other + offset - c) for the eight samples from sample i of the run.
[[gnu::always_inline]] inline __m256i motionIndex(const RunSource& run, int32_t i, __m256i centre,
                                                  const IndexBounds& bounds) {
    const __m128i samples = runSamples(run, i);
    const __m256i difference = _mm256_sub_epi32(
        _mm256_add_epi32(_mm256_cvtepi16_epi32(samples), _mm256_set1_epi32(run.offset)), centre);
    return _mm256_min_epi32(_mm256_max_epi32(difference, bounds.motionLow), bounds.motionHigh);
}

__m256i gathered(const int32_t* table, __m256i index) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
}

// The conductions right of the eight samples whose left ones are left, given the left ones of the next
// eight (only their first is used): lanes 1..7 of left, then lane 0 of leftNext.
__m256i rightOfLeft(__m256i left, __m256i leftNext) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(left, leftNext, 0x21), left, 4);
}

// One row's pointers and constants for the single-pass walk.
struct RowWalk {
    const WorkSample* currentAbove;
    const WorkSample* current;
    const WorkSample* currentBelow;
    WorkSample* destination;
    const WorkSample* guideAbove;  // the guide rows at the walk's first column
    const WorkSample* guide;
    const WorkSample* guideBelow;
    int32_t* above;  // the strip's conductions between rows, at the walk's first column
    int32_t* below;
    const int32_t* edge;
    const int32_t* motion;
    __m256i spatialStep;
    __m256i temporalStep;
};

// c + Ds + Dt of the eight samples from x, saturated and stored.
[[gnu::always_inline]] inline void storeDiffused(const RowWalk& w, int32_t x, __m256i c, __m256i below,
                                                 __m256i above, __m256i left, __m256i right, __m256i fluxNext,
                                                 __m256i fluxPrevious) {
    const __m256i stencil = _mm256_add_epi32(_mm256_add_epi32(flow(widened(w.currentBelow + x), c, below),
                                                              flow(widened(w.currentAbove + x), c, above)),
                                             _mm256_add_epi32(flow(widened(w.current + x - 1), c, left),
                                                              flow(widened(w.current + x + 1), c, right)));
    const __m256i spatial = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(stencil, w.spatialStep), _mm256_set1_epi32(spatialRounding)),
        spatialStepShift);
    const __m256i temporal = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(fluxNext, fluxPrevious), w.temporalStep),
                         _mm256_set1_epi32(temporalRounding)),
        temporalStepShift);
    store128(w.destination + x, narrowed(_mm256_add_epi32(_mm256_add_epi32(c, spatial), temporal)));
}

// The conduction left of column i of the walk, with an even table; i may be the walk's end, whose
// right neighbour a vector would read past the row's border.
__m256i evenLeftConduction(const RowWalk& w, int32_t i, int32_t count, const IndexBounds& bounds) {
    if (i + 8 <= count) {
        return gathered(w.edge, evenIndex(w.guide + i - 1, w.guide + i, bounds));
    }
    const int32_t d = w.guide[i] - w.guide[i - 1];
    return _mm256_set1_epi32(w.edge[minimum(d < 0 ? -d : d, bounds.edgeLimit)]);
}

// Columns [x0, x0 + count) of row y in one pass, count a multiple of 8: per vector the indices are
// computed in registers and gathered at once, two vectors (one luma block) at a time so that their
// gathers overlap, and the records are read once per run of samples that share them (blockShift: log2 of
// the run's width). With an even table the conduction right of a sample is the one left of the next, and
// the one above a row the one below the last (freshAbove false: taken from w.above).
template <bool even, int32_t blockShift>
void diffuseRowSinglePass(const RowWalk& w, const IndexBounds& bounds, const TemporalSources& sources,
                          int32_t x0, int32_t count, bool freshAbove) {
    const DiffusionArguments& a = *sources.a;
    const auto record = [&](const BlockMotion* records, int32_t x) -> const BlockMotion* {
        return sources.grid ? records + sources.recordRow + minimum(x >> blockShift, sources.blockColumns - 1)
                            : nullptr;
    };
    const auto runAt = [&](const WorkPlane& other, const BlockMotion* records, int32_t x, int32_t length) {
        return runSource(temporalSource(other, record(records, x), a, sources.y), x, length);
    };
    const __m256i edgeHigh16 = _mm256_broadcastsi128_si256(bounds.edgeHigh16);
    const __m256i edgeLow16 = _mm256_broadcastsi128_si256(bounds.edgeLow16);
    __m256i leftCarry = _mm256_setzero_si256();  // even: the conduction left of vector i
    if (even && count > 0) {
        leftCarry = evenLeftConduction(w, 0, count, bounds);
    }
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const int32_t x = x0 + i;
        RunSource nextA;
        RunSource previousA;
        RunSource nextB;
        RunSource previousB;
        int32_t startB = 8;  // sample of the second vector in its runs
        if constexpr (blockShift >= 4) {
            nextA = runAt(a.next, a.foreRecords, x, 16);
            previousA = runAt(a.previous, a.backRecords, x, 16);
            nextB = nextA;
            previousB = previousA;
        } else {
            nextA = runAt(a.next, a.foreRecords, x, 8);
            previousA = runAt(a.previous, a.backRecords, x, 8);
            nextB = runAt(a.next, a.foreRecords, x + 8, 8);
            previousB = runAt(a.previous, a.backRecords, x + 8, 8);
            startB = 0;
        }
        const __m256i cA = widened(w.current + x);
        const __m256i cB = widened(w.current + x + 8);
        const __m256i g = load256(w.guide + i);
        __m256i belowA;
        __m256i belowB;
        __m256i aboveA;
        __m256i aboveB;
        __m256i leftA;
        __m256i leftB;
        __m256i rightA;
        __m256i rightB;
        if constexpr (even) {
            const __m256i belowIndex = _mm256_min_epu16(
                _mm256_abs_epi16(_mm256_subs_epi16(load256(w.guideBelow + i), g)), edgeHigh16);
            belowA = gathered(w.edge, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(belowIndex)));
            belowB = gathered(w.edge, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(belowIndex, 1)));
            store256(w.below + i, belowA);
            store256(w.below + i + 8, belowB);
            if (freshAbove) {
                const __m256i aboveIndex = _mm256_min_epu16(
                    _mm256_abs_epi16(_mm256_subs_epi16(load256(w.guideAbove + i), g)), edgeHigh16);
                aboveA = gathered(w.edge, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(aboveIndex)));
                aboveB = gathered(w.edge, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(aboveIndex, 1)));
            } else {
                aboveA = load256(w.above + i);
                aboveB = load256(w.above + i + 8);
            }
            leftA = leftCarry;
            leftB = gathered(w.edge, evenIndex(w.guide + i + 7, w.guide + i + 8, bounds));
            leftCarry = evenLeftConduction(w, i + 16, count, bounds);
            rightA = rightOfLeft(leftA, leftB);
            rightB = rightOfLeft(leftB, leftCarry);
        } else {
            const auto clampedIndices = [&](const WorkSample* neighbour) {
                return _mm256_min_epi16(_mm256_max_epi16(_mm256_subs_epi16(load256(neighbour), g), edgeLow16),
                                        edgeHigh16);
            };
            const __m256i belowIndex = clampedIndices(w.guideBelow + i);
            const __m256i aboveIndex = clampedIndices(w.guideAbove + i);
            const __m256i leftIndex = clampedIndices(w.guide + i - 1);
            const __m256i rightIndex = clampedIndices(w.guide + i + 1);
            belowA = gathered(w.edge, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(belowIndex)));
            belowB = gathered(w.edge, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(belowIndex, 1)));
            aboveA = gathered(w.edge, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(aboveIndex)));
            aboveB = gathered(w.edge, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(aboveIndex, 1)));
            leftA = gathered(w.edge, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(leftIndex)));
            leftB = gathered(w.edge, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(leftIndex, 1)));
            rightA = gathered(w.edge, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(rightIndex)));
            rightB = gathered(w.edge, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(rightIndex, 1)));
        }
        const __m256i nextFluxA = gathered(w.motion, motionIndex(nextA, 0, cA, bounds));
        const __m256i previousFluxA = gathered(w.motion, motionIndex(previousA, 0, cA, bounds));
        const __m256i nextFluxB = gathered(w.motion, motionIndex(nextB, startB, cB, bounds));
        const __m256i previousFluxB = gathered(w.motion, motionIndex(previousB, startB, cB, bounds));
        storeDiffused(w, x, cA, belowA, aboveA, leftA, rightA, nextFluxA, previousFluxA);
        storeDiffused(w, x + 8, cB, belowB, aboveB, leftB, rightB, nextFluxB, previousFluxB);
    }
    if (i < count) {
        // Eight columns left over, one run.
        const int32_t x = x0 + i;
        const RunSource next = runAt(a.next, a.foreRecords, x, 8);
        const RunSource previous = runAt(a.previous, a.backRecords, x, 8);
        const __m256i c = widened(w.current + x);
        __m256i below;
        __m256i above;
        __m256i left;
        __m256i right;
        if constexpr (even) {
            below = gathered(w.edge, evenIndex(w.guideBelow + i, w.guide + i, bounds));
            store256(w.below + i, below);
            above = freshAbove ? gathered(w.edge, evenIndex(w.guideAbove + i, w.guide + i, bounds))
                               : load256(w.above + i);
            left = leftCarry;
            right = rightOfLeft(left, evenLeftConduction(w, i + 8, count, bounds));
        } else {
            below = gathered(w.edge, clampedIndex(w.guideBelow + i, w.guide + i, bounds));
            above = gathered(w.edge, clampedIndex(w.guideAbove + i, w.guide + i, bounds));
            left = gathered(w.edge, clampedIndex(w.guide + i - 1, w.guide + i, bounds));
            right = gathered(w.edge, clampedIndex(w.guide + i + 1, w.guide + i, bounds));
        }
        storeDiffused(w, x, c, below, above, left, right, gathered(w.motion, motionIndex(next, 0, c, bounds)),
                      gathered(w.motion, motionIndex(previous, 0, c, bounds)));
    }
}

// The same walk in 16-bit lanes, sixteen samples (one vector) at a time, for rows whose samples differ
// by at most 32767 with tables and steps that tablesFitSixteenBits accepts. A flow is the rounding
// multiply (d e + 16384) >> 15, taken as the product of -d and -e: -e fits an int16 for every
// conduction 0..32768 (the gathered 0x8000 is -32768 already), -d for every |d| <= 32767. The stencil
// times the step and the fluxes times theirs are multiply-adds into 32-bit lanes. The 32-bit lanes hold
// the samples in the order of unpacklo/unpackhi (0-3 and 8-11, then 4-7 and 12-15), which the final
// saturating pack puts back in order. The temporal sources come from the row's run table. Columns past
// the last whole vector go to the portable row code.

// The conductions of sixteen samples from their indices in 16-bit lanes, negated: the indices of the
// even and of the odd lanes are gathered apart as 32-bit lanes, and the entries' low halves put back in
// place.
template <bool even>
[[gnu::always_inline]] inline __m256i negatedConductions(const int32_t* table, __m256i index) {
    __m256i evenLanes;
    __m256i oddLanes;
    if constexpr (even) {  // indices from 0 up
        evenLanes = _mm256_and_si256(index, _mm256_set1_epi32(0xffff));
        oddLanes = _mm256_srli_epi32(index, 16);
    } else {
        evenLanes = _mm256_srai_epi32(_mm256_slli_epi32(index, 16), 16);
        oddLanes = _mm256_srai_epi32(index, 16);
    }
    const __m256i conductions = _mm256_blend_epi16(gathered(table, evenLanes),
                                                   _mm256_slli_epi32(gathered(table, oddLanes), 16), 0xaa);
    return _mm256_sub_epi16(_mm256_setzero_si256(), conductions);
}

// Sixteen samples sign-extended into two vectors of 32-bit lanes, in unpack order.
[[gnu::always_inline]] inline void widenedInUnpackOrder(__m256i v, __m256i& low, __m256i& high) {
    low = _mm256_srai_epi32(_mm256_unpacklo_epi16(v, v), 16);
    high = _mm256_srai_epi32(_mm256_unpackhi_epi16(v, v), 16);
}

// The displaced samples of the sixteen columns from column i of the walk towards one neighbouring
// frame, and their runs' offsets in unpack order (a 128-bit lane holds eight consecutive samples).
template <int32_t runShift>
[[gnu::always_inline]] inline __m256i displacedSamples(const RunTable& runs, int32_t direction, int32_t i,
                                                       __m256i& offsets) {
    const int32_t r = i >> runShift;
    const WorkSample* const* samples = runs.samples[direction] + r;
    const int32_t* offset = runs.offsets[direction] + r;
    if constexpr (runShift == 4) {
        offsets = _mm256_set1_epi32(offset[0]);
        return load256(samples[0]);
    } else {
        static_assert(runShift == 3);
        offsets = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(load64(offset)),
                                              _mm256_set_epi32(1, 1, 1, 1, 0, 0, 0, 0));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(samples[0])), load128(samples[1]), 1);
    }
}

// One row's pointers and constants for the 16-bit walk, every pointer at the walk's first column.
struct RowWalk16 {
    const WorkSample* currentAbove;
    const WorkSample* current;
    const WorkSample* currentBelow;
    WorkSample* destination;
    const WorkSample* guideAbove;
    const WorkSample* guide;
    const WorkSample* guideBelow;
    int16_t* above;  // the strip's negated conductions between rows
    int16_t* below;
    const int32_t* edge;
    const int32_t* motion;
    __m256i spatialStep;   // the step in both 16-bit halves of every 32-bit lane
    __m256i temporalStep;  // the step in the low half of every 32-bit lane
};

// The negated conduction between guide samples i - 1 and i of an even table, in every 16-bit lane: the
// one left of the vector from i, where a vector would read past the row's border.
[[gnu::always_inline]] inline __m256i evenLeftConduction16(const RowWalk16& w, int32_t i, int32_t count,
                                                           const IndexBounds& bounds) {
    if (i + 16 <= count) {
        const __m256i index = _mm256_min_epu16(
            _mm256_abs_epi16(_mm256_subs_epi16(load256(w.guide + i - 1), load256(w.guide + i))),
            _mm256_broadcastsi128_si256(bounds.edgeHigh16));
        return negatedConductions<true>(w.edge, index);
    }
    const int32_t d = w.guide[i] - w.guide[i - 1];
    return _mm256_set1_epi16(static_cast<int16_t>(-w.edge[minimum(d < 0 ? -d : d, bounds.edgeLimit)]));
}

// Columns [0, count) of the walk's row in 16-bit lanes, count a multiple of 16; runs of 1 << runShift
// samples share their temporal sources.
template <bool even, int32_t runShift>
void diffuseRowSixteenBits(const RowWalk16& w, const IndexBounds& bounds, const RunTable& runs, int32_t count,
                           bool freshAbove) {
    const __m256i edgeHigh16 = _mm256_broadcastsi128_si256(bounds.edgeHigh16);
    const __m256i edgeLow16 = _mm256_broadcastsi128_si256(bounds.edgeLow16);
    const auto evenIndices = [&](const WorkSample* neighbour, __m256i g) {
        return _mm256_min_epu16(_mm256_abs_epi16(_mm256_subs_epi16(load256(neighbour), g)), edgeHigh16);
    };
    const auto clampedIndices = [&](const WorkSample* neighbour, __m256i g) {
        return _mm256_min_epi16(_mm256_max_epi16(_mm256_subs_epi16(load256(neighbour), g), edgeLow16),
                                edgeHigh16);
    };
    __m256i leftCarry = _mm256_setzero_si256();  // even: the negated conductions left of vector i
    if (even && count > 0) {
        leftCarry = evenLeftConduction16(w, 0, count, bounds);
    }
    for (int32_t i = 0; i < count; i += 16) {
        const __m256i c = load256(w.current + i);
        const __m256i g = load256(w.guide + i);
        __m256i below;
        __m256i above;
        __m256i left;
        __m256i right;
        if constexpr (even) {
            below = negatedConductions<true>(w.edge, evenIndices(w.guideBelow + i, g));
            store256(w.below + i, below);
            above = freshAbove ? negatedConductions<true>(w.edge, evenIndices(w.guideAbove + i, g))
                               : load256(w.above + i);
            left = leftCarry;
            leftCarry = evenLeftConduction16(w, i + 16, count, bounds);
            right = _mm256_alignr_epi8(_mm256_permute2x128_si256(left, leftCarry, 0x21), left, 2);
        } else {
            below = negatedConductions<false>(w.edge, clampedIndices(w.guideBelow + i, g));
            above = negatedConductions<false>(w.edge, clampedIndices(w.guideAbove + i, g));
            left = negatedConductions<false>(w.edge, clampedIndices(w.guide + i - 1, g));
            right = negatedConductions<false>(w.edge, clampedIndices(w.guide + i + 1, g));
        }
        const __m256i flowBelow =
            _mm256_mulhrs_epi16(_mm256_sub_epi16(c, load256(w.currentBelow + i)), below);
        const __m256i flowAbove =
            _mm256_mulhrs_epi16(_mm256_sub_epi16(c, load256(w.currentAbove + i)), above);
        const __m256i flowLeft = _mm256_mulhrs_epi16(_mm256_sub_epi16(c, load256(w.current + i - 1)), left);
        const __m256i flowRight = _mm256_mulhrs_epi16(_mm256_sub_epi16(c, load256(w.current + i + 1)), right);
        const __m256i rounding = _mm256_set1_epi32(spatialRounding);
        const auto spatial = [&](__m256i vertical, __m256i horizontal) {
            const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(vertical, w.spatialStep),
                                                 _mm256_madd_epi16(horizontal, w.spatialStep));
            return _mm256_srai_epi32(_mm256_add_epi32(sum, rounding), spatialStepShift);
        };
        const __m256i spatialLow =
            spatial(_mm256_unpacklo_epi16(flowBelow, flowAbove), _mm256_unpacklo_epi16(flowLeft, flowRight));
        const __m256i spatialHigh =
            spatial(_mm256_unpackhi_epi16(flowBelow, flowAbove), _mm256_unpackhi_epi16(flowLeft, flowRight));

        __m256i centreLow;
        __m256i centreHigh;
        widenedInUnpackOrder(c, centreLow, centreHigh);
        // The fluxes towards one neighbouring frame, in unpack order.
        const auto fluxes = [&](int32_t direction, __m256i& low, __m256i& high) {
            __m256i offsets;
            __m256i otherLow;
            __m256i otherHigh;
            widenedInUnpackOrder(displacedSamples<runShift>(runs, direction, i, offsets), otherLow,
                                 otherHigh);
            const auto index = [&](__m256i other, __m256i centre) {
                const __m256i difference = _mm256_sub_epi32(_mm256_add_epi32(other, offsets), centre);
                return _mm256_min_epi32(_mm256_max_epi32(difference, bounds.motionLow), bounds.motionHigh);
            };
            low = gathered(w.motion, index(otherLow, centreLow));
            high = gathered(w.motion, index(otherHigh, centreHigh));
        };
        __m256i nextLow;
        __m256i nextHigh;
        __m256i previousLow;
        __m256i previousHigh;
        fluxes(RunTable::next, nextLow, nextHigh);
        fluxes(RunTable::previous, previousLow, previousHigh);
        const auto temporal = [&](__m256i fluxNext, __m256i fluxPrevious) {
            const __m256i product =
                _mm256_madd_epi16(_mm256_add_epi32(fluxNext, fluxPrevious), w.temporalStep);
            return _mm256_srai_epi32(_mm256_add_epi32(product, _mm256_set1_epi32(temporalRounding)),
                                     temporalStepShift);
        };
        const __m256i low =
            _mm256_add_epi32(_mm256_add_epi32(centreLow, spatialLow), temporal(nextLow, previousLow));
        const __m256i high =
            _mm256_add_epi32(_mm256_add_epi32(centreHigh, spatialHigh), temporal(nextHigh, previousHigh));
        store256(w.destination + i, _mm256_packs_epi32(low, high));
    }
}

// The smallest and the largest of count samples.
SampleRange sampleRange(const WorkSample* samples, int32_t count) {
    __m256i lo = _mm256_set1_epi16(INT16_MAX);
    __m256i hi = _mm256_set1_epi16(INT16_MIN);
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i v = load256(samples + i);
        lo = _mm256_min_epi16(lo, v);
        hi = _mm256_max_epi16(hi, v);
    }
    alignas(32) int16_t lows[16];
    alignas(32) int16_t highs[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), hi);
    SampleRange range{INT16_MAX, INT16_MIN};
    for (int32_t k = 0; k < 16; ++k) {
        range.lo = minimum(range.lo, lows[k]);
        range.hi = maximum(range.hi, highs[k]);
    }
    for (; i < count; ++i) {
        range.lo = minimum(range.lo, samples[i]);
        range.hi = maximum(range.hi, samples[i]);
    }
    return range;
}

void walkRowSixteenBits(const DiffusionArguments& a, const StripRow& row, const IndexBounds& bounds,
                        const TemporalSources& sources, RunTable& runs) {
    const int32_t count = row.count & ~15;
    const RowWalk16 w{
        rowOf(a.current.data, a.current.pitch, row.y - 1) + row.x0,
        rowOf(a.current.data, a.current.pitch, row.y) + row.x0,
        rowOf(a.current.data, a.current.pitch, row.y + 1) + row.x0,
        rowOf(a.destination.data, a.destination.pitch, row.y) + row.x0,
        row.guideAbove,
        row.guide,
        row.guideBelow,
        reinterpret_cast<int16_t*>(row.above),
        reinterpret_cast<int16_t*>(row.below),
        a.edgeTable,
        a.motionTable,
        _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(a.spatialStep) & 0xffffu) * 0x10001u)),
        _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(a.temporalStep) & 0xffffu))};
    if (a.horizontalShift == 0) {
        resolveRuns<4>(a, sources, row.x0, count, runs);
        if (a.edgeTableEven) {
            diffuseRowSixteenBits<true, 4>(w, bounds, runs, count, row.freshAbove);
        } else {
            diffuseRowSixteenBits<false, 4>(w, bounds, runs, count, row.freshAbove);
        }
    } else {
        resolveRuns<3>(a, sources, row.x0, count, runs);
        if (a.edgeTableEven) {
            diffuseRowSixteenBits<true, 3>(w, bounds, runs, count, row.freshAbove);
        } else {
            diffuseRowSixteenBits<false, 3>(w, bounds, runs, count, row.freshAbove);
        }
    }
    if (count < row.count) {
        diffuseRowWithGuide(a, row.y, row.guideAbove, row.guide, row.guideBelow, row.x0, row.x0 + count,
                            row.x0 + row.count);
    }
}

// The AVX2 row walker of the strip driver.
struct Walker {
    using Bounds = IndexBounds;
    using Scratch = RunTable;
    static constexpr GuideSpanFunction guideSpan = X86::guideSpan;
    static constexpr RowArithmetic arithmetic = RowArithmetic::chosenPerRow;
    static SampleRange sampleRange(const WorkSample* samples, int32_t count) {
        return X86::sampleRange(samples, count);
    }
    static Bounds bounds(const DiffusionArguments& a) { return indexBounds(a); }
    static void walkRow(const DiffusionArguments& a, const StripRow& row, const Bounds& bounds,
                        TemporalSources& sources, Scratch& runs) {
        if (row.sixteenBit) {
            walkRowSixteenBits(a, row, bounds, sources, runs);
            return;
        }
        const RowWalk w{rowOf(a.current.data, a.current.pitch, row.y - 1),
                        rowOf(a.current.data, a.current.pitch, row.y),
                        rowOf(a.current.data, a.current.pitch, row.y + 1),
                        rowOf(a.destination.data, a.destination.pitch, row.y),
                        row.guideAbove,
                        row.guide,
                        row.guideBelow,
                        row.above,
                        row.below,
                        a.edgeTable,
                        a.motionTable,
                        _mm256_set1_epi32(a.spatialStep),
                        _mm256_set1_epi32(a.temporalStep)};
        if (a.edgeTableEven) {
            if (a.horizontalShift == 0) {
                diffuseRowSinglePass<true, 4>(w, bounds, sources, row.x0, row.count, row.freshAbove);
            } else {
                diffuseRowSinglePass<true, 3>(w, bounds, sources, row.x0, row.count, row.freshAbove);
            }
        } else if (a.horizontalShift == 0) {
            diffuseRowSinglePass<false, 4>(w, bounds, sources, row.x0, row.count, row.freshAbove);
        } else {
            diffuseRowSinglePass<false, 3>(w, bounds, sources, row.x0, row.count, row.freshAbove);
        }
    }
};

}  // namespace

void smoothAndDiffuseRowsAvx2(const DiffusionArguments& arguments, int32_t centerWeight, int32_t rowBegin,
                              int32_t rowEnd) {
    smoothAndDiffuseStrips<Walker>(arguments, centerWeight, rowBegin, rowEnd);
}

namespace {

// The depth as the portable conversions take it: 9 to 16.
int32_t conversionDepth(int32_t bitDepth) {
    return bitDepth < 9 ? 9 : (bitDepth > 16 ? 16 : bitDepth);
}

}  // namespace

// As importHighDepthPlaneSse41, sixteen samples at a time.
void importHighDepthPlaneAvx2(const uint16_t* source, int32_t sourcePitch, WorkSample* destination,
                              int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    const int32_t b = conversionDepth(bitDepth);
    const __m256i maximum = _mm256_set1_epi16(static_cast<int16_t>(b == 16 ? 32767 : (1 << b) - 1));
    const __m128i shift = _mm_cvtsi32_si128(b == 16 ? 0 : 15 - b);
    const __m256i zero = _mm256_setzero_si256();
    const int32_t whole = width & ~15;
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* from = rowOf(source, sourcePitch, y);
        WorkSample* to = rowOf(destination, destinationPitch, y);
        for (int32_t x = 0; x < whole; x += 16) {
            __m256i v = load256(from + x);
            if (b == 16) {
                v = _mm256_min_epu16(_mm256_avg_epu16(v, zero), maximum);
            } else {
                v = _mm256_sll_epi16(_mm256_min_epu16(v, maximum), shift);
            }
            store256(to + x, v);
        }
    }
    if (whole < width) {
        importHighDepthPlane(source + whole, sourcePitch, destination + whole, destinationPitch,
                             width - whole, height, b);
    }
}

// As exportHighDepthPlaneSse41, sixteen samples at a time.
void exportHighDepthPlaneAvx2(const WorkSample* source, int32_t sourcePitch, uint16_t* destination,
                              int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    const int32_t b = conversionDepth(bitDepth);
    const __m256i rounding = _mm256_set1_epi16(static_cast<int16_t>(b <= 14 ? 1 << (14 - b) : 0));
    const __m128i shift = _mm_cvtsi32_si128(b <= 14 ? 15 - b : 0);
    const __m256i maximum = _mm256_set1_epi16(static_cast<int16_t>(b <= 14 ? (1 << b) - 1 : 32767));
    const __m256i zero = _mm256_setzero_si256();
    const int32_t whole = width & ~15;
    for (int32_t y = 0; y < height; ++y) {
        const WorkSample* from = rowOf(source, sourcePitch, y);
        uint16_t* to = rowOf(destination, destinationPitch, y);
        for (int32_t x = 0; x < whole; x += 16) {
            __m256i v = _mm256_sra_epi16(_mm256_adds_epi16(load256(from + x), rounding), shift);
            v = _mm256_min_epi16(_mm256_max_epi16(v, zero), maximum);
            if (b == 16) {
                v = _mm256_slli_epi16(v, 1);
            }
            store256(to + x, v);
        }
    }
    if (whole < width) {
        exportHighDepthPlane(source + whole, sourcePitch, destination + whole, destinationPitch,
                             width - whole, height, b);
    }
}

// As narrowHighDepthPlaneSse41, sixteen samples at a time.
void narrowHighDepthPlaneAvx2(const uint16_t* source, int32_t sourcePitch, uint8_t* destination,
                              int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    const int32_t b = conversionDepth(bitDepth);
    const __m256i maximum = _mm256_set1_epi16(static_cast<int16_t>((1 << b) - 1));
    const __m128i shift = _mm_cvtsi32_si128(b - 8);
    const int32_t whole = width & ~15;
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* from = rowOf(source, sourcePitch, y);
        uint8_t* to = rowOf(destination, destinationPitch, y);
        for (int32_t x = 0; x < whole; x += 16) {
            const __m256i v = _mm256_srl_epi16(_mm256_min_epu16(load256(from + x), maximum), shift);
            store128(to + x, _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
        }
    }
    if (whole < width) {
        narrowHighDepthPlane(source + whole, sourcePitch, destination + whole, destinationPitch,
                             width - whole, height, b);
    }
}

}  // namespace Filtering::Quillix::Filters::Spatial::X86
