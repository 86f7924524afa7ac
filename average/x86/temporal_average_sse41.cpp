/*
 * Blends a span of one 8-bit row four samples at a time, then finishes the remainder with scalar
 * code that evaluates the same integer formula. For each sample, the weighted sums of the four
 * surrounding blocks are mixed across by the left and right windows, then down by windowTop and
 * windowBottom. Nothing is rounded until the single final shift, which keeps the vector and scalar
 * paths identical; a change to one must be mirrored in the other.
 */
#include <immintrin.h>

#include <cstring>

#include "average/x86/average_x86.h"

namespace Filtering::Quillix::Filters::Spatial::X86 {
namespace {

int32_t clampWindow(int32_t v, int32_t span) {
    return v < 0 ? 0 : (v > span ? span : v);
}

// The weighted sum of one block's terms at samples x .. x + 3, in 32-bit lanes. Weights (at most 4096)
// and samples fit 16 bits, so one multiply-add of zero-extended lanes gives each product exactly.
__m128i blockSum4(const AverageBlockTerms& t, int32_t x) {
    __m128i sum = _mm_setzero_si128();
    for (int32_t k = 0; k < t.count; ++k) {
        int32_t four = 0;
        // Loads exactly the four samples needed, at any alignment, so the read stays inside the
        // row up to its last sample.
        std::memcpy(&four, t.rows[k] + x + t.columnOffset[k], sizeof four);
        sum = _mm_add_epi32(
            sum, _mm_madd_epi16(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)), _mm_set1_epi32(t.weight[k])));
    }
    return sum;
}

// With weights summing to 4096 the result is at most 255 * 4096 = 1044480.
int32_t blockSum1(const AverageBlockTerms& t, int32_t x) {
    int32_t sum = 0;
    for (int32_t k = 0; k < t.count; ++k) {
        sum += t.weight[k] * t.rows[k][x + t.columnOffset[k]];
    }
    return sum;
}

}  // namespace

void blendSegmentSse41(uint8_t* out, const AverageBlockTerms* terms, int32_t xBegin, int32_t xEnd,
                       int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                       int32_t shift) {
    const int32_t span = 2 * blockWidth;
    const int32_t half = 1 << (shift - 1);
    const __m128i shiftCount = _mm_cvtsi32_si128(shift);
    const __m128i spanVector = _mm_set1_epi32(span);
    const __m128i top = _mm_set1_epi32(windowTop);
    const __m128i bottom = _mm_set1_epi32(windowBottom);
    const __m128i rounding = _mm_set1_epi32(half);
    const __m128i steps = _mm_setr_epi32(0, 2, 4, 6);
    int32_t x = xBegin;
    for (; x + 4 <= xEnd; x += 4) {
        const __m128i position =
            _mm_add_epi32(_mm_set1_epi32(2 * x + 1 - blockWidth - span * segment), steps);
        // With blockWidth 16 and segment 0, x = 20 gives right = 25 and left = 7; x = 0 gives -15,
        // clamped to 0, so the left column takes all 32.
        const __m128i right = _mm_min_epi32(_mm_max_epi32(position, _mm_setzero_si128()), spanVector);
        const __m128i left = _mm_sub_epi32(spanVector, right);
        const __m128i upper = _mm_add_epi32(_mm_mullo_epi32(left, blockSum4(terms[0], x)),
                                            _mm_mullo_epi32(right, blockSum4(terms[1], x)));
        const __m128i lower = _mm_add_epi32(_mm_mullo_epi32(left, blockSum4(terms[2], x)),
                                            _mm_mullo_epi32(right, blockSum4(terms[3], x)));
        // For 16x16 blocks the windows multiply up to 1024 in total, so the sum peaks near 255 *
        // 2^22, below 2^31.
        const __m128i total = _mm_add_epi32(
            _mm_add_epi32(_mm_mullo_epi32(top, upper), _mm_mullo_epi32(bottom, lower)), rounding);
        const __m128i result = _mm_srl_epi32(total, shiftCount);
        const __m128i words = _mm_packs_epi32(result, result);
        const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(out + x, &bytes, sizeof bytes);
    }
    // At most three samples remain; another vector step would write past xEnd.
    for (; x < xEnd; ++x) {
        const int32_t right = clampWindow(2 * x + 1 - blockWidth - span * segment, span);
        const int32_t left = span - right;
        const int32_t upper = left * blockSum1(terms[0], x) + right * blockSum1(terms[1], x);
        const int32_t lower = left * blockSum1(terms[2], x) + right * blockSum1(terms[3], x);
        out[x] = static_cast<uint8_t>((windowTop * upper + windowBottom * lower + half) >> shift);
    }
}

}  // namespace Filtering::Quillix::Filters::Spatial::X86
