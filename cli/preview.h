#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/y4m.h"

namespace Quillix::Cli {

// Converts a frame at the file's plane sizes to 8-bit RGB (BT.601, limited range; grey for mono).
// Chroma is taken from the co-sited or nearest sample of the subsampled plane.
void convertToRgb(const Frame8& file, uint8_t* rgb, int32_t rgbPitch);

// A side-by-side picture of one frame: the source on the left, the denoised frame on the right.
// The pixel buffer is allocated once, by the constructor.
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
    bool haveFrame = false;
};

}  // namespace Quillix::Cli
