/*
 * Builds a side-by-side RGB picture of a source frame and its denoised counterpart, and encodes it
 * as PNG through libpng. The constructor fixes the size and allocates the buffers, capture() fills
 * both halves of the one RGB buffer, and writePng() reads it back. Frames deeper than 8 bits first
 * pass through a single shared 8-bit frame, so the two halves are converted one after the other.
 */
#include "io/preview.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace Quillix::Cli {

using Filtering::Colorspace;
using Filtering::Frame16;
using Filtering::Frame8;
using Filtering::Plane16;
using Filtering::Plane8;
namespace {

uint8_t clampToByte(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

void convertToRgb(const Frame8& file, uint8_t* rgb, int32_t rgbPitch) {
    const Plane8& luma = file.planes[0];
    const bool colour = file.planeCount() == 3;
    const int32_t xShift =
        colour ? Filtering::subsamplingShift(Filtering::widthDivisor(file.colorspace, 1)) : 0;
    const int32_t yShift =
        colour ? Filtering::subsamplingShift(Filtering::heightDivisor(file.colorspace, 1)) : 0;
    for (int32_t y = 0; y < luma.height; ++y) {
        const uint8_t* lumaRow = luma.row(y);
        // With a shift of 1, luma rows 0 and 1 both read chroma row 0.
        const uint8_t* uRow = colour ? file.planes[1].row(y >> yShift) : nullptr;
        const uint8_t* vRow = colour ? file.planes[2].row(y >> yShift) : nullptr;
        uint8_t* out = rgb + static_cast<std::ptrdiff_t>(y) * rgbPitch;
        for (int32_t x = 0; x < luma.width; ++x) {
            // 8-bit fixed point of 255/219 (Y) and the BT.601 colour terms, scaled by 255/224.
            const int32_t c = 298 * (lumaRow[x] - 16) + 128;
            if (!colour) {
                // The 128 inside c makes the shift round to nearest: luma 235 gives 65390 >> 8 =
                // 255. Luma 255 gives 278, which the clamp lowers to 255.
                const uint8_t grey = clampToByte(c >> 8);
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = grey;
                continue;
            }
            const int32_t d = uRow[x >> xShift] - 128;
            const int32_t e = vRow[x >> xShift] - 128;
            out[3 * x] = clampToByte((c + 409 * e) >> 8);
            out[3 * x + 1] = clampToByte((c - 100 * d - 208 * e) >> 8);
            out[3 * x + 2] = clampToByte((c + 516 * d) >> 8);
        }
    }
}

void narrowToEightBits(const Y4mFrame& from, const Y4mFrame& to) {
    const int32_t depth = from.bitDepth();
    for (int i = 0; i < to.file().planeCount(); ++i) {
        const Plane8& out = to.file().planes[i];
        for (int32_t y = 0; y < out.height; ++y) {
            uint8_t* row = out.row(y);
            // Depth 8 has to leave here, since the rounding term below would shift by -1.
            if (depth <= 8) {
                std::memcpy(row, from.file().planes[i].row(y), static_cast<std::size_t>(out.width));
                continue;
            }
            const uint16_t* in = from.file16().planes[i].row(y);
            const int32_t shift = depth - 8;
            for (int32_t x = 0; x < out.width; ++x) {
                // At 10 bits, 514 becomes (514 + 2) >> 2 = 129, while 1023 rounds up to 256 and
                // would wrap to 0 without the cap.
                const int32_t level = (in[x] + (1 << (shift - 1))) >> shift;
                row[x] = static_cast<uint8_t>(level > 255 ? 255 : level);
            }
        }
    }
}

namespace {

Y4mFormat eightBitFormat(Y4mFormat format) {
    format.bitDepth = 8;
    return format;
}

}  // namespace

Preview::Preview(const Y4mFormat& format) : imageWidth(0), imageHeight(format.height) {
    // The pitch of 2 * width * 3 bytes must fit in int32_t, so this is checked before the width is
    // doubled.
    if (format.width > INT32_MAX / 6) {
        throw std::bad_alloc();
    }
    imageWidth = 2 * format.width;
    rgb.resize(static_cast<std::size_t>(imageWidth) * 3 * static_cast<std::size_t>(imageHeight));
    if (format.bitDepth > 8) {
        narrowed = Y4mFrame(eightBitFormat(format));
    }
}

void Preview::capture(const Y4mFrame& source, const Y4mFrame& denoised) {
    const int32_t pitch = imageWidth * 3;
    // Starts one frame width into the first row; stepping by the full pitch then keeps each frame
    // in its own half.
    uint8_t* const right = rgb.data() + static_cast<std::size_t>(imageWidth / 2) * 3;
    if (source.bitDepth() > 8) {
        narrowToEightBits(source, narrowed);
        convertToRgb(narrowed.file(), rgb.data(), pitch);
        // Overwrites the narrowed source, whose pixels are already in rgb by now.
        narrowToEightBits(denoised, narrowed);
        convertToRgb(narrowed.file(), right, pitch);
    } else {
        convertToRgb(source.file(), rgb.data(), pitch);
        convertToRgb(denoised.file(), right, pitch);
    }
    haveFrame = true;
}

// Leaves the stream open. Before any capture() the picture is black, as resize() zeroed the
// buffer.
std::string Preview::writePng(std::FILE* file) const {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(imageWidth);
    image.height = static_cast<png_uint_32>(imageHeight);
    image.format = PNG_FORMAT_RGB;
    const int written = png_image_write_to_stdio(&image, file, 0, rgb.data(), imageWidth * 3, nullptr);
    std::string error = written ? "" : image.message;
    png_image_free(&image);
    return written ? std::string() : (error.empty() ? std::string("PNG encoding failed") : error);
}

}  // namespace Quillix::Cli
