/*
 * Stores frames in memory and hands out views of them, counting each successful fetch. Both
 * constructors start with no frames and addFrame is the one way in, so its format check covers the
 * whole clip. It also grows frames and fetchesPerFrame together, which lets getFrame index both
 * with the same clamped number.
 */
#include "framework/memory_clip.h"

#include <string>
#include <utility>

namespace Filtering {

MemoryClip::FetchFailure::FetchFailure(int n)
    : std::runtime_error("frame " + std::to_string(n) + " could not be read"), frame(n) {}

MemoryClip::MemoryClip(Colorspace c, int32_t width_, int32_t height_) {
    width = width_;
    height = height_;
    colorspace = c;
    frameCount = 0;
}

MemoryClip::MemoryClip(std::vector<FrameBuffer> source) {
    frameCount = 0;
    // An empty source leaves the format members as the base class set them.
    if (!source.empty()) {
        width = source.front().width();
        height = source.front().height();
        colorspace = source.front().colorspace();
    }
    frames.reserve(source.size());
    fetchesPerFrame.reserve(source.size());
    for (FrameBuffer& frame : source) {
        addFrame(std::move(frame));
    }
}

void MemoryClip::addFrame(FrameBuffer frame) {
    if (frame.colorspace() != colorspace || frame.width() != width || frame.height() != height) {
        throw std::invalid_argument("frame format differs from the clip's");
    }
    if (frameCount == INT32_MAX) {
        throw std::length_error("too many frames");
    }
    fetchesPerFrame.push_back(0);
    frames.push_back(std::make_unique<FrameBuffer>(std::move(frame)));
    frameCount = static_cast<int32_t>(frames.size());
}

FrameBuffer& MemoryClip::frameBuffer(int n) {
    if (n < 0 || n >= frameCount) {
        throw std::out_of_range("frame number outside the clip");
    }
    return *frames[static_cast<std::size_t>(n)];
}

const FrameBuffer& MemoryClip::frameBuffer(int n) const {
    if (n < 0 || n >= frameCount) {
        throw std::out_of_range("frame number outside the clip");
    }
    return *frames[static_cast<std::size_t>(n)];
}

// Neither the counters nor the failing frame play a part here.
Frame8 MemoryClip::getWritableFrame(int n) {
    return frameBuffer(n).frame();
}

Frame8 MemoryClip::getFrame(int n) {
    const int m = clampFrameNumber(n);
    if (m < 0) {
        throw std::out_of_range("the clip has no frames");
    }
    // Checked before the counters, so a failed fetch is not counted; the default of -1 never
    // matches, since m is at least 0.
    if (m == failingFrame) {
        throw FetchFailure(m);
    }
    ++fetches;
    ++fetchesPerFrame[static_cast<std::size_t>(m)];
    return frames[static_cast<std::size_t>(m)]->frame();
}

int64_t MemoryClip::fetchCountOf(int n) const {
    // n is not clamped here: with 3 frames, getFrame(7) counts under 2, while fetchCountOf(7)
    // gives 0.
    return n >= 0 && n < frameCount ? fetchesPerFrame[static_cast<std::size_t>(n)] : 0;
}

void MemoryClip::resetCounters() {
    fetches = 0;
    releases = 0;
    for (int64_t& count : fetchesPerFrame) {
        count = 0;
    }
}

}  // namespace Filtering
