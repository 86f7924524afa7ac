#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "framework/colorspace.h"
#include "framework/frame_buffer.h"
#include "framework/memory_clip.h"
#include "framework/parameters.h"
#include "framework/ref.h"

namespace QuillixTest {

// The denoiser's parameter list as a script call would produce it: the clip, then every named entry of
// the signature, taken from given (defined) or from the signature's default (not defined).
Filtering::Parameters denoiserParameters(
    Filtering::Ref<Filtering::Clip> clip,
    std::initializer_list<std::pair<std::string, Filtering::Value>> given = {});

// A smooth textured picture with a few hard edges, shifted right by shiftX and down by shiftY luma
// samples; chroma planes carry their own pattern at their own resolution.
Filtering::FrameBuffer texturedFrame(Filtering::Colorspace c, int32_t width, int32_t height, int32_t shiftX,
                                     int32_t shiftY);
// Every sample of every plane equal to value.
Filtering::FrameBuffer constantFrame(Filtering::Colorspace c, int32_t width, int32_t height, uint8_t value);
// Adds roughly Gaussian noise of about the given standard deviation (in levels), clipped to 0..255;
// the same seed gives the same noise.
void addNoise(Filtering::FrameBuffer& frame, double sigma, uint32_t seed);
// A copy of frame (same layout).
Filtering::FrameBuffer copyFrame(const Filtering::FrameBuffer& frame);

// frameCount frames of the textured picture moving by (stepX, stepY) per frame; with sigma > 0 each
// frame gets its own noise (seed + frame number).
std::vector<Filtering::FrameBuffer> movingFrames(Filtering::Colorspace c, int32_t width, int32_t height,
                                                 int32_t frameCount, int32_t stepX, int32_t stepY,
                                                 double sigma = 0.0, uint32_t seed = 1);
Filtering::Ref<Filtering::MemoryClip> makeClip(std::vector<Filtering::FrameBuffer> frames);

// Mean squared error over all samples of all planes (plane < 0) or of one plane.
double meanSquaredError(const Filtering::FrameBuffer& a, const Filtering::FrameBuffer& b, int plane = -1);

}  // namespace QuillixTest
