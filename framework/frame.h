#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/colorspace.h"

namespace Filtering {

// A non-owning view of one plane. The pitch counts samples of T, not bytes.
template <typename T>
struct Plane {
    T* data = nullptr;
    int32_t pitch = 0;
    int32_t width = 0;
    int32_t height = 0;

    Plane() = default;
    Plane(T* data_, int32_t pitch_, int32_t width_, int32_t height_)
        : data(data_), pitch(pitch_), width(width_), height(height_) {}

    T* row(int32_t y) const { return data + static_cast<std::ptrdiff_t>(y) * pitch; }
};

// Up to three plane views and a colorspace. Slots from planeCount(colorspace) onwards are always empty:
// every constructor and copy zeroes them and copies only the planes the colorspace has.
template <typename T>
class Frame {
public:
    Plane<T> planes[3];
    Colorspace colorspace = Colorspace::None;

    Frame() = default;
    explicit Frame(const Plane<T>& plane) : colorspace(Colorspace::Gray) { planes[0] = plane; }
    Frame(Colorspace c, const Plane<T> source[]) : colorspace(c) {
        for (int i = 0; i < Filtering::planeCount(c); ++i) {
            planes[i] = source[i];
        }
    }
    Frame(const Frame& other) { copyFrom(other); }
    Frame& operator=(const Frame& other) {
        if (this != &other) {
            copyFrom(other);
        }
        return *this;
    }

    Plane<T>& operator[](int i) { return planes[i]; }
    const Plane<T>& operator[](int i) const { return planes[i]; }
    int32_t planeCount() const { return Filtering::planeCount(colorspace); }

private:
    void copyFrom(const Frame& other) {
        const Plane<T> copied[3] = {other.planes[0], other.planes[1], other.planes[2]};
        colorspace = other.colorspace;
        for (int i = 0; i < 3; ++i) {
            planes[i] = i < Filtering::planeCount(colorspace) ? copied[i] : Plane<T>();
        }
    }
};

// 8-bit frames as clips deliver them, frames of 9 to 16 bits per sample (one uint16_t each), and the
// denoiser's 16-bit working frames.
using Plane8 = Plane<uint8_t>;
using Frame8 = Frame<uint8_t>;
using Plane16 = Plane<uint16_t>;
using Frame16 = Frame<uint16_t>;
using WorkSample = int16_t;
using WorkPlane = Plane<WorkSample>;
using WorkFrame = Frame<WorkSample>;

}  // namespace Filtering
