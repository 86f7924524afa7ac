/*
 * Allocates sample buffers as plain vectors and gives out plane and frame views that point into
 * them. A view carries a pointer, pitch and size, so the buffer has to outlive it. Element access
 * through at turns a row and column into a vector index and throws std::out_of_range first if the
 * position lies outside the allowed area. Random fills draw row by row from the caller's
 * generator, so an equal generator state and equal bounds repeat the same samples.
 */
#include "support/kernel_fixtures.h"

#include <stdexcept>

#include "denoiser/working_planes.h"

namespace QuillixTest {

using Filtering::WorkPlane;
using Filtering::WorkSample;

// The fill value covers the border as well as the interior. An interior of 4 x 3 takes 6 x 5 = 30
// samples.
WorkPlaneBuffer::WorkPlaneBuffer(int32_t width, int32_t height, WorkSample fill)
    : samples(static_cast<std::size_t>(width + 2) * static_cast<std::size_t>(height + 2), fill),
      interiorWidth(width),
      interiorHeight(height) {}

WorkPlane WorkPlaneBuffer::whole() {
    return WorkPlane(samples.data(), interiorWidth + 2, interiorWidth + 2, interiorHeight + 2);
}

WorkPlane WorkPlaneBuffer::interior() {
    // Skips the top border row (width + 2 samples) and the left border sample. With width 4 the
    // start is index 7, the same sample as at(0, 0). The pitch stays width + 2, so stepping a row
    // passes over both side borders.
    return WorkPlane(samples.data() + interiorWidth + 3, interiorWidth + 2, interiorWidth, interiorHeight);
}

WorkSample& WorkPlaneBuffer::at(int32_t y, int32_t x) {
    // The check has to precede the casts below, which would turn a negative sum into a huge index.
    if (y < -1 || y > interiorHeight || x < -1 || x > interiorWidth) {
        throw std::out_of_range("WorkPlaneBuffer::at");
    }
    return samples[static_cast<std::size_t>(y + 1) * static_cast<std::size_t>(interiorWidth + 2) +
                   static_cast<std::size_t>(x + 1)];
}

WorkSample WorkPlaneBuffer::at(int32_t y, int32_t x) const {
    // Reuses the bounds check and index of the other overload, which changes nothing itself;
    // returning by value keeps the buffer read-only here.
    return const_cast<WorkPlaneBuffer*>(this)->at(y, x);
}

// The border keeps its old samples, so replicateBorder has to follow when a kernel should see
// matching edges.
void WorkPlaneBuffer::fillInterior(WorkSample value) {
    for (int32_t y = 0; y < interiorHeight; ++y) {
        for (int32_t x = 0; x < interiorWidth; ++x) {
            at(y, x) = value;
        }
    }
}

// Needs lo <= hi, and both must fit WorkSample, since the cast would change larger values.
void WorkPlaneBuffer::fillRandom(std::mt19937& random, int32_t lo, int32_t hi) {
    std::uniform_int_distribution<int32_t> sample(lo, hi);
    for (int32_t y = 0; y < interiorHeight; ++y) {
        for (int32_t x = 0; x < interiorWidth; ++x) {
            at(y, x) = static_cast<WorkSample>(sample(random));
        }
    }
}

void WorkPlaneBuffer::replicateBorder() {
    Filtering::Quillix::Filters::Spatial::fillBorder(whole());
}

WorkFrameBuffer::WorkFrameBuffer(Filtering::Colorspace c, int32_t width, int32_t height) : colorspace(c) {
    for (int i = 0; i < Filtering::planeCount(c); ++i) {
        planes.emplace_back(Filtering::planeWidth(c, i, width), Filtering::planeHeight(c, i, height));
    }
}

Filtering::WorkFrame WorkFrameBuffer::whole() {
    // Entries past the last plane of the colorspace stay default-constructed.
    WorkPlane views[3];
    for (std::size_t i = 0; i < planes.size(); ++i) {
        views[i] = planes[i].whole();
    }
    return Filtering::WorkFrame(colorspace, views);
}

Filtering::WorkFrame WorkFrameBuffer::interior() {
    WorkPlane views[3];
    for (std::size_t i = 0; i < planes.size(); ++i) {
        views[i] = planes[i].interior();
    }
    return Filtering::WorkFrame(colorspace, views);
}

TightWorkPlane::TightWorkPlane(int32_t width, int32_t height, WorkSample fill)
    : samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill),
      planeWidth(width),
      planeHeight(height) {}

WorkPlane TightWorkPlane::plane() {
    // An empty vector may return any pointer from data(), so null is passed explicitly.
    return WorkPlane(samples.empty() ? nullptr : samples.data(), planeWidth, planeWidth, planeHeight);
}

std::size_t TightWorkPlane::index(int32_t y, int32_t x) const {
    if (y < 0 || y >= planeHeight || x < 0 || x >= planeWidth) {
        throw std::out_of_range("TightWorkPlane::at");
    }
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(planeWidth) + static_cast<std::size_t>(x);
}

void TightWorkPlane::fillRandom(std::mt19937& random, int32_t lo, int32_t hi) {
    std::uniform_int_distribution<int32_t> sample(lo, hi);
    for (WorkSample& s : samples) {
        s = static_cast<WorkSample>(sample(random));
    }
}

Plane8Buffer::Plane8Buffer(int32_t width, int32_t height, uint8_t fill, int32_t pitch)
    : planeWidth(width), planeHeight(height), rowPitch(pitch > 0 ? pitch : width) {
    // Assigned in the body because samples is declared before rowPitch and would be initialized
    // before the pitch is known. Padding gets the fill value too.
    samples.assign(static_cast<std::size_t>(rowPitch) * static_cast<std::size_t>(height), fill);
}

Filtering::Plane8 Plane8Buffer::plane() {
    return Filtering::Plane8(samples.data(), rowPitch, planeWidth, planeHeight);
}

std::size_t Plane8Buffer::index(int32_t y, int32_t x) const {
    // Columns are checked against the width, not the pitch, so padding is out of reach: with width
    // 5 and pitch 8, at(2, 3) is index 19 and column 5 throws.
    if (y < 0 || y >= planeHeight || x < 0 || x >= planeWidth) {
        throw std::out_of_range("Plane8Buffer::at");
    }
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(rowPitch) + static_cast<std::size_t>(x);
}

void Plane8Buffer::fillRandom(std::mt19937& random, int32_t lo, int32_t hi) {
    // Drawn as int32_t because the standard distribution does not support uint8_t. Padding keeps
    // its earlier content.
    std::uniform_int_distribution<int32_t> sample(lo, hi);
    for (int32_t y = 0; y < planeHeight; ++y) {
        for (int32_t x = 0; x < planeWidth; ++x) {
            at(y, x) = static_cast<uint8_t>(sample(random));
        }
    }
}

DifferenceTable::DifferenceTable(int32_t fill) : entries(65536, fill) {}

void DifferenceTable::fill(int32_t value) {
    entries.assign(entries.size(), value);
}

DifferenceTable DifferenceTable::identity() {
    DifferenceTable table;
    // The 32-bit counter can pass 32767 and end the loop. Entry -32768 lands at index 0 and 32767
    // at index 65535.
    for (int32_t d = -32768; d <= 32767; ++d) {
        table[d] = d;
    }
    return table;
}

}  // namespace QuillixTest
