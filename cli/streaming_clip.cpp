/*
 * Serves frames of a forward-only stream from a ring of buffers, where frame n lives at index n
 * modulo the window size. allocateWindow() must come first; readThrough() then advances the stream
 * and moves the oldest held number, which the getters check before they index.
 */
#include "cli/streaming_clip.h"

#include <stdexcept>
#include <string>

namespace Quillix::Cli {

StreamingClip::StreamingClip(Y4mReader& reader) : input(reader) {
    const Y4mFormat& format = reader.format();
    width = format.width;
    height = format.height;
    colorspace = format.colorspace;
    bitDepth = format.bitDepth;
    frameCount = 0;
}

void StreamingClip::allocateWindow(int32_t windowSize) {
    if (window > 0) {
        throw std::logic_error("the streaming clip's window is already allocated");
    }
    // At least one buffer, so the modulo by the window size never divides by zero.
    const int32_t size = windowSize < 1 ? 1 : windowSize;
    frames.reserve(static_cast<std::size_t>(size));
    for (int32_t i = 0; i < size; ++i) {
        frames.emplace_back(input.format());
    }
    // Set only once the buffers exist, so after a failed allocation readThrough() still refuses to
    // run.
    window = size;
}

void StreamingClip::readThrough(int64_t last) {
    if (window == 0) {
        throw std::logic_error("the streaming clip's window is not allocated");
    }
    while (!inputEnded && framesRead() <= last) {
        if (frameCount == INT32_MAX) {
            throw Y4mError("the input has more than " + std::to_string(INT32_MAX) + " frames");
        }
        // With a window of 4, frame 6 goes into slot 2 over frame 2, and the oldest held frame
        // becomes 3.
        Y4mFrame& slot = frames[static_cast<std::size_t>(framesRead() % window)];
        const Y4mReader::Status status = input.readFrame(slot);
        if (status == Y4mReader::Status::Frame) {
            ++frameCount;
            firstHeld = framesRead() > window ? framesRead() - window : 0;
        } else {
            inputEnded = true;
            inputTruncated = status == Y4mReader::Status::Truncated;
            // The cut frame went into the oldest frame's slot.
            if (inputTruncated && framesRead() >= window) {
                // With a window of 4 and 6 whole frames read, the cut frame has overwritten frame
                // 2, so the oldest held moves from 2 to 3.
                firstHeld = framesRead() - window + 1;
            }
        }
    }
}

const Y4mFrame& StreamingClip::fileFrame(int64_t n) const {
    if (!holds(n)) {
        throw std::logic_error("frame " + std::to_string(n) + " is not held by the streaming clip");
    }
    // The reference is to a reused slot: it shows another frame once reading has moved a full
    // window on.
    return frames[static_cast<std::size_t>(n % window)];
}

Frame8 StreamingClip::getFrame(int n) {
    const int m = clampFrameNumber(n);
    if (m < 0) {
        throw std::logic_error("the streaming clip has no frames");
    }
    return fileFrame(m).framework();
}

Frame16 StreamingClip::getFrame16(int n) {
    const int m = clampFrameNumber(n);
    if (m < 0) {
        throw std::logic_error("the streaming clip has no frames");
    }
    return fileFrame(m).framework16();
}

Frame8 StreamingClip::getWritableFrame(int n) {
    return fileFrame(n).framework();
}

}  // namespace Quillix::Cli
