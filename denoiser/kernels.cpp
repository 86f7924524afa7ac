/*
 * Chooses the implementation of the hot kernels for a CPU cap. A table starts out with the
 * portable functions; then each x86 rung within both the cap and the detected level overwrites the
 * entries it has its own version of, and the rest carry over from the rung below. At the AVX2 rung
 * the row diffusion may be settled by a timing race between two walks, whose outcome is kept for
 * the life of the process. The tables are built together on first use and handed out by reference.
 */
#include "denoiser/kernels.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "denoiser/diffusion.h"
#include "denoiser/high_depth.h"
#include "denoiser/working_planes.h"
#if defined(QUILLIX_X86_KERNELS)
#include "denoiser/x86/x86_kernels.h"
#endif

namespace Filtering::Quillix::Filters::Spatial {
namespace {

#if defined(QUILLIX_X86_KERNELS)
// The search is the portable one; only its block comparisons change.
void estimateMotionSse41(BlockMotion* field, int32_t blockColumns, int32_t blockRows, const uint8_t* current,
                         int32_t currentPitch, const uint8_t* reference, int32_t referencePitch) {
    estimateMotionWith(X86::blockSadSse41, X86::blockDifferenceSse41, field, blockColumns, blockRows, current,
                       currentPitch, reference, referencePitch);
}

void estimateMotionAvx2(BlockMotion* field, int32_t blockColumns, int32_t blockRows, const uint8_t* current,
                        int32_t currentPitch, const uint8_t* reference, int32_t referencePitch) {
    estimateMotionWith(X86::blockSadAvx2, X86::blockDifferenceAvx2, field, blockColumns, blockRows, current,
                       currentPitch, reference, referencePitch);
}

// The AVX2 rung's diffusion is whichever of its two walks runs faster here: the gathering one or the
// SSE4.1 one with scalar look-ups through a buffer. Which wins depends on the processor's gathers and on
// how much of the walk's other work hides them, so the walks themselves are timed, on one band like the
// pipeline's: 16 rows of a noisy plane with tables shaped like the default ones (even conductions, small
// index limits). The shortest of a few alternating rounds of each, about a millisecond in all.
class WalkRace {
public:
    WalkRace() {
        uint32_t state = 20240607u;
        // A linear congruential generator with a fixed seed, so each run times the same plane. Its
        // top four bits, the best mixed ones, give 0..15, moved down to -8..7.
        const auto noise = [&state] {
            state = state * 1664525u + 1013904223u;
            return static_cast<int32_t>(state >> 28) - 8;  // -8..7 levels
        };
        // The pattern covers levels 60 to 199 and the noise widens that to 52..206, so the largest
        // sample is 206 x 128 = 26368 and stays inside int16.
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const int32_t level = 60 + (x * 3 + y * 5) % 140;
                current[(y + 1) * pitch + x + 1] = static_cast<WorkSample>((level + noise()) << 7);
                previous[y * width + x] = static_cast<WorkSample>((level + noise()) << 7);
                next[y * width + x] = static_cast<WorkSample>((level + noise()) << 7);
            }
        }
        // This view includes the one-sample frame around the interior, which the loop above left
        // at zero, so it has to come after that loop.
        fillBorder(WorkPlane(current, pitch, width + 2, height + 2));
        // d runs from -2048 to 2047, which fills the 4096 entries exactly. At d = 128 the edge
        // entry is 32768 / e, rounded to 12055, and the motion entry is 128 / e, rounded to 47.
        for (int32_t d = -indexLimit - 1; d <= indexLimit; ++d) {
            const double g = std::exp(-std::abs(d / 128.0));
            edge[d + indexLimit + 1] = static_cast<int32_t>(std::lround(g * 32768.0));
            motion[d + indexLimit + 1] = static_cast<int32_t>(std::lround(g * d));
        }
        // The planes with a border start at their first interior sample, so row -1 and column -1
        // can be addressed. previous and next have no border, hence the plain width as their
        // pitch.
        arguments.destination = WorkPlane(destination + pitch + 1, pitch, width, height);
        arguments.current = WorkPlane(current + pitch + 1, pitch, width, height);
        arguments.previous = WorkPlane(previous, width, width, height);
        arguments.next = WorkPlane(next, width, width, height);
        arguments.guide = WorkPlane(guide + pitch + 1, pitch, width, height);
        // Points at the entry for difference 0, so that signed differences index the table
        // directly.
        arguments.edgeTable = edge + indexLimit + 1;
        arguments.motionTable = motion + indexLimit + 1;
        arguments.spatialStep = 205;
        arguments.temporalStep = 205;
        // The band is one block row high, so 640 / 16 = 40 records cover it, and both directions
        // use the same ones.
        arguments.backRecords = records;
        arguments.foreRecords = records;
        arguments.edgeTableEven = true;  // even within the limits, and the clamped ends are both 0
        arguments.edgeIndexLimit = indexLimit;
        arguments.motionIndexLimit = indexLimit;
        arguments.sixteenBitTables =
            tablesFitSixteenBits(arguments.edgeTable, indexLimit, arguments.motionTable, indexLimit,
                                 arguments.spatialStep, arguments.temporalStep);
    }

    // Alternating the walks lets a change in clock speed or load fall on both alike, and taking
    // the shortest round discards the interrupted ones. A tie returns false and so keeps the
    // gathering walk.
    bool gatheringWalkIsSlower() {
        auto gathering = std::chrono::steady_clock::duration::max();
        auto scalar = gathering;
        for (int round = 0; round < rounds; ++round) {
            gathering = std::min(gathering, timed(X86::smoothAndDiffuseRowsAvx2));
            scalar = std::min(scalar, timed(X86::smoothAndDiffuseRowsSse41));
        }
        return gathering > scalar;
    }

private:
    static constexpr int32_t width = 640;
    static constexpr int32_t height = 16;
    static constexpr int32_t pitch = width + 2;
    static constexpr int32_t indexLimit = 2047;
    static constexpr int rounds = 6;

    using Walk = void (*)(const DiffusionArguments&, int32_t, int32_t, int32_t);
    // Both walks get the same call, centre weight 4 over all 16 rows, so their durations compare
    // directly.
    std::chrono::steady_clock::duration timed(Walk walk) {
        const auto start = std::chrono::steady_clock::now();
        walk(arguments, 4, 0, height);
        return std::chrono::steady_clock::now() - start;
    }

    WorkSample current[pitch * (height + 2)] = {};
    WorkSample destination[pitch * (height + 2)] = {};
    WorkSample guide[pitch * (height + 2)] = {};
    WorkSample previous[width * height] = {};
    WorkSample next[width * height] = {};
    int32_t edge[2 * indexLimit + 2] = {};
    int32_t motion[2 * indexLimit + 2] = {};
    BlockMotion records[width / blockSize] = {};
    // Holds pointers into the arrays above, so the object has to stay where it was constructed: a
    // copy would still refer to the first one's arrays.
    DiffusionArguments arguments;
};

bool gatheringWalkIsSlower() {
    // The initialiser runs once, at the first call, and the language makes other threads wait for
    // it, so two threads cannot run the race on the shared arrays at the same time.
    static const bool slower = [] {
        static WalkRace race;  // static: some hundred kilobytes, once
        return race.gatheringWalkIsSlower();
    }();
    return slower;
}
#endif

KernelTable filledTable(CpuLevel cap) {
    KernelTable table;
    table.blockSad = blockSad;
    table.blockDifference = blockDifference;
    table.estimateMotion = estimateMotion;
    table.importPlane = importPlane;
    table.exportPlane = exportPlane;
    table.smoothAndDiffuseRows = smoothAndDiffuseRows;
    table.importHighDepthPlane = importHighDepthPlane;
    table.exportHighDepthPlane = exportHighDepthPlane;
    table.narrowHighDepthPlane = narrowHighDepthPlane;
    // The cap can only lower the rung: asking for more than the processor has yields the detected
    // level's kernels.
    const CpuLevel top = minLevel(cap, detectedCpuLevel());
#if defined(QUILLIX_X86_KERNELS)
    // The rungs must stay in ascending order, because each block overwrites what the one before it
    // installed.
    if (static_cast<int>(top) >= static_cast<int>(CpuLevel::Sse41)) {
        table.level = CpuLevel::Sse41;
        table.blockSad = X86::blockSadSse41;
        table.blockDifference = X86::blockDifferenceSse41;
        table.estimateMotion = estimateMotionSse41;
        table.importPlane = X86::importPlaneSse41;
        table.exportPlane = X86::exportPlaneSse41;
        table.smoothAndDiffuseRows = X86::smoothAndDiffuseRowsSse41;
        table.importHighDepthPlane = X86::importHighDepthPlaneSse41;
        table.exportHighDepthPlane = X86::exportHighDepthPlaneSse41;
        table.narrowHighDepthPlane = X86::narrowHighDepthPlaneSse41;
    }
    if (static_cast<int>(top) >= static_cast<int>(CpuLevel::Avx2)) {
        table.level = CpuLevel::Avx2;
        table.blockSad = X86::blockSadAvx2;
        table.blockDifference = X86::blockDifferenceAvx2;
        table.estimateMotion = estimateMotionAvx2;
        table.importPlane = X86::importPlaneAvx2;
        table.exportPlane = X86::exportPlaneAvx2;
        // The race is skipped when gathersAreSlow() already decides against gathers. With the
        // SSE4.1 walk installed, the table's level still reads Avx2.
        table.smoothAndDiffuseRows = gathersAreSlow() || gatheringWalkIsSlower()
                                         ? X86::smoothAndDiffuseRowsSse41
                                         : X86::smoothAndDiffuseRowsAvx2;
        table.importHighDepthPlane = X86::importHighDepthPlaneAvx2;
        table.exportHighDepthPlane = X86::exportHighDepthPlaneAvx2;
        table.narrowHighDepthPlane = X86::narrowHighDepthPlaneAvx2;
    }
    // Replaces the row diffusion alone; the other entries remain the AVX2 ones set just above.
    if (static_cast<int>(top) >= static_cast<int>(CpuLevel::Avx512)) {
        table.level = CpuLevel::Avx512;
        table.smoothAndDiffuseRows = X86::smoothAndDiffuseRowsAvx512;
    }
#else
    (void)top;
#endif
    return table;
}

}  // namespace

const KernelTable& kernelTable(CpuLevel cap) {
    // The order must match the numeric values of CpuLevel, since the cap is used as the index. The
    // first call builds all four tables whichever cap it asks for.
    static const KernelTable tables[] = {filledTable(CpuLevel::None), filledTable(CpuLevel::Sse41),
                                         filledTable(CpuLevel::Avx2), filledTable(CpuLevel::Avx512)};
    const int index = static_cast<int>(cap);
    // A cap outside 0..3 gets the nearest table instead of reading past the array.
    return tables[index < 0 ? 0 : (index > 3 ? 3 : index)];
}

}  // namespace Filtering::Quillix::Filters::Spatial
