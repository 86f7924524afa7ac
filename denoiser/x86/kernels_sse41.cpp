// SSE4.1 kernels. Built with -msse4.1 alone: only intrinsics and this file's own internal helpers are used,
// so that no inline or template function of a shared header is emitted here with SSE4.1 instructions.

#include <smmintrin.h>

#include <cstddef>

#include "denoiser/x86/x86_kernels.h"

namespace Filtering::Quillix::Filters::Spatial::X86 {
namespace {

int32_t minimum(int32_t a, int32_t b) {
    return a < b ? a : b;
}
int32_t maximum(int32_t a, int32_t b) {
    return a > b ? a : b;
}

template <typename T>
T* rowOf(T* data, int32_t pitch, int32_t y) {
    return data + static_cast<std::ptrdiff_t>(y) * pitch;
}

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
            store128(to + x, _mm_slli_epi16(_mm_cvtepu8_epi16(load64(from + x)), 7));
        }
        for (; x < width; ++x) {
            to[x] = static_cast<WorkSample>(from[x] << 7);
        }
    }
}

// (x + 64) >> 7 clamped to 0..255. The saturating add only changes sums above 32767, which export as 255
// either way.
void exportPlaneSse41(const WorkSample* source, int32_t sourcePitch, uint8_t* destination,
                      int32_t destinationPitch, int32_t width, int32_t height) {
    const __m128i rounding = _mm_set1_epi16(64);
    for (int32_t y = 0; y < height; ++y) {
        const WorkSample* from = rowOf(source, sourcePitch, y);
        uint8_t* to = rowOf(destination, destinationPitch, y);
        int32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i low = _mm_srai_epi16(_mm_adds_epi16(load128(from + x), rounding), 7);
            const __m128i high = _mm_srai_epi16(_mm_adds_epi16(load128(from + x + 8), rounding), 7);
            store128(to + x, _mm_packus_epi16(low, high));
        }
        for (; x < width; ++x) {
            const int32_t level = (from[x] + 64) >> 7;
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

}  // namespace

void smoothGuideRowsSse41(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight,
                          int32_t rowBegin, int32_t rowEnd) {
    rowBegin = maximum(rowBegin, 0);
    rowEnd = minimum(rowEnd, destination.height);
    const int32_t width = destination.width;
    const int64_t divisor = static_cast<int64_t>(centerWeight) + 8;
    const int64_t rounding = divisor / 2;
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        WorkSample* out = rowOf(destination.data, destination.pitch, y);
        const WorkSample* above = rowOf(source.data, source.pitch, y - 1);
        const WorkSample* centre = rowOf(source.data, source.pitch, y);
        const WorkSample* below = rowOf(source.data, source.pitch, y + 1);
        int32_t x = 0;
        if (centerWeight <= floatGuideWeightLimit) {
            const __m128i weight = _mm_set1_epi32(centerWeight);
            const __m128i round = _mm_set1_epi32(static_cast<int32_t>(rounding));
            const __m128 divide = _mm_set1_ps(static_cast<float>(divisor));
            for (; x + 8 <= width; x += 8) {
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
            for (; x + 4 <= width; x += 4) {
                const __m128i ring = ringSum(above, centre, below, x);
                const __m128i middle = widened(centre + x);
                const __m128i low = guideDouble(ring, middle, weight, round, divide);
                const __m128i high = guideDouble(_mm_unpackhi_epi64(ring, ring),
                                                 _mm_unpackhi_epi64(middle, middle), weight, round, divide);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x),
                                 _mm_packs_epi32(_mm_unpacklo_epi64(low, high), low));
            }
        }
        if (x < width) {
            smoothGuideRow(destination, source, centerWeight, y, x, width);
        }
    }
}

}  // namespace Filtering::Quillix::Filters::Spatial::X86
