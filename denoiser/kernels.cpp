#include "denoiser/kernels.h"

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
    const CpuLevel top = minLevel(cap, detectedCpuLevel());
#if defined(QUILLIX_X86_KERNELS)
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
        table.smoothAndDiffuseRows =
            gathersAreSlow() ? X86::smoothAndDiffuseRowsSse41 : X86::smoothAndDiffuseRowsAvx2;
        table.importHighDepthPlane = X86::importHighDepthPlaneAvx2;
        table.exportHighDepthPlane = X86::exportHighDepthPlaneAvx2;
        table.narrowHighDepthPlane = X86::narrowHighDepthPlaneAvx2;
    }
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
    static const KernelTable tables[] = {filledTable(CpuLevel::None), filledTable(CpuLevel::Sse41),
                                         filledTable(CpuLevel::Avx2), filledTable(CpuLevel::Avx512)};
    const int index = static_cast<int>(cap);
    return tables[index < 0 ? 0 : (index > 3 ? 3 : index)];
}

}  // namespace Filtering::Quillix::Filters::Spatial
