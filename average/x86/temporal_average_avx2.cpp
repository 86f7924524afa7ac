#include <immintrin.h>

#include "average/x86/average_x86.h"

namespace Filtering::Quillix::Filters::Spatial::X86 {
namespace {

int32_t clampWindow(int32_t v, int32_t span) {
    return v < 0 ? 0 : (v > span ? span : v);
}

// The weighted sum of one block's terms at samples x .. x + 7, in 32-bit lanes. Weights (at most 4096)
// and samples fit 16 bits, so one multiply-add of zero-extended lanes gives each product exactly.
__m256i blockSum8(const AverageBlockTerms& t, int32_t x) {
    __m256i sum = _mm256_setzero_si256();
    for (int32_t k = 0; k < t.count; ++k) {
        const __m128i bytes =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.rows[k] + x + t.columnOffset[k]));
        sum = _mm256_add_epi32(
            sum, _mm256_madd_epi16(_mm256_cvtepu8_epi32(bytes), _mm256_set1_epi32(t.weight[k])));
    }
    return sum;
}

int32_t blockSum1(const AverageBlockTerms& t, int32_t x) {
    int32_t sum = 0;
    for (int32_t k = 0; k < t.count; ++k) {
        sum += t.weight[k] * t.rows[k][x + t.columnOffset[k]];
    }
    return sum;
}

// The weighted sum of one block's 16-bit terms at samples x .. x + 7, in 32-bit lanes: weights of at
// most 4096 summing to 4096 keep it below 2^28.
__m256i blockSum8(const AverageBlockTerms16& t, int32_t x) {
    __m256i sum = _mm256_setzero_si256();
    for (int32_t k = 0; k < t.count; ++k) {
        const __m128i samples =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.rows[k] + x + t.columnOffset[k]));
        sum = _mm256_add_epi32(
            sum, _mm256_mullo_epi32(_mm256_cvtepu16_epi32(samples), _mm256_set1_epi32(t.weight[k])));
    }
    return sum;
}

int64_t blockSum1(const AverageBlockTerms16& t, int32_t x) {
    int64_t sum = 0;
    for (int32_t k = 0; k < t.count; ++k) {
        sum += static_cast<int64_t>(t.weight[k]) * t.rows[k][x + t.columnOffset[k]];
    }
    return sum;
}

}  // namespace

void blendSegmentAvx2(uint8_t* out, const AverageBlockTerms* terms, int32_t xBegin, int32_t xEnd,
                      int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                      int32_t shift) {
    const int32_t span = 2 * blockWidth;
    const int32_t half = 1 << (shift - 1);
    const __m128i shiftCount = _mm_cvtsi32_si128(shift);
    const __m256i spanVector = _mm256_set1_epi32(span);
    const __m256i top = _mm256_set1_epi32(windowTop);
    const __m256i bottom = _mm256_set1_epi32(windowBottom);
    const __m256i rounding = _mm256_set1_epi32(half);
    const __m256i steps = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    int32_t x = xBegin;
    for (; x + 8 <= xEnd; x += 8) {
        const __m256i position =
            _mm256_add_epi32(_mm256_set1_epi32(2 * x + 1 - blockWidth - span * segment), steps);
        const __m256i right =
            _mm256_min_epi32(_mm256_max_epi32(position, _mm256_setzero_si256()), spanVector);
        const __m256i left = _mm256_sub_epi32(spanVector, right);
        const __m256i upper = _mm256_add_epi32(_mm256_mullo_epi32(left, blockSum8(terms[0], x)),
                                               _mm256_mullo_epi32(right, blockSum8(terms[1], x)));
        const __m256i lower = _mm256_add_epi32(_mm256_mullo_epi32(left, blockSum8(terms[2], x)),
                                               _mm256_mullo_epi32(right, blockSum8(terms[3], x)));
        const __m256i total = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(top, upper), _mm256_mullo_epi32(bottom, lower)), rounding);
        const __m256i result = _mm256_srl_epi32(total, shiftCount);
        const __m128i words =
            _mm_packs_epi32(_mm256_castsi256_si128(result), _mm256_extracti128_si256(result, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
    }
    for (; x < xEnd; ++x) {
        const int32_t right = clampWindow(2 * x + 1 - blockWidth - span * segment, span);
        const int32_t left = span - right;
        const int32_t upper = left * blockSum1(terms[0], x) + right * blockSum1(terms[1], x);
        const int32_t lower = left * blockSum1(terms[2], x) + right * blockSum1(terms[3], x);
        out[x] = static_cast<uint8_t>((windowTop * upper + windowBottom * lower + half) >> shift);
    }
}

namespace {

// The weighted sums of one block's 16-bit terms at samples x .. x + 15, in 32-bit lanes: low holds samples
// 0-3 and 8-11, high 4-7 and 12-15 (the order of the in-lane unpacks). Each product of a sample and a
// weight is taken whole from its low and high 16 bits.
void blockSum16(const AverageBlockTerms16& t, int32_t x, __m256i& low, __m256i& high) {
    low = _mm256_setzero_si256();
    high = _mm256_setzero_si256();
    for (int32_t k = 0; k < t.count; ++k) {
        const __m256i samples =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.rows[k] + x + t.columnOffset[k]));
        const __m256i weight = _mm256_set1_epi16(static_cast<int16_t>(t.weight[k]));
        const __m256i productLow = _mm256_mullo_epi16(samples, weight);
        const __m256i productHigh = _mm256_mulhi_epu16(samples, weight);
        low = _mm256_add_epi32(low, _mm256_unpacklo_epi16(productLow, productHigh));
        high = _mm256_add_epi32(high, _mm256_unpackhi_epi16(productLow, productHigh));
    }
}

// The blend of four block sums S_i (below 2^28) with windows c_i (summing to 2^(shift - 12), at most 1024)
// needs 38 bits; it is taken in two parts that fit 32: with S_i = 2^13 A_i + B_i (A_i < 2^15, B_i < 2^13),
// (sum c_i S_i + 2^(shift - 1)) >> shift = (sum c_i A_i + ((sum c_i B_i + 2^(shift - 1)) >> 13)) >> (shift -
// 13), and each c_i A_i and c_i B_i is one exact multiply-add of 16-bit halves. position holds each lane's
// 2x + 1 - bw - 2 bw segment; the result is clamped to largest.
struct Blend16 {
    __m256i span;
    __m256i top;
    __m256i bottom;
    __m256i rounding;
    __m256i lowMask;
    __m256i largest;
    __m128i highShift;

    __m256i operator()(__m256i position, const __m256i* sums) const {
        const __m256i right = _mm256_min_epi32(_mm256_max_epi32(position, _mm256_setzero_si256()), span);
        const __m256i left = _mm256_sub_epi32(span, right);
        // Windows and parts all lie in the low 16 bits of their lanes, the high ones 0.
        const __m256i windows[4] = {_mm256_mullo_epi16(top, left), _mm256_mullo_epi16(top, right),
                                    _mm256_mullo_epi16(bottom, left), _mm256_mullo_epi16(bottom, right)};
        __m256i high = _mm256_setzero_si256();
        __m256i low = rounding;
        for (int i = 0; i < 4; ++i) {
            high = _mm256_add_epi32(high, _mm256_madd_epi16(windows[i], _mm256_srli_epi32(sums[i], 13)));
            low = _mm256_add_epi32(low, _mm256_madd_epi16(windows[i], _mm256_and_si256(sums[i], lowMask)));
        }
        const __m256i result =
            _mm256_srl_epi32(_mm256_add_epi32(high, _mm256_srli_epi32(low, 13)), highShift);
        return _mm256_min_epu32(result, largest);
    }
};

}  // namespace

void blendSegment16Avx2(uint16_t* out, const AverageBlockTerms16* terms, int32_t xBegin, int32_t xEnd,
                        int32_t segment, int32_t blockWidth, int32_t windowTop, int32_t windowBottom,
                        int32_t shift, int32_t maximum) {
    const int32_t span = 2 * blockWidth;
    const int64_t half = int64_t{1} << (shift - 1);
    const Blend16 blend = {_mm256_set1_epi32(span),          _mm256_set1_epi32(windowTop),
                           _mm256_set1_epi32(windowBottom),  _mm256_set1_epi32(static_cast<int32_t>(half)),
                           _mm256_set1_epi32((1 << 13) - 1), _mm256_set1_epi32(maximum),
                           _mm_cvtsi32_si128(shift - 13)};
    const __m256i steps = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    const __m256i lowSteps = _mm256_setr_epi32(0, 2, 4, 6, 16, 18, 20, 22);
    const __m256i highSteps = _mm256_setr_epi32(8, 10, 12, 14, 24, 26, 28, 30);
    int32_t x = xBegin;
    for (; x + 16 <= xEnd; x += 16) {
        __m256i low[4];
        __m256i high[4];
        for (int i = 0; i < 4; ++i) {
            blockSum16(terms[i], x, low[i], high[i]);
        }
        const __m256i position = _mm256_set1_epi32(2 * x + 1 - blockWidth - span * segment);
        const __m256i first = blend(_mm256_add_epi32(position, lowSteps), low);
        const __m256i second = blend(_mm256_add_epi32(position, highSteps), high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packus_epi32(first, second));
    }
    for (; x + 8 <= xEnd; x += 8) {
        const __m256i sums[4] = {blockSum8(terms[0], x), blockSum8(terms[1], x), blockSum8(terms[2], x),
                                 blockSum8(terms[3], x)};
        const __m256i result =
            blend(_mm256_add_epi32(_mm256_set1_epi32(2 * x + 1 - blockWidth - span * segment), steps), sums);
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + x),
            _mm_packus_epi32(_mm256_castsi256_si128(result), _mm256_extracti128_si256(result, 1)));
    }
    for (; x < xEnd; ++x) {
        const int64_t right = clampWindow(2 * x + 1 - blockWidth - span * segment, span);
        const int64_t left = span - right;
        const int64_t upper = left * blockSum1(terms[0], x) + right * blockSum1(terms[1], x);
        const int64_t lower = left * blockSum1(terms[2], x) + right * blockSum1(terms[3], x);
        const int64_t value = (windowTop * upper + windowBottom * lower + half) >> shift;
        out[x] = static_cast<uint16_t>(value < maximum ? value : maximum);
    }
}

}  // namespace Filtering::Quillix::Filters::Spatial::X86
