#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "framework/clip.h"
#include "framework/colorspace.h"
#include "framework/frame.h"
#include "framework/frame_buffer.h"

namespace Filtering {

// A clip that owns its frames in memory: every frame a FrameBuffer of the clip's colorspace and size
// (YUY2 in its side-by-side three-plane layout). Frames stay valid for the clip's whole life, so
// releaseFrames only counts. Serves tests and tools that feed the denoiser without a host.
class MemoryClip : public Clip {
public:
    // What getFrame throws for the failing frame set with failOnFrame.
    class FetchFailure : public std::runtime_error {
    public:
        explicit FetchFailure(int frame);
        int frame;
    };

    // An empty clip of the given format; frames are appended with addFrame.
    MemoryClip(Colorspace c, int32_t width, int32_t height);
    // A clip over the given frames; they must all share the first one's format (std::invalid_argument).
    explicit MemoryClip(std::vector<FrameBuffer> frames);

    // Appends a frame of the clip's format (std::invalid_argument otherwise); frameCount grows by one.
    void addFrame(FrameBuffer frame);
    // The stored frame n; std::out_of_range outside [0, frameCount).
    FrameBuffer& frameBuffer(int n);
    const FrameBuffer& frameBuffer(int n) const;

    // Frame n as stored; std::out_of_range outside [0, frameCount).
    Frame8 getWritableFrame(int n) override;
    // Frame n clamped into [0, frameCount - 1]; std::out_of_range when the clip has no frames.
    // Throws FetchFailure when the clamped number is the failing frame.
    Frame8 getFrame(int n) override;
    void releaseFrames() override { ++releases; }

    // Makes getFrame throw FetchFailure for frame n (after clamping); -1 switches it off.
    void failOnFrame(int n) { failingFrame = n; }

    // Counters for tests: fetches through getFrame (in total and per clamped frame number) and calls
    // of releaseFrames.
    int64_t fetchCount() const { return fetches; }
    int64_t fetchCountOf(int n) const;
    int64_t releaseCount() const { return releases; }
    void resetCounters();

private:
    // Held through pointers: a FrameBuffer must never be copied or relocated once its views are out.
    std::vector<std::unique_ptr<FrameBuffer>> frames;
    std::vector<int64_t> fetchesPerFrame;
    int64_t fetches = 0;
    int64_t releases = 0;
    int failingFrame = -1;
};

}  // namespace Filtering
