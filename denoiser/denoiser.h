#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "denoiser/cpu.h"
#include "denoiser/memory_estimate.h"
#include "framework/colorspace.h"
#include "framework/frame.h"
#include "framework/parameters.h"
#include "framework/thread_pool.h"

namespace Filtering::Quillix {

namespace Filters::Spatial {
class Filter;
class ConductionTableCache;
}  // namespace Filters::Spatial

// The denoiser as a program embeds it: built from the "qx_denoise" arguments, asked for one frame at a
// time. Requests for n right after the previous one are the fast path (the window slides); any other
// request rebuilds the window from the source. Serves one request at a time.
class Denoiser {
public:
    // The parameters follow signature(): the source clip, then the named arguments. A refused list
    // leaves its reason in error(); such a denoiser may only be destroyed.
    explicit Denoiser(const Parameters& parameters);
    // The same, taking its conduction tables from tables where an earlier denoiser built them for the same
    // formula and threshold (the output does not change); tables must outlive the denoiser.
    Denoiser(const Parameters& parameters, Filters::Spatial::ConductionTableCache* tables);
    ~Denoiser();
    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;

    static Signature signature();
    // What a denoiser of a video of this colorspace and size allocates with this many iterations.
    static DenoiserMemory memoryNeeded(Colorspace c, int32_t width, int32_t height, int32_t iterations,
                                       int32_t bitDepth = 8);
    // Empty when the parameters were accepted; otherwise the text a script would see after "qx_denoise : ".
    const std::string& error() const;

    // A request for frame n reads source frames n - framesBefore() to n + framesAfter() (those that
    // exist), so a caller streaming its source keeps that many frames around n.
    int32_t framesBefore() const;
    // framesBefore() of every denoiser, known before one is built.
    static constexpr int32_t framesBeforeRequest = 1;
    int32_t framesAfter() const;

    // Writes frame n, after all its iterations, into output (planes of the source's size and colorspace).
    // For an 8-bit source (Clip::bitDepth 8).
    Frame8 process(int n, const Frame8& output);
    // The same for a source of 9 to 16 bits, read through Clip::getFrame16; output gets samples of the
    // source's depth. Thresholds stay in 8-bit levels. Each call throws std::out_of_range on a source of
    // the other kind.
    Frame16 process(int n, const Frame16& output);

    // Spreads each frame's work over pool (null: the calling thread); the output does not depend on it.
    // The pool must outlive the calls to process.
    void setThreadPool(ThreadPool* pool);
    // Caps the instruction sets the kernels may use; the output is the same at every level.
    void setCpuLimit(CpuLevel cap);
    CpuLevel cpuLevel() const;

private:
    std::unique_ptr<Filters::Spatial::Filter> filter;
};

// A plane of bitDepth (9 to 16) bits at 8 bits, as the motion search sees it, into a plane of its size.
void narrowToEightBits(const Plane16& from, const Plane8& to, int32_t bitDepth,
                       CpuLevel cap = highestCpuLevel);

}  // namespace Filtering::Quillix
