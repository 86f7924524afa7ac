#pragma once

#include <cstdint>
#include <vector>

#include "framework/clip.h"
#include "framework/colorspace.h"
#include "framework/frame.h"
#include "host/avisynth.h"

namespace Filtering::Avisynth2x {

// The framework colorspace of a host pixel type; None for every type the framework does not handle.
Colorspace colorspaceFromPixelType(int pixelType);

// A host frame seen as a framework frame of colorspace c, through the host's read pointers (readable)
// or write pointers (writable). A YUY2 frame is viewed as three planes side by side in each packed row;
// planar frames plane by plane. Planes beyond the colorspace's count stay empty. No samples are copied.
Frame8 hostFrameView(Colorspace c, const VideoFrame& frame, bool writable);

// A framework clip over a host clip. Frames it returns are views of host frames that it keeps
// referenced in heldFrames until releaseFrames.
class Clip : public Filtering::Clip {
public:
    explicit Clip(const PClip& host);
    ~Clip() override;

    // Host frame n, exactly as asked, viewed through its write pointers.
    Frame8 getWritableFrame(int n) override;
    // Host frame n clamped into [0, frameCount - 1], viewed through its read pointers.
    Frame8 getFrame(int n) override;
    void releaseFrames() override;

    PClip hostClip;
    // The environment of the request in progress; bound by the wrapper before every request.
    IScriptEnvironment* environment = nullptr;
    // Host frames fetched since the last releaseFrames.
    std::vector<PVideoFrame> heldFrames;

private:
    Frame8 fetch(int n, bool writable);
};

// Views of a host frame laid out by a clip's colorspace.
Frame8 frameFromHost(const Filtering::Clip& clip, const PVideoFrame& frame);
Frame8 writableFrameFromHost(const Filtering::Clip& clip, const PVideoFrame& frame);

}  // namespace Filtering::Avisynth2x
