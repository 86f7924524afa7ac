#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/y4m.h"

namespace Quillix::Cli {

// Converts a frame at the file's plane sizes to 8-bit RGB (BT.601, limited range; grey for mono).
// Chroma is taken from the co-sited or nearest sample of the subsampled plane.
void convertToRgb(const Filtering::Frame8& file, uint8_t* rgb, int32_t rgbPitch);

// The same frame at 8 bits: to (an 8-bit frame of the same size and colorspace) takes each sample of a
// deeper frame rounded to the nearest 8-bit level, (s + 2^(b - 9)) >> (b - 8), at most 255. An 8-bit
// frame is copied.
void narrowToEightBits(const Y4mFrame& from, const Y4mFrame& to);

// A side-by-side picture of one frame: the source on the left, the denoised frame on the right; frames of
// more than 8 bits are shown at 8. The buffers are allocated once, by the constructor.
class Preview {
public:
    explicit Preview(const Y4mFormat& format);
    void capture(const Y4mFrame& source, const Y4mFrame& denoised);
    bool captured() const { return haveFrame; }
    int32_t width() const { return imageWidth; }
    int32_t height() const { return imageHeight; }
    const std::vector<uint8_t>& pixels() const { return rgb; }
    // Writes the picture as a PNG to an open stdio stream; returns an error text, empty on success.
    std::string writePng(std::FILE* file) const;

private:
    int32_t imageWidth;
    int32_t imageHeight;
    std::vector<uint8_t> rgb;
    // 8-bit copies of deeper frames (empty for 8-bit video).
    Y4mFrame narrowed;
    bool haveFrame = false;
};

}  // namespace Quillix::Cli
