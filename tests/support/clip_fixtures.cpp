/*
 * Builds repeatable test pictures, 8-bit and deep, along with the parameter list the denoiser
 * takes, and measures how far two pictures differ. texturedFrame samples a fixed pattern at
 * shifted positions, addNoise disturbs it from a seed, and movingFrames combines both into a
 * sequence that makeClip can wrap. The deep types share layDeepPlanes, which is run once without
 * memory to count samples and again to point the planes into a buffer.
 */
#include "support/clip_fixtures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "denoiser/spatial_filter.h"

namespace QuillixTest {

using Filtering::Colorspace;
using Filtering::FrameBuffer;

// Checks the given names first, so a misspelt one throws instead of quietly leaving a default in
// force. Names must match exactly, including case. The signature entry without a name receives the
// clip, and entries that were not given are marked undefined.
Filtering::Parameters denoiserParameters(
    Filtering::Ref<Filtering::Clip> clip,
    std::initializer_list<std::pair<std::string, Filtering::Value>> given) {
    const Filtering::Signature signature = Filtering::Quillix::Filters::Spatial::Filter::signature();
    for (const auto& [name, value] : given) {
        bool known = false;
        for (int32_t i = 0; i < signature.parameters.count(); ++i) {
            known = known || signature.parameters.at(i).name == name;
        }
        if (!known) {
            throw std::invalid_argument("no parameter named " + name);
        }
    }
    Filtering::Parameters result;
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        Filtering::Parameter entry = signature.parameters.at(i);
        if (entry.name.empty()) {
            entry.value = Filtering::Value(clip);
        } else {
            entry.value.defined = false;
            for (const auto& [name, value] : given) {
                if (name == entry.name) {
                    entry.value = value;
                    entry.value.defined = true;
                }
            }
        }
        result.add(entry);
    }
    return result;
}

namespace {

// Rounds before clamping: 254.6 becomes 255 and -3.2 becomes 0. The bounds are long because lround
// returns long and std::clamp needs equal types.
uint8_t clampLevel(double v) {
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Texture value of plane k at luma-scaled coordinates (u, v).
double patternValue(int plane, double u, double v) {
    // Luma stays within 0 to 250: the waves span 120 - 70 to 120 + 70, the square adds 60 and the
    // bar takes 50 away. Rounding to a byte therefore clips nothing before noise is added.
    if (plane == 0) {
        double value =
            120.0 + 45.0 * std::sin(u * 0.13) * std::cos(v * 0.09) + 25.0 * std::sin((u + v) * 0.05);
        // A bright square and a dark bar give hard edges that diffusion must keep.
        const double squareU = std::fmod(std::fabs(u), 64.0);
        const double squareV = std::fmod(std::fabs(v), 48.0);
        if (squareU > 20.0 && squareU < 44.0 && squareV > 12.0 && squareV < 32.0) {
            value += 60.0;
        }
        // The bar is slanted, since it follows u + 2v, and it may cross a square; there the two
        // add up to +10.
        if (std::fmod(std::fabs(u + 2.0 * v), 90.0) < 10.0) {
            value -= 50.0;
        }
        return value;
    }
    // Opposite signs make the two chroma planes differ, so mixing them up changes the picture.
    // Values stay within 128 plus or minus 40.
    const double sign = plane == 1 ? 1.0 : -1.0;
    return 128.0 + sign * 30.0 * std::sin(u * 0.07 + v * 0.04) + 10.0 * std::cos(v * 0.11);
}

}  // namespace

// A positive shift moves the texture right and down. With shiftX 4, luma column 10 shows what
// column 6 shows without a shift.
FrameBuffer texturedFrame(Colorspace c, int32_t width, int32_t height, int32_t shiftX, int32_t shiftY) {
    FrameBuffer frame(c, width, height);
    for (int k = 0; k < Filtering::planeCount(c); ++k) {
        const Filtering::Plane8 plane = frame.frame().planes[k];
        const int32_t dx = Filtering::widthDivisor(c, k);
        const int32_t dy = Filtering::heightDivisor(c, k);
        for (int32_t y = 0; y < plane.height; ++y) {
            for (int32_t x = 0; x < plane.width; ++x) {
                // x * dx brings chroma columns to luma scale, so planes move together. The 1000
                // keeps coordinates positive for shifts below that; around zero the fabs in the
                // pattern would mirror it.
                const double u = static_cast<double>(x * dx - shiftX) + 1000.0;
                const double v = static_cast<double>(y * dy - shiftY) + 1000.0;
                plane.row(y)[x] = clampLevel(patternValue(k, u, v));
            }
        }
    }
    return frame;
}

FrameBuffer constantFrame(Colorspace c, int32_t width, int32_t height, uint8_t value) {
    FrameBuffer frame(c, width, height);
    for (int k = 0; k < Filtering::planeCount(c); ++k) {
        const Filtering::Plane8 plane = frame.frame().planes[k];
        for (int32_t y = 0; y < plane.height; ++y) {
            std::fill(plane.row(y), plane.row(y) + plane.width, value);
        }
    }
    return frame;
}

// The planes draw from one sequence in order, so equal seeds give equal noise only for frames of
// the same layout.
void addNoise(FrameBuffer& frame, double sigma, uint32_t seed) {
    // xorshift32: the same sequence on every platform, unlike the standard distributions.
    uint32_t state = seed * 2654435761u + 0x9e3779b9u;
    // Zero is the one state xorshift cannot leave: every later value would be zero as well.
    if (state == 0) {
        state = 1;
    }
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Dividing by 2 to the power 32 gives a value above 0 and below 1.
        return static_cast<double>(state) / 4294967296.0;
    };
    // A sum of 12 uniforms minus 6 has mean 0 and variance 1.
    for (int k = 0; k < Filtering::planeCount(frame.colorspace()); ++k) {
        const Filtering::Plane8 plane = frame.frame().planes[k];
        for (int32_t y = 0; y < plane.height; ++y) {
            for (int32_t x = 0; x < plane.width; ++x) {
                double sum = -6.0;
                for (int i = 0; i < 12; ++i) {
                    sum += next();
                }
                // The sum lies between -6 and 6, so noise stays within 6 sigma. Results are
                // clipped: level 250 with sigma 10 and sum 1 gives 260, stored as 255.
                plane.row(y)[x] = clampLevel(plane.row(y)[x] + sigma * sum);
            }
        }
    }
}

// Copies row by row through both views, so the new frame has samples of its own and later changes
// to one do not reach the other.
FrameBuffer copyFrame(const FrameBuffer& frame) {
    FrameBuffer copy(frame.colorspace(), frame.width(), frame.height());
    for (int k = 0; k < Filtering::planeCount(frame.colorspace()); ++k) {
        const Filtering::Plane8 from = frame.frame().planes[k];
        const Filtering::Plane8 to = copy.frame().planes[k];
        for (int32_t y = 0; y < from.height; ++y) {
            std::copy(from.row(y), from.row(y) + from.width, to.row(y));
        }
    }
    return copy;
}

// Frame n is shifted by n steps and gets the seed plus n, so the noise differs between frames
// while the whole sequence stays repeatable. A sigma of 0 or less adds no noise, and a negative
// frameCount gives an empty vector.
std::vector<FrameBuffer> movingFrames(Colorspace c, int32_t width, int32_t height, int32_t frameCount,
                                      int32_t stepX, int32_t stepY, double sigma, uint32_t seed) {
    std::vector<FrameBuffer> frames;
    // Reserved: relocating a FrameBuffer would copy its views along with it.
    frames.reserve(static_cast<std::size_t>(std::max(frameCount, 0)));
    for (int32_t n = 0; n < frameCount; ++n) {
        frames.push_back(texturedFrame(c, width, height, n * stepX, n * stepY));
        if (sigma > 0.0) {
            addNoise(frames.back(), sigma, seed + static_cast<uint32_t>(n));
        }
    }
    return frames;
}

Filtering::Ref<Filtering::MemoryClip> makeClip(std::vector<FrameBuffer> frames) {
    return Filtering::Ref<Filtering::MemoryClip>(new Filtering::MemoryClip(std::move(frames)));
}

namespace {

// Lays the planes of a deep frame one after another from base; returns the samples they take.
std::size_t layDeepPlanes(Filtering::Colorspace c, int32_t width, int32_t height, uint16_t* base,
                          Filtering::Frame16* frame) {
    Filtering::Plane16 planes[3];
    std::size_t total = 0;
    for (int k = 0; k < Filtering::planeCount(c); ++k) {
        const int32_t w = Filtering::planeWidth(c, k, width);
        const int32_t h = Filtering::planeHeight(c, k, height);
        // Planes are packed without padding, so plane k starts where the samples before it end.
        // Without a base the pointers stay null and only the count is of use.
        planes[k] = Filtering::Plane16(base == nullptr ? nullptr : base + total, w, w, h);
        total += static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    }
    if (frame != nullptr) {
        *frame = Filtering::Frame16(c, planes);
    }
    return total;
}

}  // namespace

// Passing no memory and no frame makes layDeepPlanes a pure count.
DeepClip::DeepClip(Filtering::Colorspace c, int32_t w, int32_t h, int32_t depth) {
    width = w;
    height = h;
    colorspace = c;
    bitDepth = depth;
    frameCount = 0;
    samplesPerFrame = layDeepPlanes(c, w, h, nullptr, nullptr);
}

// The view points into samples, which must hold samplesPerFrame values and must outlive the view
// without being resized.
Filtering::Frame16 DeepClip::viewOf(std::vector<uint16_t>& samples) const {
    Filtering::Frame16 view;
    layDeepPlanes(colorspace, width, height, samples.data(), &view);
    return view;
}

// The first pass gives the size of samples, the second aims frame at that storage; resizing
// samples afterwards would leave frame pointing at old memory.
DeepFrameBuffer::DeepFrameBuffer(Filtering::Colorspace c, int32_t width, int32_t height)
    : samples(layDeepPlanes(c, width, height, nullptr, nullptr)) {
    layDeepPlanes(c, width, height, samples.data(), &frame);
}

// A negative plane pools the planes, so larger ones weigh more: in YV12 luma counts four times as
// much as one chroma plane. Differences of 3 and 1 over two samples give (9 + 1) / 2 = 5. Sizes
// come from a, so b must be at least as large; with no samples the result is 0.
double meanSquaredError(const FrameBuffer& a, const FrameBuffer& b, int plane) {
    double sum = 0.0;
    int64_t count = 0;
    for (int k = 0; k < Filtering::planeCount(a.colorspace()); ++k) {
        if (plane >= 0 && k != plane) {
            continue;
        }
        const Filtering::Plane8 p = a.frame().planes[k];
        const Filtering::Plane8 q = b.frame().planes[k];
        for (int32_t y = 0; y < p.height; ++y) {
            for (int32_t x = 0; x < p.width; ++x) {
                const double d = static_cast<double>(p.row(y)[x]) - static_cast<double>(q.row(y)[x]);
                sum += d * d;
                ++count;
            }
        }
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

}  // namespace QuillixTest
