#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/colorspace.h"
#include "framework/frame.h"

namespace Filtering {

// Owning storage for one 8-bit frame of a colorspace and size, planes laid out one after another.
// For YUY2 the three planes sit side by side in each row of one buffer, as a packed host frame carries
// them: plane 1 starts at pitch / 2 and plane 2 at 3 * pitch / 4, with pitch = 2 * width rounded up.
// rowAlignment pads each plane's pitch to a multiple of it (1 gives tight rows).
class FrameBuffer {
public:
    FrameBuffer() = default;
    FrameBuffer(Colorspace c, int32_t width, int32_t height, int32_t rowAlignment = 1);
    // The view points into storage: a move keeps the same heap block, a copy would not.
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    FrameBuffer(FrameBuffer&&) noexcept = default;
    FrameBuffer& operator=(FrameBuffer&&) noexcept = default;

    Frame8 frame() const { return view; }
    Colorspace colorspace() const { return view.colorspace; }
    int32_t width() const { return frameWidth; }
    int32_t height() const { return frameHeight; }
    std::size_t sizeInBytes() const { return storage.size(); }

    // Sample access by plane, row and column.
    uint8_t& at(int plane, int32_t y, int32_t x) { return view.planes[plane].row(y)[x]; }
    uint8_t at(int plane, int32_t y, int32_t x) const { return view.planes[plane].row(y)[x]; }

    // Every sample of every plane equal (pitch padding is not compared).
    friend bool samplesEqual(const FrameBuffer& a, const FrameBuffer& b);

private:
    std::vector<uint8_t> storage;
    Frame8 view;
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
};

bool samplesEqual(const Frame8& a, const Frame8& b);

}  // namespace Filtering
