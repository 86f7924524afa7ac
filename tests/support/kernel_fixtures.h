#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "framework/colorspace.h"
#include "framework/frame.h"

namespace QuillixTest {

// A working plane of an interior of width x height samples with its one-sample border, in a vector of
// exactly (width + 2) x (height + 2) samples, so that any read beyond the border leaves the allocation.
class WorkPlaneBuffer {
public:
    WorkPlaneBuffer(int32_t width, int32_t height, Filtering::WorkSample fill = 0);

    Filtering::WorkPlane whole();
    Filtering::WorkPlane interior();
    int32_t width() const { return interiorWidth; }
    int32_t height() const { return interiorHeight; }

    // Interior coordinates: row -1, row height, column -1 and column width are the border.
    Filtering::WorkSample& at(int32_t y, int32_t x);
    Filtering::WorkSample at(int32_t y, int32_t x) const;

    void fillInterior(Filtering::WorkSample value);
    // Interior samples uniform in [lo, hi].
    void fillRandom(std::mt19937& random, int32_t lo, int32_t hi);
    // Interior unchanged, border by edge replication (the library's fillBorder).
    void replicateBorder();

private:
    std::vector<Filtering::WorkSample> samples;
    int32_t interiorWidth;
    int32_t interiorHeight;
};

// A working frame of a colorspace and luma size, each plane in its own tight buffer.
class WorkFrameBuffer {
public:
    WorkFrameBuffer(Filtering::Colorspace c, int32_t width, int32_t height);

    Filtering::WorkFrame whole();
    Filtering::WorkFrame interior();
    WorkPlaneBuffer& plane(int i) { return planes[static_cast<std::size_t>(i)]; }
    int32_t planeCount() const { return static_cast<int32_t>(planes.size()); }

private:
    Filtering::Colorspace colorspace;
    std::vector<WorkPlaneBuffer> planes;
};

// A working plane without border in a vector of exactly width x height samples, for planes that must be
// read only inside (the other frames of the diffusion step, its destination).
class TightWorkPlane {
public:
    TightWorkPlane(int32_t width, int32_t height, Filtering::WorkSample fill = 0);

    Filtering::WorkPlane plane();
    int32_t width() const { return planeWidth; }
    int32_t height() const { return planeHeight; }
    Filtering::WorkSample& at(int32_t y, int32_t x) { return samples[index(y, x)]; }
    Filtering::WorkSample at(int32_t y, int32_t x) const { return samples[index(y, x)]; }
    void fill(Filtering::WorkSample value) { samples.assign(samples.size(), value); }
    void fillRandom(std::mt19937& random, int32_t lo, int32_t hi);
    const std::vector<Filtering::WorkSample>& all() const { return samples; }

private:
    std::size_t index(int32_t y, int32_t x) const;
    std::vector<Filtering::WorkSample> samples;
    int32_t planeWidth;
    int32_t planeHeight;
};

// An 8-bit plane in a vector of exactly pitch x height samples (pitch defaults to the width).
class Plane8Buffer {
public:
    Plane8Buffer(int32_t width, int32_t height, uint8_t fill = 0, int32_t pitch = 0);

    Filtering::Plane8 plane();
    const uint8_t* data() const { return samples.data(); }
    uint8_t* data() { return samples.data(); }
    int32_t pitch() const { return rowPitch; }
    int32_t width() const { return planeWidth; }
    int32_t height() const { return planeHeight; }
    uint8_t& at(int32_t y, int32_t x) { return samples[index(y, x)]; }
    uint8_t at(int32_t y, int32_t x) const { return samples[index(y, x)]; }

    void fillRandom(std::mt19937& random, int32_t lo, int32_t hi);

private:
    std::size_t index(int32_t y, int32_t x) const;
    std::vector<uint8_t> samples;
    int32_t planeWidth;
    int32_t planeHeight;
    int32_t rowPitch;
};

// A 65536-entry table indexed by differences -32768..32767, as the diffusion step reads it.
class DifferenceTable {
public:
    explicit DifferenceTable(int32_t fill = 0);

    const int32_t* zero() const { return entries.data() + 32768; }
    int32_t& operator[](int32_t difference) { return entries[static_cast<std::size_t>(difference + 32768)]; }
    void fill(int32_t value);
    // Entry d = d: a flux equal to the difference itself.
    static DifferenceTable identity();

private:
    std::vector<int32_t> entries;
};

}  // namespace QuillixTest
