#pragma once

#include <cstdint>

#include "framework/frame.h"
#include "framework/ref.h"

namespace Filtering {

// A source of frames of one format. Frames returned by getWritableFrame, getFrame and getFrame16 are
// views that stay valid until the next releaseFrames.
//
// A clip of bitDepth 8 serves 8-bit frames through getFrame. A clip of 9 to 16 bits serves its frames
// through getFrame16 instead, one uint16_t per sample holding values 0 .. 2^bitDepth - 1.
class Clip : public RefCounted {
public:
    int32_t width = -1;
    int32_t height = -1;
    int32_t frameCount = -1;
    Colorspace colorspace = Colorspace::None;
    int32_t bitDepth = 8;

    Clip() = default;
    Clip(const Clip&) = delete;
    Clip& operator=(const Clip&) = delete;
    virtual ~Clip() = default;

    // Frame n exactly as asked, with write access where the source grants it.
    virtual Frame8 getWritableFrame(int n) = 0;
    // Frame n clamped into [0, frameCount - 1] (see clampFrameNumber).
    virtual Frame8 getFrame(int n) = 0;
    // Frame n clamped as getFrame does, for clips of more than 8 bits; an 8-bit clip has none to give.
    virtual Frame16 getFrame16(int /*n*/) { return Frame16(); }
    // Drops every frame fetched since the previous call.
    virtual void releaseFrames() = 0;

    // n raised to 0 when negative, then lowered to frameCount - 1 when greater.
    int clampFrameNumber(int n) const {
        int m = n < 0 ? 0 : n;
        if (m > frameCount - 1) {
            m = frameCount - 1;
        }
        return m;
    }
};

}  // namespace Filtering
