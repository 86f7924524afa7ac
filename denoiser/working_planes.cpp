#include "denoiser/working_planes.h"

#include <algorithm>
#include <cstring>

#include "denoiser/fixed_point.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

constexpr int32_t exportRounding = 1 << (workingShift - 1);  // halves round upwards

void importRow(const uint8_t* source, WorkSample* destination, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        destination[x] = static_cast<WorkSample>(source[x] << workingShift);
    }
}

void exportRow(const WorkSample* source, uint8_t* destination, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        // Diffusion can leave the nominal range; such samples take the nearest level.
        const int32_t level = (source[x] + exportRounding) >> workingShift;
        destination[x] = static_cast<uint8_t>(std::clamp(level, 0, 255));
    }
}

// A plane without room for a border (or without samples) has an empty interior.
WorkPlane interiorOf(const WorkPlane& plane) {
    if (plane.data == nullptr || plane.width < 2 || plane.height < 2) {
        return WorkPlane();
    }
    return WorkPlane(plane.row(1) + 1, plane.pitch, plane.width - 2, plane.height - 2);
}

}  // namespace

WorkFrame interiorView(const WorkFrame& frame) {
    WorkPlane planes[3];
    for (int i = 0; i < frame.planeCount(); ++i) {
        planes[i] = interiorOf(frame.planes[i]);
    }
    return WorkFrame(frame.colorspace, planes);
}

void importPlane(const uint8_t* source, int32_t sourcePitch, WorkSample* destination,
                 int32_t destinationPitch, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        importRow(source + static_cast<std::ptrdiff_t>(y) * sourcePitch,
                  destination + static_cast<std::ptrdiff_t>(y) * destinationPitch, width);
    }
}

void exportPlane(const WorkSample* source, int32_t sourcePitch, uint8_t* destination,
                 int32_t destinationPitch, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        exportRow(source + static_cast<std::ptrdiff_t>(y) * sourcePitch,
                  destination + static_cast<std::ptrdiff_t>(y) * destinationPitch, width);
    }
}

// Import walks the source planes; the interior bounds it as well, so a mismatched pair cannot write
// outside the working plane.
void importFrame(const Frame8& source, const WorkFrame& interior) {
    for (int i = 0; i < interior.planeCount(); ++i) {
        const Plane8& from = source.planes[i];
        const WorkPlane& to = interior.planes[i];
        importPlane(from.data, from.pitch, to.data, to.pitch, std::min(from.width, to.width),
                    std::min(from.height, to.height));
    }
}

// Export walks the interior planes, bounded by the output planes in the same way.
void exportFrame(const Frame8& output, const WorkFrame& interior) {
    for (int i = 0; i < output.planeCount(); ++i) {
        const WorkPlane& from = interior.planes[i];
        const Plane8& to = output.planes[i];
        exportPlane(from.data, from.pitch, to.data, to.pitch, std::min(from.width, to.width),
                    std::min(from.height, to.height));
    }
}

void fillBorder(const WorkPlane& plane) {
    const int32_t width = plane.width;
    const int32_t height = plane.height;
    if (plane.data == nullptr || width < 3 || height < 3) {
        return;  // no interior to replicate
    }
    for (int32_t y = 1; y <= height - 2; ++y) {
        WorkSample* row = plane.row(y);
        row[0] = row[1];
        row[width - 1] = row[width - 2];
    }
    // Whole rows, once their side columns are set, give each corner its diagonal interior neighbour.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * sizeof(WorkSample);
    std::memcpy(plane.row(0), plane.row(1), rowBytes);
    std::memcpy(plane.row(height - 1), plane.row(height - 2), rowBytes);
}

}  // namespace Filtering::Quillix::Filters::Spatial
