/*
 * Presents host clips and frames as framework ones. The constructor copies the size, frame count
 * and colorspace once; each later request goes through fetch, which asks the host for a frame,
 * stores a reference and returns a view built by hostFrameView. A view holds raw pointers, so it
 * must not outlive its entry in heldFrames, and environment must be set before a request.
 */
#include "host/host_clip.h"

namespace Filtering::Avisynth2x {

namespace {

// Frames a filter fetches during one request before the held list has to grow.
constexpr std::size_t expectedFramesPerRequest = 16;

}  // namespace

Colorspace colorspaceFromPixelType(int pixelType) {
    switch (pixelType) {
        case CS_YV12:
            return Colorspace::YV12;
        case CS_I420:
            return Colorspace::I420;
        case CS_YUY2:
            return Colorspace::YUY2;
        default:
            return Colorspace::None;
    }
}

Frame8 hostFrameView(Colorspace c, const VideoFrame& frame, bool writable) {
    Plane8 planes[3];
    const auto base = [&](int plane) -> uint8_t* {
        // The framework's planes are mutable views; a readable frame is only ever read through them.
        return writable ? frame.GetWritePtr(plane) : const_cast<uint8_t*>(frame.GetReadPtr(plane));
    };
    if (c == Colorspace::YUY2) {
        uint8_t* row = base(0);
        const int pitch = frame.GetPitch(0);
        const int rowSize = frame.GetRowSize(0);
        const int height = frame.GetHeight(0);
        // A frame without write access has no planes at all, not planes at offsets from null.
        uint8_t* u = row != nullptr ? row + pitch / 2 : nullptr;
        // Offsets come from the pitch, not the row size, so padding is shared out between the
        // planes. With pitch 1296 and row size 1280, Y takes bytes 0 to 639, U starts at 648 and V
        // at 972, each 320 wide.
        uint8_t* v = row != nullptr ? row + (pitch * 3) / 4 : nullptr;
        planes[0] = Plane8(row, pitch, rowSize / 2, height);
        planes[1] = Plane8(u, pitch, rowSize / 4, height);
        planes[2] = Plane8(v, pitch, rowSize / 4, height);
    } else {
        for (int i = 0; i < planeCount(c); ++i) {
            const int id = hostPlaneId[i];
            planes[i] = Plane8(base(id), frame.GetPitch(id), frame.GetRowSize(id), frame.GetHeight(id));
        }
    }
    return Frame8(c, planes);
}

Clip::Clip(const PClip& host) : hostClip(host) {
    heldFrames.reserve(expectedFramesPerRequest);
    // A null host keeps the inherited defaults; fetch must not be called then, as it dereferences
    // hostClip.
    if (!hostClip) {
        return;
    }
    const VideoInfo& info = hostClip->GetVideoInfo();
    width = info.width;
    height = info.height;
    frameCount = info.num_frames;
    colorspace = colorspaceFromPixelType(info.pixel_type);
}

Clip::~Clip() {
    heldFrames.clear();
    hostClip = PClip();
}

Frame8 Clip::getWritableFrame(int n) {
    return fetch(n, true);
}

Frame8 Clip::getFrame(int n) {
    return fetch(clampFrameNumber(n), false);
}

void Clip::releaseFrames() {
    heldFrames.clear();
}

Frame8 Clip::fetch(int n, bool writable) {
    PVideoFrame frame = hostClip->GetFrame(n, environment);
    // The local reference ends on return; this one keeps the pixels alive behind the returned
    // view.
    heldFrames.push_back(frame);
    return hostFrameView(colorspace, *frame, writable);
}

Frame8 frameFromHost(const Filtering::Clip& clip, const PVideoFrame& frame) {
    return hostFrameView(clip.colorspace, *frame, false);
}

Frame8 writableFrameFromHost(const Filtering::Clip& clip, const PVideoFrame& frame) {
    return hostFrameView(clip.colorspace, *frame, true);
}

}  // namespace Filtering::Avisynth2x
