#pragma once

#include <cstdint>
#include <vector>

#include "framework/clip.h"
#include "pipeline/video_frame.h"

namespace Quillix::Pipeline {

// A clip read in order on demand, of which only the last windowSize frames are kept, in frames allocated
// once before reading: memory does not grow with the length of the input. Where the frames come from is
// the subclass's (a stream, frames held in memory).
//
// frameCount is the number of frames read so far until the input ends, then the real count. The caller
// reads ahead (readThrough) far enough that every frame number it asks for is either below that count or
// past a known end, so getFrame clamps exactly as a clip that knew its length would.
class FrameWindow : public Filtering::Clip {
public:
    explicit FrameWindow(const VideoFormat& format);

    const VideoFormat& format() const { return videoFormat; }
    // Allocates the window of windowSize frames (at least 1); call once, before readThrough.
    void allocateWindow(int32_t windowSize);

    // Reads frames until frame last is held or the input has ended. Frames beyond the window are dropped.
    void readThrough(int64_t last);
    bool ended() const { return inputEnded; }
    // Whether the input ended inside a frame.
    bool truncated() const { return inputTruncated; }
    int64_t framesRead() const { return frameCount < 0 ? 0 : frameCount; }

    // Frame n as stored; n must be a held frame.
    const VideoFrame& frame(int64_t n) const;
    bool holds(int64_t n) const { return n >= 0 && n < framesRead() && n >= firstHeld; }

    // Frame n clamped into [0, frameCount - 1], at the framework's plane sizes: getFrame for 8-bit
    // video, getFrame16 for deeper video (the other gives an empty frame).
    Filtering::Frame8 getFrame(int n) override;
    Filtering::Frame16 getFrame16(int n) override;
    // Frame n as asked (no clamping); it must be held.
    Filtering::Frame8 getWritableFrame(int n) override;
    // Frames stay until they leave the window, so there is nothing to drop.
    void releaseFrames() override {}

protected:
    enum class ReadStatus { Frame, End, Truncated };
    // Reads the next frame into slot (a frame of the window's format).
    virtual ReadStatus readNext(VideoFrame& slot) = 0;

private:
    VideoFormat videoFormat;
    int32_t window = 0;
    int64_t firstHeld = 0;
    std::vector<VideoFrame> frames;
    bool inputEnded = false;
    bool inputTruncated = false;
};

// A frame window over frames held in memory (which must outlive it): each read copies the next one.
class MemoryFrameWindow final : public FrameWindow {
public:
    MemoryFrameWindow(const VideoFormat& format, const std::vector<VideoFrame>& frames);

private:
    ReadStatus readNext(VideoFrame& slot) override;

    const std::vector<VideoFrame>& source;
    std::size_t next = 0;
};

}  // namespace Quillix::Pipeline
