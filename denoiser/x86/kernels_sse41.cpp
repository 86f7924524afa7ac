// SSE4.1 kernels. Built with -msse4.1 alone: only intrinsics, this file's own internal helpers and the
// internal-linkage glue of strip_walk.h are used, so that no inline or template function with external
// linkage is emitted here with SSE4.1 instructions.
//
// Vocabulary of the diffusion (see strip_walk.h for the driver):
// - strip: up to stripWidth columns of a plane, walked row by row with three guide rows in buffers;
// - chunk: chunkWidth columns of a row, walked in three passes: the table indices of every sample into
//   buffers, the scalar table look-ups in place, then the arithmetic in vectors of four 32-bit lanes;
// - run: the eight or sixteen samples of a row that share one block record, so one displaced row and
//   one brightness offset per neighbouring frame;
// - even table: a spatial table with entry[-d] == entry[d]; a neighbour pair then shares one look-up
//   (the conduction right of a sample is the one left of the next, the one below a row the one above
//   the next row), so four look-ups remain per sample instead of six.

#include <smmintrin.h>

#include <cstddef>

#include "denoiser/high_depth.h"
#include "denoiser/x86/strip_walk.h"
#include "denoiser/x86/x86_kernels.h"

namespace Filtering::Quillix::Filters::Spatial::X86 {
namespace {

__m128i load128(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
__m128i load64(const void* p) {
    return _mm_loadl_epi64(static_cast<const __m128i*>(p));
}
void store128(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Four samples widened to 32 bits.
__m128i widened(const WorkSample* p) {
    return _mm_cvtepi16_epi32(load64(p));
}

int32_t horizontalSum64(__m128i v) {
    return _mm_cvtsi128_si32(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v)));
}

// Sum of absolute differences against zero: the plain sum of the block's samples.
int32_t blockSum(const uint8_t* p, int32_t pitch) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    for (int32_t y = 0; y < 16; ++y) {
        sum = _mm_add_epi64(sum, _mm_sad_epu8(load128(rowOf(p, pitch, y)), zero));
    }
    return horizontalSum64(sum);
}

}  // namespace

int32_t blockSadSse41(const uint8_t* first, int32_t firstPitch, const uint8_t* second, int32_t secondPitch) {
    __m128i sum = _mm_setzero_si128();
    for (int32_t y = 0; y < 16; ++y) {
        sum = _mm_add_epi64(
            sum, _mm_sad_epu8(load128(rowOf(first, firstPitch, y)), load128(rowOf(second, secondPitch, y))));
    }
    return horizontalSum64(sum);
}

// Each block sum is at most 256 x 255, so the difference of the sums is exact.
int32_t blockDifferenceSse41(const uint8_t* first, int32_t firstPitch, const uint8_t* second,
                             int32_t secondPitch) {
    return blockSum(first, firstPitch) - blockSum(second, secondPitch);
}

void importPlaneSse41(const uint8_t* source, int32_t sourcePitch, WorkSample* destination,
                      int32_t destinationPitch, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* from = rowOf(source, sourcePitch, y);
        WorkSample* to = rowOf(destination, destinationPitch, y);
        int32_t x = 0;
        for (; x + 8 <= width; x += 8) {
            store128(to + x, _mm_slli_epi16(_mm_cvtepu8_epi16(load64(from + x)), workingShift));
        }
        for (; x < width; ++x) {
            to[x] = static_cast<WorkSample>(from[x] << workingShift);
        }
    }
}

// (x + 64) >> 7 clamped to 0..255. The saturating add only changes sums above 32767, which export as 255
// either way.
void exportPlaneSse41(const WorkSample* source, int32_t sourcePitch, uint8_t* destination,
                      int32_t destinationPitch, int32_t width, int32_t height) {
    const __m128i rounding = _mm_set1_epi16(workingOne / 2);
    for (int32_t y = 0; y < height; ++y) {
        const WorkSample* from = rowOf(source, sourcePitch, y);
        uint8_t* to = rowOf(destination, destinationPitch, y);
        int32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i low = _mm_srai_epi16(_mm_adds_epi16(load128(from + x), rounding), workingShift);
            const __m128i high =
                _mm_srai_epi16(_mm_adds_epi16(load128(from + x + 8), rounding), workingShift);
            store128(to + x, _mm_packus_epi16(low, high));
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

// The eight-sample ring of the 3x3 neighbourhood of samples x..x+3, in 32 bits.
__m128i ringSum(const WorkSample* above, const WorkSample* centre, const WorkSample* below, int32_t x) {
    __m128i sum = _mm_add_epi32(widened(above + x - 1), widened(above + x));
    sum = _mm_add_epi32(sum, _mm_add_epi32(widened(above + x + 1), widened(centre + x - 1)));
    sum = _mm_add_epi32(sum, _mm_add_epi32(widened(centre + x + 1), widened(below + x - 1)));
    return _mm_add_epi32(sum, _mm_add_epi32(widened(below + x), widened(below + x + 1)));
}

// Two quotients from the low two lanes of ring and centre, in the low two lanes of the result.
__m128i guideDouble(__m128i ring, __m128i centre, __m128d weight, __m128d rounding, __m128d divisor) {
    const __m128d sum =
        _mm_add_pd(_mm_add_pd(_mm_cvtepi32_pd(ring), rounding), _mm_mul_pd(_mm_cvtepi32_pd(centre), weight));
    return _mm_cvttpd_epi32(_mm_div_pd(sum, divisor));
}

// The guide of samples [0, count) of one row, as smoothGuideSamples computes it.
void guideSpan(WorkSample* out, const WorkSample* above, const WorkSample* centre, const WorkSample* below,
               int32_t centerWeight, int32_t count) {
    const int64_t divisor = static_cast<int64_t>(centerWeight) + 8;
    const int64_t rounding = divisor / 2;
    int32_t x = 0;
    if (centerWeight <= floatGuideWeightLimit) {
        const __m128i weight = _mm_set1_epi32(centerWeight);
        const __m128i round = _mm_set1_epi32(static_cast<int32_t>(rounding));
        const __m128 divide = _mm_set1_ps(static_cast<float>(divisor));
        for (; x + 8 <= count; x += 8) {
            __m128i quotient[2];
            for (int32_t half = 0; half < 2; ++half) {
                const int32_t at = x + 4 * half;
                const __m128i sum = _mm_add_epi32(_mm_add_epi32(ringSum(above, centre, below, at), round),
                                                  _mm_mullo_epi32(widened(centre + at), weight));
                quotient[half] = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sum), divide));
            }
            store128(out + x, _mm_packs_epi32(quotient[0], quotient[1]));
        }
    } else {
        const __m128d weight = _mm_set1_pd(static_cast<double>(centerWeight));
        const __m128d round = _mm_set1_pd(static_cast<double>(rounding));
        const __m128d divide = _mm_set1_pd(static_cast<double>(divisor));
        for (; x + 4 <= count; x += 4) {
            const __m128i ring = ringSum(above, centre, below, x);
            const __m128i middle = widened(centre + x);
            const __m128i low = guideDouble(ring, middle, weight, round, divide);
            const __m128i high = guideDouble(_mm_unpackhi_epi64(ring, ring),
                                             _mm_unpackhi_epi64(middle, middle), weight, round, divide);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x),
                             _mm_packs_epi32(_mm_unpacklo_epi64(low, high), low));
        }
    }
    if (x < count) {
        smoothGuideSamples(out + x, above + x, centre + x, below + x, centerWeight, count - x);
    }
}

}  // namespace

namespace {

// The walker goes through a row in chunks of chunkWidth columns, a multiple of the eight samples that
// share one block record, so that a chunk's indices and looked-up values stay in the first-level cache.
constexpr int32_t chunkWidth = 256;

void store4(int32_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
__m128i load4(const int32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Eight 16-bit lanes widened into two vectors of four, stored at p.
void storeSigned8(int32_t* p, __m128i v) {
    store4(p, _mm_cvtepi16_epi32(v));
    store4(p + 4, _mm_cvtepi16_epi32(_mm_srli_si128(v, 8)));
}
void storeUnsigned8(int32_t* p, __m128i v) {
    store4(p, _mm_cvtepu16_epi32(v));
    store4(p + 4, _mm_cvtepu16_epi32(_mm_srli_si128(v, 8)));
}

// The clamping bounds of the look-ups, [-limit - 1, limit] for each table, as vectors.
struct IndexBounds {
    int32_t edgeLimit;
    __m128i edgeLow16;
    __m128i edgeHigh16;
    __m128i motionLow;
    __m128i motionHigh;
};

IndexBounds indexBounds(const DiffusionArguments& a) {
    const int32_t edge = static_cast<int32_t>(clamped(a.edgeIndexLimit, 0, 32767));
    const int32_t motion = static_cast<int32_t>(clamped(a.motionIndexLimit, 0, 32767));
    IndexBounds bounds;
    bounds.edgeLimit = edge;
    bounds.edgeLow16 = _mm_set1_epi16(static_cast<int16_t>(-edge - 1));
    bounds.edgeHigh16 = _mm_set1_epi16(static_cast<int16_t>(edge));
    bounds.motionLow = _mm_set1_epi32(-motion - 1);
    bounds.motionHigh = _mm_set1_epi32(motion);
    return bounds;
}

__m128i temporalIndex4(__m128i samples, __m128i offset, __m128i centre, const IndexBounds& bounds) {
    const __m128i difference = _mm_sub_epi32(_mm_add_epi32(samples, offset), centre);
    return _mm_min_epi32(_mm_max_epi32(difference, bounds.motionLow), bounds.motionHigh);
}

// clamp(other(x + shift) + offset - c) for the eight samples from x, stored at p.
void storeTemporalIndex(int32_t* p, const TemporalSource& source, int32_t x, const WorkSample* current,
                        const IndexBounds& bounds) {
    const int64_t start = static_cast<int64_t>(x) + source.columnShift;
    __m128i samples;
    if (start >= 0 && start + 7 <= source.lastColumn) {
        samples = load128(source.row + start);
    } else {
        alignas(16) WorkSample gathered[8];
        for (int32_t i = 0; i < 8; ++i) {
            gathered[i] = source.row[clamped(start + i, 0, source.lastColumn)];
        }
        samples = _mm_load_si128(reinterpret_cast<const __m128i*>(gathered));
    }
    const __m128i offset = _mm_set1_epi32(source.offset);
    store4(p, temporalIndex4(_mm_cvtepi16_epi32(samples), offset, widened(current + x), bounds));
    store4(p + 4, temporalIndex4(_mm_cvtepi16_epi32(_mm_srli_si128(samples, 8)), offset,
                                 widened(current + x + 4), bounds));
}

// The index of a guide difference whose sign does not matter (an even table): min(|clamp(d)|, limit).
// Entry -limit - 1 equals entry limit + 1 by symmetry, and that equals entry limit (or, at limit 32767,
// entry -32768 equals entry 32767).
__m128i evenIndex16(const WorkSample* neighbour, const WorkSample* centre, const IndexBounds& bounds) {
    return _mm_min_epu16(_mm_abs_epi16(_mm_subs_epi16(load128(neighbour), load128(centre))),
                         bounds.edgeHigh16);
}

// clamp(neighbour - centre, -limit - 1, limit): a saturating 16-bit subtraction, then the bounds.
__m128i clampedIndex16(const WorkSample* neighbour, const WorkSample* centre, const IndexBounds& bounds) {
    return _mm_min_epi16(_mm_max_epi16(_mm_subs_epi16(load128(neighbour), load128(centre)), bounds.edgeLow16),
                         bounds.edgeHigh16);
}

// values[i] = table[indices[i]], in place, for count (a multiple of 4) entries.
void lookUp(const int32_t* table, int32_t* entries, int32_t count) {
    for (int32_t i = 0; i < count; i += 4) {
        const int32_t a = table[entries[i]];
        const int32_t b = table[entries[i + 1]];
        const int32_t c = table[entries[i + 2]];
        const int32_t d = table[entries[i + 3]];
        entries[i] = a;
        entries[i + 1] = b;
        entries[i + 2] = c;
        entries[i + 3] = d;
    }
}

// The rounded Q15 flow from one neighbour: (wrapping (n - c) x e + 16384) >> 15.
__m128i flow(__m128i neighbour, __m128i centre, __m128i conduction) {
    const __m128i product = _mm_mullo_epi32(_mm_sub_epi32(neighbour, centre), conduction);
    return _mm_srai_epi32(_mm_add_epi32(product, _mm_set1_epi32(conductionRounding)), conductionShift);
}

// The chunk's indices, then its looked-up values, per column.
struct ChunkBuffers {
    alignas(16) int32_t left[chunkWidth + 8];  // with an even table the boundary left of column k, the
                                               // last one right of the chunk
    alignas(16) int32_t right[chunkWidth];
    alignas(16) int32_t next[chunkWidth];
    alignas(16) int32_t previous[chunkWidth];
};

// Columns [x0, x0 + count) of row y, count a multiple of 8 and at most chunkWidth; strip is the column
// of x0 in the strip's vertical buffers. guideAbove, guide and guideBelow point at the guide of column x0 in
// rows y - 1, y, y + 1 (readable from column x0 - 1 to x0 + count).
void diffuseChunk(const DiffusionArguments& a, const IndexBounds& bounds, int32_t y, int32_t x0,
                  int32_t count, int32_t strip, const WorkSample* guideAbove, const WorkSample* guide,
                  const WorkSample* guideBelow, bool freshAbove, int32_t* aboveValues, int32_t* belowValues,
                  ChunkBuffers& buffers, TemporalSources& sources) {
    const bool even = a.edgeTableEven;
    const WorkSample* currentAbove = rowOf(a.current.data, a.current.pitch, y - 1);
    const WorkSample* current = rowOf(a.current.data, a.current.pitch, y);
    const WorkSample* currentBelow = rowOf(a.current.data, a.current.pitch, y + 1);
    WorkSample* destination = rowOf(a.destination.data, a.destination.pitch, y);
    int32_t* above = aboveValues + strip;
    int32_t* below = belowValues + strip;

    // Indices, in vectors.
    for (int32_t i = 0; i < count; i += 8) {
        const int32_t x = x0 + i;
        if (even) {
            storeUnsigned8(below + i, evenIndex16(guideBelow + i, guide + i, bounds));
            if (freshAbove) {
                storeUnsigned8(above + i, evenIndex16(guideAbove + i, guide + i, bounds));
            }
            storeUnsigned8(buffers.left + i, evenIndex16(guide + i - 1, guide + i, bounds));
        } else {
            storeSigned8(below + i, clampedIndex16(guideBelow + i, guide + i, bounds));
            storeSigned8(above + i, clampedIndex16(guideAbove + i, guide + i, bounds));
            storeSigned8(buffers.left + i, clampedIndex16(guide + i - 1, guide + i, bounds));
            storeSigned8(buffers.right + i, clampedIndex16(guide + i + 1, guide + i, bounds));
        }
        sources.moveTo(x);
        prefetchAhead(sources.next, x);
        prefetchAhead(sources.previous, x);
        storeTemporalIndex(buffers.next + i, sources.next, x, current, bounds);
        storeTemporalIndex(buffers.previous + i, sources.previous, x, current, bounds);
    }
    if (even) {
        // The boundary right of the chunk's last column; a vector would read past the row's border.
        const int32_t d = guide[count] - guide[count - 1];
        buffers.left[count] = minimum(d < 0 ? -d : d, bounds.edgeLimit);
        for (int32_t k = 1; k < 8; ++k) {
            buffers.left[count + k] = 0;
        }
    }

    // Look-ups.
    lookUp(a.edgeTable, below, count);
    if (freshAbove) {
        lookUp(a.edgeTable, above, count);
    }
    lookUp(a.edgeTable, buffers.left, even ? count + 8 : count);
    if (!even) {
        lookUp(a.edgeTable, buffers.right, count);
    }
    lookUp(a.motionTable, buffers.next, count);
    lookUp(a.motionTable, buffers.previous, count);

    // Arithmetic, in vectors.
    const __m128i spatialStep = _mm_set1_epi32(a.spatialStep);
    const __m128i temporalStep = _mm_set1_epi32(a.temporalStep);
    const int32_t* rightValues = even ? buffers.left + 1 : buffers.right;
    for (int32_t i = 0; i < count; i += 8) {
        __m128i result[2];
        for (int32_t half = 0; half < 2; ++half) {
            const int32_t k = i + 4 * half;
            const int32_t x = x0 + k;
            const __m128i c = widened(current + x);
            const __m128i stencil =
                _mm_add_epi32(_mm_add_epi32(flow(widened(currentBelow + x), c, load4(below + k)),
                                            flow(widened(currentAbove + x), c, load4(above + k))),
                              _mm_add_epi32(flow(widened(current + x - 1), c, load4(buffers.left + k)),
                                            flow(widened(current + x + 1), c, load4(rightValues + k))));
            const __m128i spatial = _mm_srai_epi32(
                _mm_add_epi32(_mm_mullo_epi32(stencil, spatialStep), _mm_set1_epi32(spatialRounding)),
                spatialStepShift);
            const __m128i flux = _mm_add_epi32(load4(buffers.next + k), load4(buffers.previous + k));
            const __m128i temporal = _mm_srai_epi32(
                _mm_add_epi32(_mm_mullo_epi32(flux, temporalStep), _mm_set1_epi32(temporalRounding)),
                temporalStepShift);
            result[half] = _mm_add_epi32(_mm_add_epi32(c, spatial), temporal);
        }
        store128(destination + x0 + i, _mm_packs_epi32(result[0], result[1]));
    }
}

// The 16-bit walk, for rows whose samples differ by at most 32767 with tables and steps that
// tablesFitSixteenBits accepts: the same three passes over chunks in 16-bit buffers, eight samples in
// each vector. The conductions are looked up negated: a flow (d e + 16384) >> 15 is then the rounding
// multiply of -d and -e, exact for |d| <= 32767 and every conduction 0..32768 (-32768 stands for -e at
// 32768). The stencil times the step and the flux sum times its step are multiply-adds into 32-bit
// lanes. The temporal sources come from the row's run table.
constexpr int32_t narrowChunkWidth = 512;

// A chunk's 16-bit buffers; left holds one entry more (the conduction right of the chunk's last column,
// with an even table) and the three after it, so that its look-ups run four at a time.
struct NarrowChunkBuffers {
    alignas(16) int16_t left[narrowChunkWidth + 8];
    alignas(16) int16_t right[narrowChunkWidth];
    alignas(16) int16_t next[narrowChunkWidth];
    alignas(16) int16_t previous[narrowChunkWidth];
};

// One row's pointers and constants for the 16-bit walk, every pointer at the walk's first column.
struct NarrowRowWalk {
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
    __m128i spatialStep;   // the step in both 16-bit halves of every 32-bit lane
    __m128i temporalStep;  // the step in the low half of every 32-bit lane
};

__m128i entries8(const int16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void storeEntries8(int16_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Columns [begin, begin + count) of the walk's row, count a multiple of 8 and at most narrowChunkWidth.
template <bool even, int32_t runShift>
void narrowChunk(const NarrowRowWalk& w, const IndexBounds& bounds, const RunTable& runs,
                 NarrowChunkBuffers& buffers, int32_t begin, int32_t count, bool freshAbove) {
    // Indices.
    for (int32_t k = 0; k < count; k += 8) {
        const int32_t i = begin + k;
        if constexpr (even) {
            storeEntries8(w.below + i, evenIndex16(w.guideBelow + i, w.guide + i, bounds));
            if (freshAbove) {
                storeEntries8(w.above + i, evenIndex16(w.guideAbove + i, w.guide + i, bounds));
            }
            storeEntries8(buffers.left + k, evenIndex16(w.guide + i - 1, w.guide + i, bounds));
        } else {
            storeEntries8(w.below + i, clampedIndex16(w.guideBelow + i, w.guide + i, bounds));
            storeEntries8(w.above + i, clampedIndex16(w.guideAbove + i, w.guide + i, bounds));
            storeEntries8(buffers.left + k, clampedIndex16(w.guide + i - 1, w.guide + i, bounds));
            storeEntries8(buffers.right + k, clampedIndex16(w.guide + i + 1, w.guide + i, bounds));
        }
        const __m128i centreLow = widened(w.current + i);
        const __m128i centreHigh = widened(w.current + i + 4);
        const auto temporalIndices = [&](int32_t direction, int16_t* out) {
            // A vector lies in one run: runs are 8 or 16 samples and vectors start at multiples of 8.
            const WorkSample* samples = runs.samples[direction][i >> runShift] + (i & ((1 << runShift) - 1));
            const __m128i offset = _mm_set1_epi32(runs.offsets[direction][i >> runShift]);
            const __m128i others = load128(samples);
            storeEntries8(out + k, _mm_packs_epi32(
                                       temporalIndex4(_mm_cvtepi16_epi32(others), offset, centreLow, bounds),
                                       temporalIndex4(_mm_cvtepi16_epi32(_mm_srli_si128(others, 8)), offset,
                                                      centreHigh, bounds)));
        };
        temporalIndices(RunTable::next, buffers.next);
        temporalIndices(RunTable::previous, buffers.previous);
    }
    if constexpr (even) {
        // The conduction right of the chunk's last column; a vector would read past the row's border.
        const int32_t d = w.guide[begin + count] - w.guide[begin + count - 1];
        buffers.left[count] = static_cast<int16_t>(minimum(d < 0 ? -d : d, bounds.edgeLimit));
        for (int32_t j = count + 1; j < count + 4; ++j) {
            buffers.left[j] = 0;
        }
    }

    // Look-ups.
    lookUpIn<!even, true>(w.tables, w.below + begin, count);
    if (!even || freshAbove) {
        lookUpIn<!even, true>(w.tables, w.above + begin, count);
    }
    lookUpIn<!even, true>(w.tables, buffers.left, even ? count + 4 : count);
    if (!even) {
        lookUpIn<true, true>(w.tables, buffers.right, count);
    }
    lookUpIn<true, false>(w.tables, buffers.next, count);
    lookUpIn<true, false>(w.tables, buffers.previous, count);

    // Arithmetic.
    const __m128i spatialRound = _mm_set1_epi32(spatialRounding);
    const __m128i temporalRound = _mm_set1_epi32(temporalRounding);
    const __m128i zero = _mm_setzero_si128();
    for (int32_t k = 0; k < count; k += 8) {
        const int32_t i = begin + k;
        const __m128i c = load128(w.current + i);
        const __m128i right = even ? entries8(buffers.left + k + 1) : entries8(buffers.right + k);
        const __m128i flowBelow =
            _mm_mulhrs_epi16(_mm_sub_epi16(c, load128(w.currentBelow + i)), entries8(w.below + i));
        const __m128i flowAbove =
            _mm_mulhrs_epi16(_mm_sub_epi16(c, load128(w.currentAbove + i)), entries8(w.above + i));
        const __m128i flowLeft =
            _mm_mulhrs_epi16(_mm_sub_epi16(c, load128(w.current + i - 1)), entries8(buffers.left + k));
        const __m128i flowRight = _mm_mulhrs_epi16(_mm_sub_epi16(c, load128(w.current + i + 1)), right);
        const auto spatial = [&](__m128i vertical, __m128i horizontal) {
            const __m128i sum = _mm_add_epi32(_mm_madd_epi16(vertical, w.spatialStep),
                                              _mm_madd_epi16(horizontal, w.spatialStep));
            return _mm_srai_epi32(_mm_add_epi32(sum, spatialRound), spatialStepShift);
        };
        // Two fluxes in [-16384, 16383]: their sum fits an int16.
        const __m128i fluxes = _mm_add_epi16(entries8(buffers.next + k), entries8(buffers.previous + k));
        const auto temporal = [&](__m128i fluxAndZero) {
            const __m128i product = _mm_madd_epi16(fluxAndZero, w.temporalStep);
            return _mm_srai_epi32(_mm_add_epi32(product, temporalRound), temporalStepShift);
        };
        const __m128i low = _mm_add_epi32(
            _mm_add_epi32(_mm_cvtepi16_epi32(c), spatial(_mm_unpacklo_epi16(flowBelow, flowAbove),
                                                         _mm_unpacklo_epi16(flowLeft, flowRight))),
            temporal(_mm_unpacklo_epi16(fluxes, zero)));
        const __m128i high = _mm_add_epi32(_mm_add_epi32(_mm_cvtepi16_epi32(_mm_srli_si128(c, 8)),
                                                         spatial(_mm_unpackhi_epi16(flowBelow, flowAbove),
                                                                 _mm_unpackhi_epi16(flowLeft, flowRight))),
                                           temporal(_mm_unpackhi_epi16(fluxes, zero)));
        store128(w.destination + i, _mm_packs_epi32(low, high));
    }
}

// The smallest and the largest of count samples.
SampleRange sampleRange(const WorkSample* samples, int32_t count) {
    __m128i lo = _mm_set1_epi16(INT16_MAX);
    __m128i hi = _mm_set1_epi16(INT16_MIN);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i v = load128(samples + i);
        lo = _mm_min_epi16(lo, v);
        hi = _mm_max_epi16(hi, v);
    }
    alignas(16) int16_t lows[8];
    alignas(16) int16_t highs[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), hi);
    SampleRange range{INT16_MAX, INT16_MIN};
    for (int32_t k = 0; k < 8; ++k) {
        range.lo = minimum(range.lo, lows[k]);
        range.hi = maximum(range.hi, highs[k]);
    }
    for (; i < count; ++i) {
        range.lo = minimum(range.lo, samples[i]);
        range.hi = maximum(range.hi, samples[i]);
    }
    return range;
}

// The SSE4.1 row walker of the strip driver: the 16-bit walk where the row allows it, the 32-bit one
// otherwise.
struct Walker {
    using Bounds = IndexBounds;
    struct Scratch {
        ChunkBuffers wide;
        RunTable runs;
        NarrowChunkBuffers narrow;
        CompactTables tables;
    };
    static constexpr GuideSpanFunction guideSpan = X86::guideSpan;
    static constexpr RowArithmetic arithmetic = RowArithmetic::chosenPerRow;
    static SampleRange sampleRange(const WorkSample* samples, int32_t count) {
        return X86::sampleRange(samples, count);
    }
    static Bounds bounds(const DiffusionArguments& a) { return indexBounds(a); }
    static void walkRow(const DiffusionArguments& a, const StripRow& row, const Bounds& bounds,
                        TemporalSources& sources, Scratch& scratch) {
        if (row.sixteenBit) {
            walkRowSixteenBits(a, row, bounds, sources, scratch);
            return;
        }
        for (int32_t strip = 0; strip < row.count; strip += chunkWidth) {
            diffuseChunk(a, bounds, row.y, row.x0 + strip, minimum(chunkWidth, row.count - strip), strip,
                         row.guideAbove + strip, row.guide + strip, row.guideBelow + strip, row.freshAbove,
                         row.above, row.below, scratch.wide, sources);
        }
    }

private:
    template <bool even, int32_t runShift>
    static void narrowRow(const NarrowRowWalk& w, const IndexBounds& bounds, Scratch& scratch, int32_t count,
                          bool freshAbove) {
        for (int32_t begin = 0; begin < count; begin += narrowChunkWidth) {
            narrowChunk<even, runShift>(w, bounds, scratch.runs, scratch.narrow, begin,
                                        minimum(narrowChunkWidth, count - begin), freshAbove);
        }
    }

    static void walkRowSixteenBits(const DiffusionArguments& a, const StripRow& row, const Bounds& bounds,
                                   const TemporalSources& sources, Scratch& scratch) {
        const NarrowRowWalk w{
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
            _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(a.spatialStep) & 0xffffu) * 0x10001u)),
            _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(a.temporalStep) & 0xffffu))};
        if (a.horizontalShift == 0) {
            resolveRuns<4>(a, sources, row.x0, row.count, scratch.runs);
            if (a.edgeTableEven) {
                narrowRow<true, 4>(w, bounds, scratch, row.count, row.freshAbove);
            } else {
                narrowRow<false, 4>(w, bounds, scratch, row.count, row.freshAbove);
            }
        } else {
            resolveRuns<3>(a, sources, row.x0, row.count, scratch.runs);
            if (a.edgeTableEven) {
                narrowRow<true, 3>(w, bounds, scratch, row.count, row.freshAbove);
            } else {
                narrowRow<false, 3>(w, bounds, scratch, row.count, row.freshAbove);
            }
        }
    }
};

}  // namespace

void smoothAndDiffuseRowsSse41(const DiffusionArguments& arguments, int32_t centerWeight, int32_t rowBegin,
                               int32_t rowEnd) {
    smoothAndDiffuseStrips<Walker>(arguments, centerWeight, rowBegin, rowEnd);
}

namespace {

// The depth as the portable conversions take it: 9 to 16.
int32_t conversionDepth(int32_t bitDepth) {
    return bitDepth < 9 ? 9 : (bitDepth > 16 ? 16 : bitDepth);
}

}  // namespace

// s << (15 - b) after clamping s to 2^b - 1; for 16 bits (s + 1) >> 1 (an average with 0) at most 32767.
// Columns past the last whole vector go through the portable code.
void importHighDepthPlaneSse41(const uint16_t* source, int32_t sourcePitch, WorkSample* destination,
                               int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    const int32_t b = conversionDepth(bitDepth);
    const __m128i maximum = _mm_set1_epi16(static_cast<int16_t>(b == 16 ? 32767 : (1 << b) - 1));
    const __m128i shift = _mm_cvtsi32_si128(b == 16 ? 0 : 15 - b);
    const __m128i zero = _mm_setzero_si128();
    const int32_t whole = width & ~7;
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* from = rowOf(source, sourcePitch, y);
        WorkSample* to = rowOf(destination, destinationPitch, y);
        for (int32_t x = 0; x < whole; x += 8) {
            __m128i v = load128(from + x);
            if (b == 16) {
                v = _mm_min_epu16(_mm_avg_epu16(v, zero), maximum);
            } else {
                v = _mm_sll_epi16(_mm_min_epu16(v, maximum), shift);
            }
            store128(to + x, v);
        }
    }
    if (whole < width) {
        importHighDepthPlane(source + whole, sourcePitch, destination + whole, destinationPitch,
                             width - whole, height, b);
    }
}

// (x + 2^(14 - b)) >> (15 - b) clamped to 0 .. 2^b - 1 (the saturating add only changes sums above 32767,
// which give the largest value either way); x for 15 bits, 2x for 16, both clamped.
void exportHighDepthPlaneSse41(const WorkSample* source, int32_t sourcePitch, uint16_t* destination,
                               int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    const int32_t b = conversionDepth(bitDepth);
    const __m128i rounding = _mm_set1_epi16(static_cast<int16_t>(b <= 14 ? 1 << (14 - b) : 0));
    const __m128i shift = _mm_cvtsi32_si128(b <= 14 ? 15 - b : 0);
    const __m128i maximum = _mm_set1_epi16(static_cast<int16_t>(b <= 14 ? (1 << b) - 1 : 32767));
    const __m128i zero = _mm_setzero_si128();
    const int32_t whole = width & ~7;
    for (int32_t y = 0; y < height; ++y) {
        const WorkSample* from = rowOf(source, sourcePitch, y);
        uint16_t* to = rowOf(destination, destinationPitch, y);
        for (int32_t x = 0; x < whole; x += 8) {
            __m128i v = _mm_sra_epi16(_mm_adds_epi16(load128(from + x), rounding), shift);
            v = _mm_min_epi16(_mm_max_epi16(v, zero), maximum);
            if (b == 16) {
                v = _mm_slli_epi16(v, 1);
            }
            store128(to + x, v);
        }
    }
    if (whole < width) {
        exportHighDepthPlane(source + whole, sourcePitch, destination + whole, destinationPitch,
                             width - whole, height, b);
    }
}

// min(s, 2^b - 1) >> (b - 8), sixteen samples packed to bytes at a time.
void narrowHighDepthPlaneSse41(const uint16_t* source, int32_t sourcePitch, uint8_t* destination,
                               int32_t destinationPitch, int32_t width, int32_t height, int32_t bitDepth) {
    const int32_t b = conversionDepth(bitDepth);
    const __m128i maximum = _mm_set1_epi16(static_cast<int16_t>((1 << b) - 1));
    const __m128i shift = _mm_cvtsi32_si128(b - 8);
    const int32_t whole = width & ~15;
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* from = rowOf(source, sourcePitch, y);
        uint8_t* to = rowOf(destination, destinationPitch, y);
        for (int32_t x = 0; x < whole; x += 16) {
            const __m128i low = _mm_srl_epi16(_mm_min_epu16(load128(from + x), maximum), shift);
            const __m128i high = _mm_srl_epi16(_mm_min_epu16(load128(from + x + 8), maximum), shift);
            store128(to + x, _mm_packus_epi16(low, high));
        }
    }
    if (whole < width) {
        narrowHighDepthPlane(source + whole, sourcePitch, destination + whole, destinationPitch,
                             width - whole, height, b);
    }
}

}  // namespace Filtering::Quillix::Filters::Spatial::X86
