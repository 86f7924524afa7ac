// AVX-512 kernels (F, BW, VL, DQ). Built with those flags alone: only intrinsics, this file's own
// internal helpers and the internal-linkage glue of strip_walk.h are used, so that no inline or template
// function with external linkage is emitted here with AVX-512 instructions.
//
// Vocabulary of the diffusion (see strip_walk.h for the driver):
// - strip: up to stripWidth columns of a plane, walked row by row with three guide rows in buffers;
// - row walk: one pass over a strip's row, 32 samples at a time in 16-bit lanes, the last vector of a
//   row under a lane mask; table indices computed in registers and gathered, sixteen at a time;
// - run: the samples of a row that share one block record (sixteen in luma, eight in halved chroma),
//   so one displaced row and one brightness offset per neighbouring frame;
// - even table: a spatial table with entry[-d] == entry[d]; a neighbour pair then shares one look-up.
// This rung computes only in 16-bit lanes: a band whose samples spread over more than 32767, or tables
// and steps that do not fit them, go to the AVX2 kernel, which has the 32-bit arithmetic.

// g++ 12's AVX-512 intrinsics start from an undefined vector that it then warns about (its bug 105593);
// the warnings point into the header, so they are silenced there alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <cstddef>

#include "denoiser/x86/strip_walk.h"
#include "denoiser/x86/x86_kernels.h"

namespace Filtering::Quillix::Filters::Spatial::X86 {
namespace {

__m256i load256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
void store256(void* p, __m256i v) {
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

// Sixteen samples widened to 32 bits.
__m512i widened(const WorkSample* p) {
    return _mm512_cvtepi16_epi32(load256(p));
}

// Up to this centre weight |S + (a + 8) / 2| < 2^24: it converts to float exactly, and a correctly rounded
// float division of an integer n by an integer d truncates to the exact quotient whenever |n| < 2^24 (a
// quotient that is not an integer lies at least 1/d from the next integer, farther than half an ulp).
// Above it the same holds in double precision, where |n| < 2^47 always.
constexpr int32_t floatGuideWeightLimit = 500;

// The eight-sample ring of the 3x3 neighbourhood of samples x..x+15, in 32 bits.
__m512i ringSum(const WorkSample* above, const WorkSample* centre, const WorkSample* below, int32_t x) {
    __m512i sum = _mm512_add_epi32(widened(above + x - 1), widened(above + x));
    sum = _mm512_add_epi32(sum, _mm512_add_epi32(widened(above + x + 1), widened(centre + x - 1)));
    sum = _mm512_add_epi32(sum, _mm512_add_epi32(widened(centre + x + 1), widened(below + x - 1)));
    return _mm512_add_epi32(sum, _mm512_add_epi32(widened(below + x), widened(below + x + 1)));
}

__m256i guideDouble(__m256i ring, __m256i centre, __m512d weight, __m512d rounding, __m512d divisor) {
    const __m512d sum = _mm512_add_pd(_mm512_add_pd(_mm512_cvtepi32_pd(ring), rounding),
                                      _mm512_mul_pd(_mm512_cvtepi32_pd(centre), weight));
    return _mm512_cvttpd_epi32(_mm512_div_pd(sum, divisor));
}

// The guide of samples [0, count) of one row, as smoothGuideSamples computes it.
void guideSpan(WorkSample* out, const WorkSample* above, const WorkSample* centre, const WorkSample* below,
               int32_t centerWeight, int32_t count) {
    const int64_t divisor = static_cast<int64_t>(centerWeight) + 8;
    const int64_t rounding = divisor / 2;
    int32_t x = 0;
    if (centerWeight <= floatGuideWeightLimit) {
        const __m512i weight = _mm512_set1_epi32(centerWeight);
        const __m512i round = _mm512_set1_epi32(static_cast<int32_t>(rounding));
        const __m512 divide = _mm512_set1_ps(static_cast<float>(divisor));
        for (; x + 16 <= count; x += 16) {
            const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(ringSum(above, centre, below, x), round),
                                                 _mm512_mullo_epi32(widened(centre + x), weight));
            const __m512i quotient = _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(sum), divide));
            store256(out + x, _mm512_cvtsepi32_epi16(quotient));
        }
    } else {
        const __m512d weight = _mm512_set1_pd(static_cast<double>(centerWeight));
        const __m512d round = _mm512_set1_pd(static_cast<double>(rounding));
        const __m512d divide = _mm512_set1_pd(static_cast<double>(divisor));
        for (; x + 16 <= count; x += 16) {
            const __m512i ring = ringSum(above, centre, below, x);
            const __m512i middle = widened(centre + x);
            const __m256i low = guideDouble(_mm512_castsi512_si256(ring), _mm512_castsi512_si256(middle),
                                            weight, round, divide);
            const __m256i high = guideDouble(_mm512_extracti64x4_epi64(ring, 1),
                                             _mm512_extracti64x4_epi64(middle, 1), weight, round, divide);
            const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
            store256(out + x, _mm512_cvtsepi32_epi16(both));
        }
    }
    if (x < count) {
        smoothGuideSamples(out + x, above + x, centre + x, below + x, centerWeight, count - x);
    }
}

// The clamping bounds of the look-ups, [-limit - 1, limit] for each table, as vectors.
struct IndexBounds {
    int32_t edgeLimit;
    __m512i edgeLow16;
    __m512i edgeHigh16;
    __m512i motionLow;
    __m512i motionHigh;
};

IndexBounds indexBounds(const DiffusionArguments& a) {
    const int32_t edge = static_cast<int32_t>(clamped(a.edgeIndexLimit, 0, 32767));
    const int32_t motion = static_cast<int32_t>(clamped(a.motionIndexLimit, 0, 32767));
    IndexBounds bounds;
    bounds.edgeLimit = edge;
    bounds.edgeLow16 = _mm512_set1_epi16(static_cast<int16_t>(-edge - 1));
    bounds.edgeHigh16 = _mm512_set1_epi16(static_cast<int16_t>(edge));
    bounds.motionLow = _mm512_set1_epi32(-motion - 1);
    bounds.motionHigh = _mm512_set1_epi32(motion);
    return bounds;
}

// The first count of 32 16-bit lanes (count <= 32), and the 32-bit lanes that hold them.
__mmask32 wordLanes(int32_t count) {
    return count >= 32 ? static_cast<__mmask32>(0xffffffffu) : static_cast<__mmask32>((1u << count) - 1u);
}
__mmask16 pairLanes(int32_t words) {
    const int32_t pairs = (words + 1) / 2;
    return pairs >= 16 ? static_cast<__mmask16>(0xffffu) : static_cast<__mmask16>((1u << pairs) - 1u);
}

__m512i loadWords(__mmask32 lanes, const WorkSample* p) {
    return _mm512_maskz_loadu_epi16(lanes, p);
}

__m512i gathered(const int32_t* table, __m512i index, __mmask16 lanes) {
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, index, table, 4);
}

// The rounded Q15 flow (d e + 16384) >> 15 in 16-bit lanes, from -d and -e: the multiply's product
// (-d)(-e) is d e, and -e fits an int16 for every conduction 0..32768 (the gathered 0x8000 is -32768
// already), -d for every |d| <= 32767.
[[gnu::always_inline]] inline __m512i flow(__m512i negatedDifference, __m512i negatedConduction) {
    return _mm512_mulhrs_epi16(negatedDifference, negatedConduction);
}
[[gnu::always_inline]] inline __m512i negated(__m512i v) {
    return _mm512_sub_epi16(_mm512_setzero_si512(), v);
}

// 32 samples sign-extended into two vectors of 32-bit lanes, in unpack order (per 128-bit lane, samples
// 0-3 in the first vector and 4-7 in the second).
[[gnu::always_inline]] inline void widenedInUnpackOrder(__m512i v, __m512i& low, __m512i& high) {
    low = _mm512_srai_epi32(_mm512_unpacklo_epi16(v, v), 16);
    high = _mm512_srai_epi32(_mm512_unpackhi_epi16(v, v), 16);
}

// 32 16-bit lanes from p: all of them for a whole vector, the lanes of the mask otherwise (the others
// zero, nothing read for them).
template <bool whole>
[[gnu::always_inline]] inline __m512i wordsAt(const WorkSample* p, __mmask32 lanes) {
    if constexpr (whole) {
        return _mm512_loadu_si512(p);
    } else {
        return _mm512_maskz_loadu_epi16(lanes, p);
    }
}

template <bool whole>
[[gnu::always_inline]] inline __m512i gatheredAt(const int32_t* table, __m512i index, __mmask16 lanes) {
    if constexpr (whole) {
        return _mm512_i32gather_epi32(index, table, 4);
    } else {
        return gathered(table, index, lanes);
    }
}

// One row's pointers and constants for the walk, every pointer at the walk's first column.
struct RowWalk {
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
    __m512i spatialStep;   // the step in both 16-bit halves of every 32-bit lane
    __m512i temporalStep;  // the step in the low half of every 32-bit lane
};

// The conductions of 32 samples from their indices in 16-bit lanes, negated: the indices of the even and
// of the odd lanes are gathered apart as 32-bit lanes, and the entries' low halves put back in place.
template <bool even, bool whole>
[[gnu::always_inline]] inline __m512i negatedConductions(const int32_t* table, __m512i index,
                                                         __mmask16 lanes) {
    __m512i evenLanes;
    __m512i oddLanes;
    if constexpr (even) {  // indices from 0 up
        evenLanes = _mm512_and_si512(index, _mm512_set1_epi32(0xffff));
        oddLanes = _mm512_srli_epi32(index, 16);
    } else {
        evenLanes = _mm512_srai_epi32(_mm512_slli_epi32(index, 16), 16);
        oddLanes = _mm512_srai_epi32(index, 16);
    }
    return negated(_mm512_mask_blend_epi16(static_cast<__mmask32>(0xaaaaaaaau),
                                           gatheredAt<whole>(table, evenLanes, lanes),
                                           _mm512_slli_epi32(gatheredAt<whole>(table, oddLanes, lanes), 16)));
}

// With an even table, the negated conductions between guide samples j - 1 and j for the vector from j,
// count columns in the walk. A last, partial vector gets one lane more, the conduction right of its last
// sample; at j == count only lane 0 is used, so it is looked up alone.
[[gnu::always_inline]] inline __m512i evenLeftConductions(const RowWalk& w, int32_t j, int32_t count,
                                                          const IndexBounds& bounds) {
    if (j + 32 <= count) {
        const __m512i index =
            _mm512_min_epu16(_mm512_abs_epi16(_mm512_subs_epi16(_mm512_loadu_si512(w.guide + j - 1),
                                                                _mm512_loadu_si512(w.guide + j))),
                             bounds.edgeHigh16);
        return negatedConductions<true, true>(w.edge, index, 0);
    }
    if (j < count) {
        const int32_t words = count - j + 1;
        const __mmask32 lanes = wordLanes(words);
        const __m512i index =
            _mm512_min_epu16(_mm512_abs_epi16(_mm512_subs_epi16(loadWords(lanes, w.guide + j - 1),
                                                                loadWords(lanes, w.guide + j))),
                             bounds.edgeHigh16);
        return negatedConductions<true, false>(w.edge, index, pairLanes(words));
    }
    if (j > count) {
        return _mm512_setzero_si512();
    }
    const int32_t d = w.guide[j] - w.guide[j - 1];
    return _mm512_set1_epi16(static_cast<int16_t>(-w.edge[minimum(d < 0 ? -d : d, bounds.edgeLimit)]));
}

// The displaced samples of the 32 columns from column i of the walk towards one neighbouring frame, and
// their runs' offsets in unpack order (a 128-bit lane holds eight consecutive samples).
template <int32_t runShift>
[[gnu::always_inline]] inline __m512i displacedSamples(const RunTable& runs, int32_t direction, int32_t i,
                                                       __m512i& offsets) {
    const int32_t r = i >> runShift;
    const WorkSample* const* samples = runs.samples[direction] + r;
    const int32_t* offset = runs.offsets[direction] + r;
    if constexpr (runShift == 4) {
        offsets = _mm512_permutexvar_epi32(
            _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0),
            _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(offset))));
        return _mm512_inserti64x4(_mm512_castsi256_si512(load256(samples[0])), load256(samples[1]), 1);
    } else {
        static_assert(runShift == 3);
        offsets = _mm512_permutexvar_epi32(
            _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0),
            _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(offset))));
        const auto load128 = [](const WorkSample* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        };
        const __m256i low =
            _mm256_inserti128_si256(_mm256_castsi128_si256(load128(samples[0])), load128(samples[1]), 1);
        const __m256i high =
            _mm256_inserti128_si256(_mm256_castsi128_si256(load128(samples[2])), load128(samples[3]), 1);
        return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
    }
}

// Columns [x0, x0 + count) of the walk's row, count a multiple of 8: whole vectors of 32 samples, then
// the rest under a lane mask. Runs of 1 << runShift samples share their temporal sources.
template <bool even, int32_t runShift>
void diffuseRow(const RowWalk& w, const IndexBounds& bounds, const RunTable& runs, int32_t count,
                bool freshAbove) {
    __m512i leftCarry = _mm512_setzero_si512();  // even: the negated conductions left of vector i
    if (even && count > 0) {
        leftCarry = evenLeftConductions(w, 0, count, bounds);
    }
    const auto vectorAt = [&]<bool whole>(int32_t i) __attribute__((always_inline)) {
        const __mmask32 lanes = whole ? static_cast<__mmask32>(0xffffffffu) : wordLanes(count - i);
        const __mmask16 pairs = whole ? static_cast<__mmask16>(0xffffu) : pairLanes(count - i);
        const auto words = [&](const WorkSample* p) { return wordsAt<whole>(p, lanes); };
        const auto evenIndices = [&](const WorkSample* neighbour, __m512i g) {
            return _mm512_min_epu16(_mm512_abs_epi16(_mm512_subs_epi16(words(neighbour), g)),
                                    bounds.edgeHigh16);
        };
        const auto clampedIndices = [&](const WorkSample* neighbour, __m512i g) {
            return _mm512_min_epi16(
                _mm512_max_epi16(_mm512_subs_epi16(words(neighbour), g), bounds.edgeLow16),
                bounds.edgeHigh16);
        };
        const __m512i c = words(w.current + i);
        const __m512i g = words(w.guide + i);
        __m512i below;
        __m512i above;
        __m512i left;
        __m512i right;
        if constexpr (even) {
            below = negatedConductions<true, whole>(w.edge, evenIndices(w.guideBelow + i, g), pairs);
            if constexpr (whole) {
                _mm512_storeu_si512(w.below + i, below);
            } else {
                _mm512_mask_storeu_epi16(w.below + i, lanes, below);
            }
            above = freshAbove
                        ? negatedConductions<true, whole>(w.edge, evenIndices(w.guideAbove + i, g), pairs)
                        : words(w.above + i);
            left = leftCarry;
            leftCarry = evenLeftConductions(w, i + 32, count, bounds);
            // Lanes 1..32 of left and the next vector's left: the conductions right of each sample.
            right = _mm512_alignr_epi8(_mm512_alignr_epi32(leftCarry, left, 4), left, 2);
        } else {
            below = negatedConductions<false, whole>(w.edge, clampedIndices(w.guideBelow + i, g), pairs);
            above = negatedConductions<false, whole>(w.edge, clampedIndices(w.guideAbove + i, g), pairs);
            left = negatedConductions<false, whole>(w.edge, clampedIndices(w.guide + i - 1, g), pairs);
            right = negatedConductions<false, whole>(w.edge, clampedIndices(w.guide + i + 1, g), pairs);
        }
        const __m512i flowBelow = flow(_mm512_sub_epi16(c, words(w.currentBelow + i)), below);
        const __m512i flowAbove = flow(_mm512_sub_epi16(c, words(w.currentAbove + i)), above);
        const __m512i flowLeft = flow(_mm512_sub_epi16(c, words(w.current + i - 1)), left);
        const __m512i flowRight = flow(_mm512_sub_epi16(c, words(w.current + i + 1)), right);
        const __m512i spatialRound = _mm512_set1_epi32(spatialRounding);
        const auto spatial = [&](__m512i vertical, __m512i horizontal) {
            const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(vertical, w.spatialStep),
                                                 _mm512_madd_epi16(horizontal, w.spatialStep));
            return _mm512_srai_epi32(_mm512_add_epi32(sum, spatialRound), spatialStepShift);
        };
        const __m512i spatialLow =
            spatial(_mm512_unpacklo_epi16(flowBelow, flowAbove), _mm512_unpacklo_epi16(flowLeft, flowRight));
        const __m512i spatialHigh =
            spatial(_mm512_unpackhi_epi16(flowBelow, flowAbove), _mm512_unpackhi_epi16(flowLeft, flowRight));

        __m512i centreLow;
        __m512i centreHigh;
        widenedInUnpackOrder(c, centreLow, centreHigh);
        // The fluxes towards one neighbouring frame, in unpack order.
        const auto fluxes = [&](int32_t direction, __m512i& low, __m512i& high) {
            __m512i offsets;
            __m512i otherLow;
            __m512i otherHigh;
            widenedInUnpackOrder(displacedSamples<runShift>(runs, direction, i, offsets), otherLow,
                                 otherHigh);
            const auto index = [&](__m512i other, __m512i centre) {
                const __m512i difference = _mm512_sub_epi32(_mm512_add_epi32(other, offsets), centre);
                return _mm512_min_epi32(_mm512_max_epi32(difference, bounds.motionLow), bounds.motionHigh);
            };
            low = gatheredAt<whole>(w.motion, index(otherLow, centreLow), pairs);
            high = gatheredAt<whole>(w.motion, index(otherHigh, centreHigh), pairs);
        };
        __m512i nextLow;
        __m512i nextHigh;
        __m512i previousLow;
        __m512i previousHigh;
        fluxes(RunTable::next, nextLow, nextHigh);
        fluxes(RunTable::previous, previousLow, previousHigh);
        const auto temporal = [&](__m512i fluxNext, __m512i fluxPrevious) {
            const __m512i product =
                _mm512_madd_epi16(_mm512_add_epi32(fluxNext, fluxPrevious), w.temporalStep);
            return _mm512_srai_epi32(_mm512_add_epi32(product, _mm512_set1_epi32(temporalRounding)),
                                     temporalStepShift);
        };
        const __m512i low =
            _mm512_add_epi32(_mm512_add_epi32(centreLow, spatialLow), temporal(nextLow, previousLow));
        const __m512i high =
            _mm512_add_epi32(_mm512_add_epi32(centreHigh, spatialHigh), temporal(nextHigh, previousHigh));
        if constexpr (whole) {
            _mm512_storeu_si512(w.destination + i, _mm512_packs_epi32(low, high));
        } else {
            _mm512_mask_storeu_epi16(w.destination + i, lanes, _mm512_packs_epi32(low, high));
        }
    };
    int32_t i = 0;
    for (; i + 32 <= count; i += 32) {
        vectorAt.template operator()<true>(i);
    }
    if (i < count) {
        vectorAt.template operator()<false>(i);
    }
}

// The AVX-512 row walker of the strip driver.
struct Walker {
    using Bounds = IndexBounds;
    using Scratch = RunTable;
    static constexpr GuideSpanFunction guideSpan = X86::guideSpan;
    static constexpr RowArithmetic arithmetic = RowArithmetic::sixteenBit;
    static SampleRange sampleRange(const WorkSample*, int32_t) { return {}; }
    static Bounds bounds(const DiffusionArguments& a) { return indexBounds(a); }
    static void walkRow(const DiffusionArguments& a, const StripRow& row, const Bounds& bounds,
                        TemporalSources& sources, Scratch& runs) {
        const RowWalk w{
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
            _mm512_set1_epi32(
                static_cast<int32_t>((static_cast<uint32_t>(a.spatialStep) & 0xffffu) * 0x10001u)),
            _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(a.temporalStep) & 0xffffu))};
        if (a.horizontalShift == 0) {
            resolveRuns<4>(a, sources, row.x0, row.count, runs);
            if (a.edgeTableEven) {
                diffuseRow<true, 4>(w, bounds, runs, row.count, row.freshAbove);
            } else {
                diffuseRow<false, 4>(w, bounds, runs, row.count, row.freshAbove);
            }
        } else {
            resolveRuns<3>(a, sources, row.x0, row.count, runs);
            if (a.edgeTableEven) {
                diffuseRow<true, 3>(w, bounds, runs, row.count, row.freshAbove);
            } else {
                diffuseRow<false, 3>(w, bounds, runs, row.count, row.freshAbove);
            }
        }
    }
};

// Whether the samples of current rows [rowBegin - 1, rowEnd], border columns included, spread over at
// most 32767.
bool bandFitsSixteenBits(const WorkPlane& current, int32_t rowBegin, int32_t rowEnd) {
    __m512i lo = _mm512_set1_epi16(INT16_MAX);
    __m512i hi = _mm512_set1_epi16(INT16_MIN);
    const int32_t count = current.width + 2;
    for (int32_t y = rowBegin - 1; y <= rowEnd; ++y) {
        const WorkSample* samples = rowOf(current.data, current.pitch, y) - 1;
        for (int32_t i = 0; i < count; i += 32) {
            const __mmask32 lanes = wordLanes(count - i);
            lo = _mm512_mask_min_epi16(lo, lanes, lo, loadWords(lanes, samples + i));
            hi = _mm512_mask_max_epi16(hi, lanes, hi, loadWords(lanes, samples + i));
        }
    }
    alignas(64) int16_t lows[32];
    alignas(64) int16_t highs[32];
    _mm512_store_si512(lows, lo);
    _mm512_store_si512(highs, hi);
    int32_t low = INT16_MAX;
    int32_t high = INT16_MIN;
    for (int32_t k = 0; k < 32; ++k) {
        low = minimum(low, lows[k]);
        high = maximum(high, highs[k]);
    }
    return high - low <= 32767;
}

}  // namespace

void smoothAndDiffuseRowsAvx512(const DiffusionArguments& arguments, int32_t centerWeight, int32_t rowBegin,
                                int32_t rowEnd) {
    const int32_t begin = maximum(rowBegin, 0);
    const int32_t end = minimum(rowEnd, arguments.destination.height);
    if (!arguments.sixteenBitTables || begin >= end || arguments.destination.width <= 0 ||
        !bandFitsSixteenBits(arguments.current, begin, end)) {
        smoothAndDiffuseRowsAvx2(arguments, centerWeight, rowBegin, rowEnd);
        return;
    }
    smoothAndDiffuseStrips<Walker>(arguments, centerWeight, begin, end);
}

}  // namespace Filtering::Quillix::Filters::Spatial::X86
