#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/colorspace.h"
#include "framework/frame.h"

namespace Quillix::Pipeline {

// The geometry and depth of a video: what a frame's storage and views follow.
struct VideoFormat {
    int32_t width = 0;
    int32_t height = 0;
    Filtering::Colorspace colorspace = Filtering::Colorspace::None;
    // 8, or 9 to 16: then every sample takes two bytes, little-endian.
    int32_t bitDepth = 8;

    int planeCount() const { return Filtering::planeCount(colorspace); }
    int32_t bytesPerSample() const { return bitDepth > 8 ? 2 : 1; }
    // Stored planes round up (4:2:0 chroma of an odd width W is (W + 1) / 2 wide); the framework's
    // planes (planeWidth/planeHeight) truncate.
    int32_t filePlaneWidth(int plane) const;
    int32_t filePlaneHeight(int plane) const;
    std::size_t frameBytes() const;
};

// Longest text a frame may carry with it (see VideoFrame::parameters), its terminator included.
inline constexpr std::size_t maxFrameTextLength = 4096;

// One frame as a file stores it: each plane at its rounded-up size, rows without padding, planes one
// after another. The storage is allocated once and reused for every frame put into it.
// Frames of more than 8 bits are seen through the 16-bit views (file16, framework16) and 8-bit ones
// through file and framework; the other pair is empty.
class VideoFrame {
public:
    VideoFrame() = default;
    explicit VideoFrame(const VideoFormat& format);

    int32_t bitDepth() const { return depth; }
    // Planes at the stored sizes.
    const Filtering::Frame8& file() const { return filePlanes; }
    const Filtering::Frame16& file16() const { return filePlanes16; }
    // The same samples seen at the framework's truncated plane sizes, for filters.
    const Filtering::Frame8& framework() const { return frameworkPlanes; }
    const Filtering::Frame16& framework16() const { return frameworkPlanes16; }
    // The framework's view at the sample type's width: framework() or framework16().
    template <typename Sample>
    const Filtering::Frame<Sample>& frameworkAs() const;
    // The frame's bytes as a file holds them.
    uint8_t* data() const { return reinterpret_cast<uint8_t*>(storage.get()); }
    std::size_t size() const { return bytes; }
    // What travels with the frame and is written back with it (the parameters of a Y4M FRAME line:
    // " Ixyz" and the like; usually empty). Room for the longest is reserved once, so setting it
    // allocates nothing.
    const std::string& parameters() const { return frameParameters; }
    void setParameters(std::string_view text) { frameParameters.assign(text); }

private:
    // 16-bit units, so that deep samples are read in place; bytes are seen through unsigned char.
    std::unique_ptr<uint16_t[]> storage;
    std::size_t bytes = 0;
    std::string frameParameters;
    int32_t depth = 8;
    Filtering::Frame8 filePlanes;
    Filtering::Frame8 frameworkPlanes;
    Filtering::Frame16 filePlanes16;
    Filtering::Frame16 frameworkPlanes16;
};

template <>
inline const Filtering::Frame8& VideoFrame::frameworkAs<uint8_t>() const {
    return frameworkPlanes;
}
template <>
inline const Filtering::Frame16& VideoFrame::frameworkAs<uint16_t>() const {
    return frameworkPlanes16;
}

// An 8-bit frame as a 16-bit one of the same geometry, every sample s << 8 (the same levels), with its
// parameters: the denoiser works on the same values, and its 16-bit output keeps the fractional bits that
// the 8-bit output rounds away.
void widenToSixteenBits(const VideoFrame& narrow, VideoFrame& wide);

// Copies into output what lies beyond the framework's truncated planes of the source frame: the last
// column or row of a plane whose stored size was rounded up.
void copyMargins(const VideoFrame& source, const VideoFrame& output);

}  // namespace Quillix::Pipeline
