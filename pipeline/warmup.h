#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace Quillix::Pipeline {

// The frames before --seek that are denoised in order, unwritten, when --warmup is not given: a measured
// rule (the README's "Chunked runs" gives the measurements), none without iterations, where the output is
// the source.
inline constexpr int64_t warmupBaseFrames = 400;
inline constexpr int64_t warmupFramesPerIteration = 40;
inline constexpr int32_t warmupCountedIterations = 10;

constexpr int64_t warmupFrames(int32_t iterations) {
    return iterations <= 0
               ? 0
               : warmupBaseFrames + warmupFramesPerIteration *
                                        static_cast<int64_t>(std::min(iterations, warmupCountedIterations));
}

// The rule in words, for --help, the manual and the README: "400 + 40 x iterations, at most 10 counted; 0
// without iterations".
inline const std::string& warmupRuleText() {
    static const std::string text = std::to_string(warmupBaseFrames) + " + " +
                                    std::to_string(warmupFramesPerIteration) + " x iterations, at most " +
                                    std::to_string(warmupCountedIterations) +
                                    " counted; 0 without iterations";
    return text;
}

}  // namespace Quillix::Pipeline
