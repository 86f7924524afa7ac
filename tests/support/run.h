#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "framework/filter.h"
#include "framework/frame_buffer.h"

namespace Filtering::Quillix::Filters {

// Computes frame n of filter into output (a buffer of the filter's format), then releases the frames
// fetched from every child, also when process throws.
void processFrame(Filtering::Filter& filter, int n, FrameBuffer& output);

// Requests frames 0 .. frameCount - 1 in order, so that every call after the first slides the
// denoiser's window, and hands each to sink. One output buffer is reused for all frames.
void runInOrder(Filtering::Filter& filter, int32_t frameCount,
                const std::function<void(int32_t n, const FrameBuffer& frame)>& sink);

// The same, keeping every output frame; frameCount defaults to the first child's length.
std::vector<FrameBuffer> runInOrder(Filtering::Filter& filter, int32_t frameCount);
std::vector<FrameBuffer> runInOrder(Filtering::Filter& filter);

}  // namespace Filtering::Quillix::Filters
