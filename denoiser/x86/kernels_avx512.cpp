// AVX-512 kernels (F, BW, VL, DQ). Built with those flags alone: only intrinsics, this file's own
// internal helpers and the internal-linkage glue of strip_walk.h are used, so that no inline or template
// function with external linkage is emitted here with AVX-512 instructions.
//
// Vocabulary of the diffusion (see strip_walk.h for the driver):
// - strip: up to stripWidth columns of a plane, walked row by row with three guide rows in buffers;
// - chunk: up to chunkWidth columns of a row, walked in three passes: the table indices of every sample
//   into buffers (32 samples at a time in 16-bit lanes), the scalar table look-ups in place, then the
//   arithmetic in vectors; a chunk's last vector runs under a lane mask. Scalar look-ups: on this
//   rung's processors that we measured, a gathered element costs more than a scalar load;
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

// The first count of 32 16-bit lanes (count <= 32).
__mmask32 wordLanes(int32_t count) {
    return count >= 32 ? static_cast<__mmask32>(0xffffffffu) : static_cast<__mmask32>((1u << count) - 1u);
}

__m512i loadWords(__mmask32 lanes, const WorkSample* p) {
    return _mm512_maskz_loadu_epi16(lanes, p);
}

// 32 16-bit lanes from p: all of them for a whole vector, the lanes of the mask otherwise (the others
// zero, nothing read for them).
template <bool whole>
[[gnu::always_inline]] inline __m512i wordsAt(const WorkSample* p, __mmask32 lanes) {
    if constexpr (whole) {
        return _mm512_loadu_si512(p);
    } else {
        return loadWords(lanes, p);
    }
}

// 32 samples sign-extended into two vectors of 32-bit lanes, in unpack order (per 128-bit lane, samples
// 0-3 in the first vector and 4-7 in the second).
[[gnu::always_inline]] inline void widenedInUnpackOrder(__m512i v, __m512i& low, __m512i& high) {
    low = _mm512_srai_epi32(_mm512_unpacklo_epi16(v, v), 16);
    high = _mm512_srai_epi32(_mm512_unpackhi_epi16(v, v), 16);
}

// A row is walked in chunks of this many columns (a multiple of 32): the table indices of a chunk, its
// look-ups and its arithmetic are three passes over buffers that stay in the first-level cache.
constexpr int32_t chunkWidth = 512;

// The buffers of a chunk, one 16-bit entry per column; left holds one entry more (the conduction right
// of the chunk's last column, with an even table) and the three after it, so that its look-ups run four
// at a time. Zeroed once, so that the lanes a chunk's last vector computes past the chunk's end never
// read uninitialized entries.
struct ChunkBuffers {
    alignas(64) int16_t left[chunkWidth + 32] = {};
    alignas(64) int16_t right[chunkWidth] = {};
    alignas(64) int16_t next[chunkWidth] = {};
    alignas(64) int16_t previous[chunkWidth] = {};
};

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
    LookUpTables tables;
    __m512i spatialStep;   // the step in both 16-bit halves of every 32-bit lane
    __m512i temporalStep;  // the step in the low half of every 32-bit lane
};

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

// Columns [begin, begin + count) of the walk's row, count at most chunkWidth, in three passes:
// 1. the table indices of every column, in vectors: for the conductions below (into the strip's buffer),
//    above (the same, where the row does not take the ones below the last row), left (and right, with a
//    table that is not even) into the chunk's buffers; for the fluxes of both neighbouring frames;
// 2. the scalar look-ups, in place; conductions are stored negated, -e (for e = 32768 too, -32768);
// 3. the arithmetic, in vectors. A flow (d e + 16384) >> 15 is the rounding multiply of -d and -e, exact
//    for |d| <= 32767; the stencil times the step and the flux sum times its step are multiply-adds
//    into 32-bit lanes in unpack order, which the final saturating pack puts back in order.
// Whole vectors of 32 columns go unmasked; the chunk's last, partial vector reads under a lane mask,
// its lanes past the end compute on zeros and are never stored to the row.
template <bool even, int32_t runShift>
void rowChunk(const RowWalk& w, const IndexBounds& bounds, const RunTable& runs, ChunkBuffers& buffers,
              int32_t begin, int32_t count, bool freshAbove) {
    const int32_t vectors = (count + 31) & ~31;
    const auto indicesAt = [&]<bool whole>(int32_t k) __attribute__((always_inline)) {
        const int32_t i = begin + k;
        const __mmask32 lanes = whole ? static_cast<__mmask32>(0xffffffffu) : wordLanes(count - k);
        const auto words = [&](const WorkSample* p) { return wordsAt<whole>(p, lanes); };
        const auto store = [](int16_t* p, __m512i v) { _mm512_storeu_si512(p, v); };
        const __m512i g = words(w.guide + i);
        if constexpr (even) {
            const auto evenIndices = [&](__m512i neighbour, __m512i centre) {
                return _mm512_min_epu16(_mm512_abs_epi16(_mm512_subs_epi16(neighbour, centre)),
                                        bounds.edgeHigh16);
            };
            store(w.below + i, evenIndices(words(w.guideBelow + i), g));
            if (freshAbove) {
                store(w.above + i, evenIndices(words(w.guideAbove + i), g));
            }
            store(buffers.left + k, evenIndices(words(w.guide + i - 1), g));
        } else {
            const auto clampedIndices = [&](__m512i neighbour) {
                return _mm512_min_epi16(_mm512_max_epi16(_mm512_subs_epi16(neighbour, g), bounds.edgeLow16),
                                        bounds.edgeHigh16);
            };
            store(w.below + i, clampedIndices(words(w.guideBelow + i)));
            store(w.above + i, clampedIndices(words(w.guideAbove + i)));
            store(buffers.left + k, clampedIndices(words(w.guide + i - 1)));
            store(buffers.right + k, clampedIndices(words(w.guide + i + 1)));
        }
        __m512i centreLow;
        __m512i centreHigh;
        widenedInUnpackOrder(words(w.current + i), centreLow, centreHigh);
        const auto temporalIndices = [&](int32_t direction, int16_t* out) {
            __m512i offsets;
            __m512i otherLow;
            __m512i otherHigh;
            widenedInUnpackOrder(displacedSamples<runShift>(runs, direction, i, offsets), otherLow,
                                 otherHigh);
            const auto index = [&](__m512i other, __m512i centre) {
                const __m512i difference = _mm512_sub_epi32(_mm512_add_epi32(other, offsets), centre);
                return _mm512_min_epi32(_mm512_max_epi32(difference, bounds.motionLow), bounds.motionHigh);
            };
            store(out + k, _mm512_packs_epi32(index(otherLow, centreLow), index(otherHigh, centreHigh)));
        };
        temporalIndices(RunTable::next, buffers.next);
        temporalIndices(RunTable::previous, buffers.previous);
    };
    int32_t k = 0;
    for (; k + 32 <= count; k += 32) {
        indicesAt.template operator()<true>(k);
    }
    if (k < count) {
        indicesAt.template operator()<false>(k);
    }
    int32_t leftCount = vectors;
    if constexpr (even) {
        // The conduction right of the chunk's last column; a vector would read past the row's border.
        const int32_t d = w.guide[begin + count] - w.guide[begin + count - 1];
        buffers.left[count] = static_cast<int16_t>(minimum(d < 0 ? -d : d, bounds.edgeLimit));
        for (int32_t j = count + 1; j < count + 4; ++j) {
            buffers.left[j] = 0;
        }
        leftCount = (count + 4) & ~3;
    }

    lookUpIn<!even, true>(w.tables, w.below + begin, vectors);
    if (!even || freshAbove) {
        lookUpIn<!even, true>(w.tables, w.above + begin, vectors);
    }
    lookUpIn<!even, true>(w.tables, buffers.left, even ? maximum(leftCount, vectors) : vectors);
    if (!even) {
        lookUpIn<true, true>(w.tables, buffers.right, vectors);
    }
    lookUpIn<true, false>(w.tables, buffers.next, vectors);
    lookUpIn<true, false>(w.tables, buffers.previous, vectors);

    const __m512i spatialRound = _mm512_set1_epi32(spatialRounding);
    const __m512i temporalRound = _mm512_set1_epi32(temporalRounding);
    const auto arithmeticAt = [&]<bool whole>(int32_t k) __attribute__((always_inline)) {
        const int32_t i = begin + k;
        const __mmask32 lanes = whole ? static_cast<__mmask32>(0xffffffffu) : wordLanes(count - k);
        const auto words = [&](const WorkSample* p) { return wordsAt<whole>(p, lanes); };
        const auto entries = [](const int16_t* p) { return _mm512_loadu_si512(p); };
        const __m512i c = words(w.current + i);
        const __m512i right = even ? entries(buffers.left + k + 1) : entries(buffers.right + k);
        const __m512i flowBelow =
            _mm512_mulhrs_epi16(_mm512_sub_epi16(c, words(w.currentBelow + i)), entries(w.below + i));
        const __m512i flowAbove =
            _mm512_mulhrs_epi16(_mm512_sub_epi16(c, words(w.currentAbove + i)), entries(w.above + i));
        const __m512i flowLeft =
            _mm512_mulhrs_epi16(_mm512_sub_epi16(c, words(w.current + i - 1)), entries(buffers.left + k));
        const __m512i flowRight = _mm512_mulhrs_epi16(_mm512_sub_epi16(c, words(w.current + i + 1)), right);
        const auto spatial = [&](__m512i vertical, __m512i horizontal) {
            const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(vertical, w.spatialStep),
                                                 _mm512_madd_epi16(horizontal, w.spatialStep));
            return _mm512_srai_epi32(_mm512_add_epi32(sum, spatialRound), spatialStepShift);
        };
        // Two fluxes in [-16384, 16383]: their sum fits an int16.
        const __m512i fluxes = _mm512_add_epi16(entries(buffers.next + k), entries(buffers.previous + k));
        const auto temporal = [&](__m512i fluxAndZero) {
            const __m512i product = _mm512_madd_epi16(fluxAndZero, w.temporalStep);
            return _mm512_srai_epi32(_mm512_add_epi32(product, temporalRound), temporalStepShift);
        };
        __m512i centreLow;
        __m512i centreHigh;
        widenedInUnpackOrder(c, centreLow, centreHigh);
        const __m512i zero = _mm512_setzero_si512();
        const __m512i low =
            _mm512_add_epi32(_mm512_add_epi32(centreLow, spatial(_mm512_unpacklo_epi16(flowBelow, flowAbove),
                                                                 _mm512_unpacklo_epi16(flowLeft, flowRight))),
                             temporal(_mm512_unpacklo_epi16(fluxes, zero)));
        const __m512i high = _mm512_add_epi32(
            _mm512_add_epi32(centreHigh, spatial(_mm512_unpackhi_epi16(flowBelow, flowAbove),
                                                 _mm512_unpackhi_epi16(flowLeft, flowRight))),
            temporal(_mm512_unpackhi_epi16(fluxes, zero)));
        if constexpr (whole) {
            _mm512_storeu_si512(w.destination + i, _mm512_packs_epi32(low, high));
        } else {
            _mm512_mask_storeu_epi16(w.destination + i, lanes, _mm512_packs_epi32(low, high));
        }
    };
    for (k = 0; k + 32 <= count; k += 32) {
        arithmeticAt.template operator()<true>(k);
    }
    if (k < count) {
        arithmeticAt.template operator()<false>(k);
    }
}

// Columns [0, count) of the walk's row, count a multiple of 8, chunk by chunk.
template <bool even, int32_t runShift>
void diffuseRow(const RowWalk& w, const IndexBounds& bounds, const RunTable& runs, ChunkBuffers& buffers,
                int32_t count, bool freshAbove) {
    for (int32_t begin = 0; begin < count; begin += chunkWidth) {
        rowChunk<even, runShift>(w, bounds, runs, buffers, begin, minimum(chunkWidth, count - begin),
                                 freshAbove);
    }
}

// The AVX-512 row walker of the strip driver.
struct Walker {
    using Bounds = IndexBounds;
    struct Scratch {
        RunTable runs;
        ChunkBuffers chunk;
        CompactTables tables;
    };
    static constexpr GuideSpanFunction guideSpan = X86::guideSpan;
    static constexpr RowArithmetic arithmetic = RowArithmetic::sixteenBit;
    static SampleRange sampleRange(const WorkSample*, int32_t) { return {}; }
    static Bounds bounds(const DiffusionArguments& a) { return indexBounds(a); }
    static void walkRow(const DiffusionArguments& a, const StripRow& row, const Bounds& bounds,
                        TemporalSources& sources, Scratch& scratch) {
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
            lookUpTables(a, scratch.tables),
            _mm512_set1_epi32(
                static_cast<int32_t>((static_cast<uint32_t>(a.spatialStep) & 0xffffu) * 0x10001u)),
            _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(a.temporalStep) & 0xffffu))};
        if (a.horizontalShift == 0) {
            resolveRuns<4>(a, sources, row.x0, row.count, scratch.runs);
            if (a.edgeTableEven) {
                diffuseRow<true, 4>(w, bounds, scratch.runs, scratch.chunk, row.count, row.freshAbove);
            } else {
                diffuseRow<false, 4>(w, bounds, scratch.runs, scratch.chunk, row.count, row.freshAbove);
            }
        } else {
            resolveRuns<3>(a, sources, row.x0, row.count, scratch.runs);
            if (a.edgeTableEven) {
                diffuseRow<true, 3>(w, bounds, scratch.runs, scratch.chunk, row.count, row.freshAbove);
            } else {
                diffuseRow<false, 3>(w, bounds, scratch.runs, scratch.chunk, row.count, row.freshAbove);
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
