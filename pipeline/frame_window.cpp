/*
 * Keeps the latest frames of a source that can only be read forwards, in a ring of frames
 * allocated once. Frame n lives in slot n % window, so each new frame overwrites the oldest.
 * allocateWindow() must come first; readThrough() then fills slots through the subclass's
 * readNext(), and frameCount is both the count so far and the number of the next frame. Asking for
 * a frame that has left the ring throws instead of returning another frame's samples.
 */
#include "pipeline/frame_window.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace Quillix::Pipeline {

FrameWindow::FrameWindow(const VideoFormat& format) : videoFormat(format) {
    width = format.width;
    height = format.height;
    colorspace = format.colorspace;
    bitDepth = format.bitDepth;
    frameCount = 0;
}

void FrameWindow::allocateWindow(int32_t windowSize) {
    if (window > 0) {
        throw std::logic_error("the frame window is already allocated");
    }
    // At least one slot, so the modulo below has a divisor and a window of 0 can mean "not
    // allocated".
    const int32_t size = windowSize < 1 ? 1 : windowSize;
    frames.reserve(static_cast<std::size_t>(size));
    for (int32_t i = 0; i < size; ++i) {
        frames.emplace_back(videoFormat);
    }
    window = size;
}

void FrameWindow::readThrough(int64_t last) {
    if (window == 0) {
        throw std::logic_error("the frame window is not allocated");
    }
    while (!inputEnded && framesRead() <= last) {
        // Tested before the read, so the 32-bit frameCount cannot overflow.
        if (frameCount == INT32_MAX) {
            throw std::length_error("the input has more than " + std::to_string(INT32_MAX) + " frames");
        }
        VideoFrame& slot = frames[static_cast<std::size_t>(framesRead() % window)];
        const ReadStatus status = readNext(slot);
        if (status == ReadStatus::Frame) {
            ++frameCount;
            // With a window of 4 and 6 frames read, frames 2 to 5 are held.
            firstHeld = framesRead() > window ? framesRead() - window : 0;
        } else {
            inputEnded = true;
            inputTruncated = status == ReadStatus::Truncated;
            // The cut frame went into the oldest frame's slot.
            if (inputTruncated && framesRead() >= window) {
                firstHeld = framesRead() - window + 1;
            }
        }
    }
}

const VideoFrame& FrameWindow::frame(int64_t n) const {
    if (!holds(n)) {
        throw std::logic_error("frame " + std::to_string(n) + " is not held by the frame window");
    }
    return frames[static_cast<std::size_t>(n % window)];
}

Filtering::Frame8 FrameWindow::getFrame(int n) {
    // Clamping only brings n into the clip; frame() still throws if the clamped frame has left the
    // window.
    const int m = clampFrameNumber(n);
    if (m < 0) {
        throw std::logic_error("the frame window has no frames");
    }
    return frame(m).framework();
}

Filtering::Frame16 FrameWindow::getFrame16(int n) {
    const int m = clampFrameNumber(n);
    if (m < 0) {
        throw std::logic_error("the frame window has no frames");
    }
    return frame(m).framework16();
}

Filtering::Frame8 FrameWindow::getWritableFrame(int n) {
    return frame(n).framework();
}

MemoryFrameWindow::MemoryFrameWindow(const VideoFormat& format, const std::vector<VideoFrame>& frames)
    : FrameWindow(format), source(frames) {}

FrameWindow::ReadStatus MemoryFrameWindow::readNext(VideoFrame& slot) {
    if (next >= source.size()) {
        return ReadStatus::End;
    }
    const VideoFrame& from = source[next++];
    // Compared before the copy, which moves that many bytes; on a mismatch the slot is left
    // unwritten.
    if (from.size() != slot.size()) {
        throw std::invalid_argument("a frame held in memory is not of the window's format");
    }
    std::memcpy(slot.data(), from.data(), from.size());
    slot.setParameters(from.parameters());
    return ReadStatus::Frame;
}

}  // namespace Quillix::Pipeline
