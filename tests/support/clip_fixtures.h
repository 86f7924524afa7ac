#pragma once

#include <cstdint>
#include <deque>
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

// Frames of 9 to 16 bits, held in memory: each frame one block of uint16_t with the planes of the
// colorspace one after another, rows without padding. getFrame16 clamps the frame number; getFrame gives
// nothing, as deep clips do.
class DeepClip : public Filtering::Clip {
public:
    DeepClip(Filtering::Colorspace c, int32_t width, int32_t height, int32_t bitDepth);
    // A frame whose every sample is sampleOf(plane, x, y).
    template <typename SampleOf>
    void addFrame(SampleOf sampleOf) {
        std::vector<uint16_t>& samples = frames.emplace_back(samplesPerFrame);
        const Filtering::Frame16 view = viewOf(samples);
        for (int k = 0; k < view.planeCount(); ++k) {
            for (int32_t y = 0; y < view.planes[k].height; ++y) {
                for (int32_t x = 0; x < view.planes[k].width; ++x) {
                    view.planes[k].row(y)[x] = static_cast<uint16_t>(sampleOf(k, x, y));
                }
            }
        }
        frameCount = static_cast<int32_t>(frames.size());
    }
    Filtering::Frame16 frame(int n) { return viewOf(frames.at(static_cast<std::size_t>(n))); }

    Filtering::Frame8 getWritableFrame(int) override { return Filtering::Frame8(); }
    Filtering::Frame8 getFrame(int) override { return Filtering::Frame8(); }
    Filtering::Frame16 getFrame16(int n) override { return frame(clampFrameNumber(n)); }
    void releaseFrames() override {}

private:
    Filtering::Frame16 viewOf(std::vector<uint16_t>& samples) const;
    std::size_t samplesPerFrame = 0;
    // A deque, so that frames never move while views of them are out.
    std::deque<std::vector<uint16_t>> frames;
};

// A deep frame buffer of a colorspace and size, planes one after another.
struct DeepFrameBuffer {
    DeepFrameBuffer(Filtering::Colorspace c, int32_t width, int32_t height);
    std::vector<uint16_t> samples;
    Filtering::Frame16 frame;
};

// Mean squared error over all samples of all planes (plane < 0) or of one plane.
double meanSquaredError(const Filtering::FrameBuffer& a, const Filtering::FrameBuffer& b, int plane = -1);

}  // namespace QuillixTest
