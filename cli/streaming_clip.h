#pragma once

#include <cstdint>
#include <vector>

#include "cli/y4m.h"
#include "framework/clip.h"

namespace Quillix::Cli {

// A clip over a Y4M stream that is read on demand and of which only the last windowSize frames are
// kept, in buffers allocated once before reading: memory does not grow with the length of the input.
//
// frameCount is the number of complete frames read so far until the input ends, then the real count.
// The caller reads ahead (readThrough) far enough that every frame number it asks for is either below
// that count or past a known end, so getFrame clamps exactly as a clip that knew its length would.
class StreamingClip : public Filtering::Clip {
public:
    // Takes the format of the reader's header; no frame is read yet.
    explicit StreamingClip(Y4mReader& reader);

    // Allocates the window of windowSize frames (at least 1); call once, before readThrough.
    void allocateWindow(int32_t windowSize);

    // Reads frames until frame last is held or the input has ended. Frames beyond the window are dropped.
    void readThrough(int64_t last);
    bool ended() const { return inputEnded; }
    bool truncated() const { return inputTruncated; }
    int64_t framesRead() const { return frameCount < 0 ? 0 : frameCount; }

    // Frame n at the file's plane sizes; n must be a held frame.
    const Y4mFrame& fileFrame(int64_t n) const;
    bool holds(int64_t n) const { return n >= 0 && n < framesRead() && n >= firstHeld; }

    // Frame n clamped into [0, frameCount - 1], at the framework's plane sizes: getFrame for 8-bit
    // streams, getFrame16 for deeper ones (the other gives an empty frame).
    Frame8 getFrame(int n) override;
    Frame16 getFrame16(int n) override;
    // Frame n as asked (no clamping); it must be held.
    Frame8 getWritableFrame(int n) override;
    // Frames stay until they leave the window, so there is nothing to drop.
    void releaseFrames() override {}

private:
    Y4mReader& input;
    int32_t window = 0;
    int64_t firstHeld = 0;
    std::vector<Y4mFrame> frames;
    bool inputEnded = false;
    bool inputTruncated = false;
};

}  // namespace Quillix::Cli
