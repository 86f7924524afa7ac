#pragma once

#include <string_view>

namespace Filtering::Quillix {

// Rungs of the instruction-set ladder that the kernels are written for. x86-64's SSE2 is the baseline
// of the portable code; None means the portable reference kernels.
enum class CpuLevel : int {
    None = 0,
    Sse41 = 1,
    Avx2 = 2,
    Avx512 = 3,  // AVX-512 F, BW, VL and DQ
};

inline constexpr CpuLevel highestCpuLevel = CpuLevel::Avx512;

// The highest rung this processor and build support (None on other architectures).
CpuLevel detectedCpuLevel();
// True on processors known by family for vector gathers slower than scalar table look-ups: AMD's Zen and
// Zen 2 (family 17h), which split a 256-bit gather into a long run of micro-operations. There the AVX2
// rung takes the SSE4.1 diffusion's scalar look-ups without measuring; elsewhere the kernel table times
// both walks at start-up (gathers are slow on some others too, for instance where microcode guards them
// against data sampling). The output is the same either way.
bool gathersAreSlow();
// The lower of the two.
constexpr CpuLevel minLevel(CpuLevel a, CpuLevel b) {
    return static_cast<int>(a) < static_cast<int>(b) ? a : b;
}

// "none", "sse4.1", "avx2", "avx512".
const char* cpuLevelName(CpuLevel level);
// Reads a name of cpuLevelName (ignoring ASCII case); false for anything else.
bool parseCpuLevel(std::string_view name, CpuLevel& level);

}  // namespace Filtering::Quillix
