#pragma once

#include <cstdint>

#include "framework/frame.h"
#include "framework/ref.h"

namespace Filtering {

// A source of 8-bit frames of one format. Frames returned by getWritableFrame and getFrame are views
// that stay valid until the next releaseFrames.
class Clip : public RefCounted {
public:
    int32_t width = -1;
    int32_t height = -1;
    int32_t frameCount = -1;
    Colorspace colorspace = Colorspace::None;

    Clip() = default;
    Clip(const Clip&) = delete;
    Clip& operator=(const Clip&) = delete;
    virtual ~Clip() = default;

    // Frame n exactly as asked, with write access where the source grants it.
    virtual Frame8 getWritableFrame(int n) = 0;
    // Frame n clamped into [0, frameCount - 1] (see clampFrameNumber).
    virtual Frame8 getFrame(int n) = 0;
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
