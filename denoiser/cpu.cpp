/*
 * Asks the processor once which rung of the kernels it can run, and turns rungs into names and
 * back. Both detections are function-local statics: the first call runs the query, even with
 * several threads calling, and later calls return the stored answer.
 */
#include "denoiser/cpu.h"

#include "framework/text.h"

namespace Filtering::Quillix {

CpuLevel detectedCpuLevel() {
#if defined(QUILLIX_X86_KERNELS) && (defined(__x86_64__) || defined(__i386__))
    static const CpuLevel level = [] {
        __builtin_cpu_init();
        // Tested from the highest rung down, since the first match wins. A processor with avx512f
        // but not the other three parts falls through to the AVX2 test.
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")) {
            return CpuLevel::Avx512;
        }
        if (__builtin_cpu_supports("avx2")) {
            return CpuLevel::Avx2;
        }
        if (__builtin_cpu_supports("sse4.1")) {
            return CpuLevel::Sse41;
        }
        return CpuLevel::None;
    }();
    return level;
#else
    return CpuLevel::None;
#endif
}

bool gathersAreSlow() {
#if defined(QUILLIX_X86_KERNELS) && (defined(__x86_64__) || defined(__i386__))
    static const bool slow = [] {
        __builtin_cpu_init();
        return __builtin_cpu_is("znver1") || __builtin_cpu_is("znver2");
    }();
    return slow;
#else
    return false;
#endif
}

const char* cpuLevelName(CpuLevel level) {
    switch (level) {
        case CpuLevel::Sse41:
            return "sse4.1";
        case CpuLevel::Avx2:
            return "avx2";
        case CpuLevel::Avx512:
            return "avx512";
        case CpuLevel::None:
            break;
    }
    return "none";
}

bool parseCpuLevel(std::string_view name, CpuLevel& level) {
    for (CpuLevel candidate : {CpuLevel::None, CpuLevel::Sse41, CpuLevel::Avx2, CpuLevel::Avx512}) {
        // Comparing with cpuLevelName keeps one spelling for both directions; level is written
        // only on a match.
        if (equalIgnoringAsciiCase(name, cpuLevelName(candidate))) {
            level = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace Filtering::Quillix
