/*
 * Forwards the calls of the public class to the spatial filter it owns, so that an embedding
 * program needs no more of that filter than its forward declaration. narrowToEightBits stands
 * apart: it needs no denoiser and takes its kernel straight from the table for the given cap.
 */
#include "denoiser/denoiser.h"

#include "denoiser/kernels.h"
#include "denoiser/spatial_filter.h"

namespace Filtering::Quillix {

Denoiser::Denoiser(const Parameters& parameters)
    : filter(std::make_unique<Filters::Spatial::Filter>(parameters)) {}

Denoiser::Denoiser(const Parameters& parameters, Filters::Spatial::ConductionTableCache* tables)
    : filter(std::make_unique<Filters::Spatial::Filter>(parameters, tables)) {}

// Defined here, where Filter is complete: unique_ptr cannot delete a type that is only
// forward-declared.
Denoiser::~Denoiser() = default;

Signature Denoiser::signature() {
    return Filters::Spatial::Filter::signature();
}

DenoiserMemory Denoiser::memoryNeeded(Colorspace c, int32_t width, int32_t height, int32_t iterations,
                                      int32_t bitDepth) {
    return Filters::Spatial::Filter::memoryNeeded(c, width, height, iterations, bitDepth);
}

const std::string& Denoiser::error() const {
    return filter->error;
}

// Ties the public constant to the filter's own value, so a caller that sizes its frame window
// before building a denoiser cannot be left with a stale number.
static_assert(Denoiser::framesBeforeRequest == Filters::Spatial::Filter::framesBefore());

int32_t Denoiser::framesBefore() const {
    return filter->framesBefore();
}

int32_t Denoiser::framesAfter() const {
    return filter->framesAfter();
}

Frame8 Denoiser::process(int n, const Frame8& output) {
    return filter->process(n, output);
}

Frame16 Denoiser::process(int n, const Frame16& output) {
    return filter->process(n, output);
}

void Denoiser::setThreadPool(ThreadPool* pool) {
    filter->setThreadPool(pool);
}

void Denoiser::setCpuLimit(CpuLevel cap) {
    filter->setCpuLimit(cap);
}

CpuLevel Denoiser::cpuLevel() const {
    return filter->cpuLevel();
}

void narrowToEightBits(const Plane16& from, const Plane8& to, int32_t bitDepth, CpuLevel cap) {
    Filters::Spatial::kernelTable(cap).narrowHighDepthPlane(from.data, from.pitch, to.data, to.pitch,
                                                            from.width, from.height, bitDepth);
}

}  // namespace Filtering::Quillix
